#pragma once
// A worker thread's three channels to the peer: io (straight direction), io_rev (reversed
// direction) and io_GC (fully buffered, counted but unused by the protocols).
#include <string>

#include "utils/constants.h"
#include "utils/net_io.h"

namespace vesk {

class IOPack {
 public:
  NetIO* io = nullptr;
  NetIO* io_rev = nullptr;
  NetIO* io_GC = nullptr;
  int party;
  int port;

  IOPack(int party, int port, std::string address = "127.0.0.1") : party(party), port(port) {
    const char* a = party == ALICE ? nullptr : address.c_str();
    io = new NetIO(a, port, false, false);
    io_rev = new NetIO(a, port + 50, false, true);
    io_GC = new NetIO(a, port + 100, true, true);
    io_GC->flush();
  }

  IOPack(const IOPack&) = delete;
  IOPack& operator=(const IOPack&) = delete;

  ~IOPack() {
    delete io;
    delete io_rev;
    delete io_GC;
  }

  // Bytes sent on all three channels.
  uint64_t get_comm() const { return io->bytes_sent + io_rev->bytes_sent + io_GC->bytes_sent; }
};

}  // namespace vesk
