// ALICE and BOB open their channel bundles on loopback and exchange data in both directions at
// once, ALICE sending on io while BOB sends on io_rev, then print what each channel counted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "utils/io_pack.h"
#include "utils/prg128.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <party: 1 = ALICE, 2 = BOB> <port> [address]\n", argv[0]);
    return 0;
  }
  const int party = std::atoi(argv[1]);
  const int port = std::atoi(argv[2]);
  const char* address = argc > 3 ? argv[3] : "127.0.0.1";
  if (party != ALICE && party != BOB) vesk::error("party must be 1 (ALICE) or 2 (BOB)");

  vesk::IOPack pack(party, port, address);
  constexpr int kMessages = 64, kSize = 1 << 20;

  // One direction per channel: the party that sends on a channel also reads back a digest.
  auto send_side = [&](vesk::NetIO* io, uint64_t seed) {
    std::vector<uint8_t> buf(kSize);
    const vesk::block128 key = vesk::make_block128(0, seed);
    vesk::PRG128 prg(&key);
    uint64_t sum = 0;
    for (int m = 0; m < kMessages; ++m) {
      prg.random_data(buf.data(), kSize);
      for (size_t i = 0; i < buf.size(); i += 4096) sum += buf[i];
      io->send_data(buf.data(), kSize);
    }
    uint64_t echoed = 0;
    io->recv_data(&echoed, sizeof(echoed));
    return echoed == sum;
  };
  auto recv_side = [&](vesk::NetIO* io) {
    std::vector<uint8_t> buf(kSize);
    uint64_t sum = 0;
    for (int m = 0; m < kMessages; ++m) {
      io->recv_data(buf.data(), kSize);
      for (size_t i = 0; i < buf.size(); i += 4096) sum += buf[i];
    }
    io->send_data(&sum, sizeof(sum));
    io->flush();
    return true;
  };

  bool ok_io = false, ok_rev = false;
  std::thread straight([&] { ok_io = party == ALICE ? send_side(pack.io, 1) : recv_side(pack.io); });
  std::thread reversed([&] { ok_rev = party == BOB ? send_side(pack.io_rev, 2) : recv_side(pack.io_rev); });
  straight.join();
  reversed.join();

  const char* name = party == ALICE ? "ALICE" : "BOB";
  std::printf("%s: io      bytes sent %llu, rounds %llu\n", name, (unsigned long long)pack.io->bytes_sent,
              (unsigned long long)pack.io->num_rounds);
  std::printf("%s: io_rev  bytes sent %llu, rounds %llu\n", name, (unsigned long long)pack.io_rev->bytes_sent,
              (unsigned long long)pack.io_rev->num_rounds);
  std::printf("%s: io_GC   bytes sent %llu, rounds %llu\n", name, (unsigned long long)pack.io_GC->bytes_sent,
              (unsigned long long)pack.io_GC->num_rounds);
  std::printf("%s: both directions %s\n", name, ok_io && ok_rev ? "verified" : "MISMATCH");
  return ok_io && ok_rev ? 0 : 1;
}
