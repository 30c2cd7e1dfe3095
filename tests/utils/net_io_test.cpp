#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "support/two_party.h"
#include "utils/io_pack.h"

using namespace vesk;
using vesk_test::run_parties;
using vesk_test::run_processes;
using vesk_test::run_threads;

TEST(NetIO, CountsRoundsAndBytesSent) {
  run_threads(
      [](int port) {
        NetIO io(nullptr, port);
        uint8_t b[8] = {};
        io.recv_data(b, 8);  // first call a receive: round 1
        EXPECT_EQ(io.num_rounds, 1u);
        EXPECT_EQ(io.bytes_sent, 0u);
        io.send_data(b, 3);
        io.send_data(b, 0);  // adds nothing, still a send
        io.recv_data(b, 1);
        io.send_data(b, 2);
        EXPECT_EQ(io.num_rounds, 4u);
        EXPECT_EQ(io.bytes_sent, 5u);
        io.recv_data(b, 0);
        EXPECT_EQ(io.num_rounds, 5u);
      },
      [](int port) {
        NetIO io("127.0.0.1", port);
        uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        io.send_data(b, 4);
        io.send_data(b + 4, 4);
        uint8_t r[3];
        io.recv_data(r, 3);
        EXPECT_EQ(io.num_rounds, 2u);  // send, send, receive
        io.send_data(b, 1);
        EXPECT_EQ(io.num_rounds, 3u);
        io.recv_data(r, 2);
        io.send_data(b, 0);
        EXPECT_EQ(io.bytes_sent, 9u);
      });
}

TEST(NetIO, BundleUsesThreeOrderedPortsAndIndependentDirections) {
  constexpr size_t kLen = (1 << 20) + 7;  // larger than any socket buffer
  run_parties([&](int party, int port) {
    IOPack pack(party, port, "127.0.0.1");
    EXPECT_EQ(pack.io->port, port);
    EXPECT_EQ(pack.io_rev->port, port + 50);
    EXPECT_EQ(pack.io_GC->port, port + 100);
    EXPECT_FALSE(pack.io->full_buffer);
    EXPECT_FALSE(pack.io_rev->full_buffer);
    EXPECT_TRUE(pack.io_GC->full_buffer);
    EXPECT_EQ(pack.io->is_server, party == ALICE);

    // Both parties send a large message on one channel while receiving on the other.
    std::vector<uint8_t> out(kLen), in(kLen);
    std::iota(out.begin(), out.end(), static_cast<uint8_t>(party));
    NetIO* mine = party == ALICE ? pack.io : pack.io_rev;
    NetIO* theirs = party == ALICE ? pack.io_rev : pack.io;
    std::thread sender([&] {
      mine->send_data(out.data(), kLen);
      mine->flush();
    });
    theirs->recv_data(in.data(), kLen);
    sender.join();
    for (size_t i = 0; i < kLen; i += 4099) ASSERT_EQ(in[i], static_cast<uint8_t>(i + (3 - party)));
    EXPECT_EQ(mine->bytes_sent, kLen);
    EXPECT_EQ(theirs->bytes_sent, 0u);
  });
}

TEST(NetIO, ClientStartedFirstConnectsOnceServerListens) {
  std::atomic<bool> client_started{false};
  run_threads(
      [&](int port) {
        while (!client_started.load()) std::this_thread::yield();
        NetIO io(nullptr, port);
        uint32_t v = 0;
        io.recv_data(&v, 4);
        EXPECT_EQ(v, 77u);
      },
      [&](int port) {
        client_started = true;
        NetIO io("127.0.0.1", port);
        uint32_t v = 77;
        io.send_data(&v, 4);
        io.flush();
      });
}

// A peer that goes away: the survivor reports and exits with status 1, on either direction.
TEST(NetIO, PeerClosingEndsTheRunWithStatusOne) {
  struct Case {
    const char* name;
    bool survivor_sends;
  } cases[] = {{"receive", false}, {"send", true}};
  for (const auto& c : cases) {
    auto res = run_processes([&](int party, int port) {
      NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
      if (party == BOB) {
        uint8_t b[10] = {};
        io.send_data(b, 10);  // part of what ALICE waits for, then leave
        io.flush();
        return 0;
      }
      std::vector<uint8_t> buf(1 << 20);
      if (c.survivor_sends) {
        io.recv_data(buf.data(), 10);
        for (int i = 0; i < 4096; ++i) io.send_data(buf.data(), buf.size());
      } else {
        io.recv_data(buf.data(), 1000);
      }
      return 0;  // not reached
    });
    EXPECT_TRUE(res.bob.exited(0)) << c.name << ": " << res.bob.err;
    EXPECT_TRUE(res.alice.exited(1)) << c.name << ": status " << res.alice.exit_status << " signal "
                                     << res.alice.signal << " err " << res.alice.err;
    EXPECT_NE(res.alice.err.find("error: net_send_data"), std::string::npos) << c.name << ": " << res.alice.err;
  }
}

TEST(NetIO, BadAddressFailsAtOnce) {
  auto res = run_processes([](int party, int port) {
    if (party == ALICE) return 0;
    NetIO io("localhost:80", port);
    return 0;
  });
  EXPECT_TRUE(res.bob.exited(1));
  EXPECT_NE(res.bob.err.find("not an IPv4 address"), std::string::npos) << res.bob.err;
}

TEST(NetIO, VeskErrorPrintsAndExitsWithOne) {
  auto res = run_processes([](int party, int) -> int {
    if (party == ALICE) vesk::error("ECC MUL");
    vesk::error("boom", 12, "file.cpp");
  });
  EXPECT_TRUE(res.alice.exited(1));
  EXPECT_EQ(res.alice.err, "ECC MUL\n");
  EXPECT_EQ(res.bob.err, "boom\nat 12, file.cpp\n");
}
