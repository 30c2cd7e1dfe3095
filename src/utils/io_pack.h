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

  // A start-up that opens several packs passes one `watch` to all of them, thread 0's first, so
  // that the peer's closing a channel of an earlier pack ends the run too, and a peer that runs
  // fewer threads ends it once thread 0 is connected; each channel is added as it connects.
  // Without a watch the channels wait for the peer without limit.
  IOPack(int party, int port, std::string address = "127.0.0.1", StartupWatch* watch = nullptr)
      : party(party), port(port) {
    StartupWatch own;
    StartupWatch& w = watch != nullptr ? *watch : own;
    w.begin_pack(port);
    const char* a = party == ALICE ? nullptr : address.c_str();
    io = new NetIO(a, port, false, false, &w);
    w.add(io->fd, io->port);
    io_rev = new NetIO(a, port + 50, false, true, &w);
    w.add(io_rev->fd, io_rev->port);
    io_GC = new NetIO(a, port + 100, true, true, &w);
    w.add(io_GC->fd, io_GC->port);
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
