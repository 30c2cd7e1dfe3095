#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/connect_warnings.h"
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
    // One line: the call's result, the port and what happened to it.
    const std::string head = "error: net_send_data 0: connection on port " + std::to_string(res.port);
    EXPECT_EQ(res.alice.err.rfind(head, 0), 0u) << c.name << ": " << res.alice.err;
    EXPECT_EQ(std::count(res.alice.err.begin(), res.alice.err.end(), '\n'), 1) << c.name << ": " << res.alice.err;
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

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Whether a listening socket can be bound to the port at once.
bool can_listen_on(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = loopback(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(s, 1) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// A client socket bound to the port it connects to, with nothing listening there, opens a
// connection to itself at once: what the kernel may hand a client retrying on a port of its range.
TEST(NetIOSelfConnection, IsRecognisedAndItsDropLeavesThePortFreeForTheServer) {
  vesk_test::PortLease lease;
  // A port between a lease's thread blocks, which no run uses: no TIME_WAIT entry of an earlier
  // run stands in the way of a bind without SO_REUSEADDR.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  for (int p = lease.base() + 16; p < lease.base() + 50 && port == 0; ++p) {
    const sockaddr_in sa = loopback(p);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) port = p;
  }
  ASSERT_NE(port, 0) << std::strerror(errno);
  const sockaddr_in sa = loopback(port);
  ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
  EXPECT_TRUE(net_detail::connected_to_itself(s));
  EXPECT_FALSE(can_listen_on(port));  // the connection holds the port
  net_detail::close_at_once(s);
  EXPECT_TRUE(can_listen_on(port));  // no TIME_WAIT entry left behind
}

TEST(NetIOSelfConnection, ARealConnectionIsNotTakenForOne) {
  run_parties([](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    EXPECT_FALSE(net_detail::connected_to_itself(io.fd));
    uint8_t b = 5;
    if (party == BOB) io.send_data(&b, 1), io.flush();
    else io.recv_data(&b, 1);
    EXPECT_EQ(b, 5);
  });
  EXPECT_FALSE(net_detail::connected_to_itself(-1));
}

namespace {

// The sockets whose own end is `port`, from the kernel's tables. Those in TIME_WAIT count too: one
// left by a program's socket without SO_REUSEADDR keeps a listener off the port all the same.
int sockets_holding(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line, slot, local, remote, state;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

}  // namespace

// BOB's connection on one port holds, as its own end, a port of the ephemeral range; ALICE can
// still listen there for a later channel, as she may have to when the run's ports lie in that range.
TEST(NetIO, ServerListensOnThePortThatTheClientsEarlierConnectionHolds) {
  auto res = run_processes([](int party, int port) {
    // The kernel may hand BOB an end that another program's connection elsewhere holds too, which
    // keeps every listener off it; he connects again, on the next port, until his end is his alone.
    constexpr int kAttempts = 16;  // the run ports of the lease
    std::vector<std::unique_ptr<NetIO>> first;
    uint16_t end_port = 0;  // 0 while BOB's end is shared
    for (int k = 0; k < kAttempts && end_port == 0; ++k) {
      first.emplace_back(new NetIO(party == ALICE ? nullptr : "127.0.0.1", port + k));
      if (party == BOB) {
        sockaddr_in end{};
        socklen_t len = sizeof(end);
        ::getsockname(first.back()->fd, reinterpret_cast<sockaddr*>(&end), &len);
        if (sockets_holding(ntohs(end.sin_port)) == 1) end_port = ntohs(end.sin_port);
        first.back()->send_data(&end_port, sizeof(end_port));
        first.back()->flush();
      } else {
        first.back()->recv_data(&end_port, sizeof(end_port));
      }
    }
    if (end_port == 0) {
      std::fprintf(stderr, "each of BOB's %d ends was held by another connection too\n", kAttempts);
      return 4;
    }
    NetIO second(party == ALICE ? nullptr : "127.0.0.1", end_port);
    uint32_t v = 0x5eed;
    if (party == BOB) second.send_data(&v, 4), second.flush();
    else second.recv_data(&v, 4);
    return v == 0x5eed ? 0 : 3;
  }, vesk_test::seconds(10));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
}

namespace {

// Standard error of this process into a pipe while it lives, read back by wait_for and text.
class StderrPipe {
 public:
  StderrPipe() {
    if (::pipe(fds_) != 0) std::abort();
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
  }
  ~StderrPipe() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fds_[1]);
    ::close(fds_[0]);
  }

  // Reads until `what` has appeared `n` times, or 20 s have passed.
  bool wait_for(const std::string& what, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count(what) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fds_[0], POLLIN, 0};
      ::poll(&p, 1, 100);
      drain();
    }
    return true;
  }
  const std::string& text() {
    drain();
    return text_;
  }
  int count(const std::string& what) const {
    int k = 0;
    for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1)) ++k;
    return k;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;

  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0) text_.append(buf, static_cast<size_t>(n));
  }
};

}  // namespace

// A peer that connects and stays silent: the waiting receive says so after one interval and
// after every ten more, goes on waiting, and takes the bytes when they come. Each read path
// (the unbuffered stream, the buffered one, the look ahead) meets the receive timeout its own way.
TEST(NetIOSilentPeer, AWaitingReceiveWarnsOnceAnIntervalThenEveryTenAndGoesOn) {
  enum Path { kRead, kBuffered, kPeek };
  struct Case {
    const char* name;
    Path path;
    int warnings;  // the peer stays silent until this many have been printed
    size_t early;  // bytes the peer sends before its silence
  } cases[] = {
      {"unbuffered, one warning", kRead, 1, 0},
      {"unbuffered, the repeat after ten intervals", kRead, 2, 0},
      {"unbuffered, silence after the first bytes", kRead, 1, 3},
      {"buffered, one warning", kBuffered, 1, 0},
      {"buffered, silence after the first bytes", kBuffered, 1, 5},
      {"look ahead, one warning", kPeek, 1, 0},
  };
  constexpr int kIntervalMs = 100;
  const int saved = net_detail::silent_peer_warning_ms;
  net_detail::silent_peer_warning_ms = kIntervalMs;
  for (const auto& c : cases) {
    StderrPipe err;
    int alice_port = 0;
    const std::string warning = "warning: no data from the peer on port ";
    run_threads(
        [&](int port) {
          alice_port = port;
          NetIO io(nullptr, port, c.path == kBuffered);
          uint8_t got[8] = {};
          if (c.path == kPeek) {
            EXPECT_GE(io.peek_data(got, 8), 1u) << c.name;
            EXPECT_EQ(got[0], 1) << c.name;
          }
          io.recv_data(got, 8);
          for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], i + 1) << c.name;
          uint8_t more = 0;
          io.recv_data(&more, 1);  // sent at once: no wait, no warning
          EXPECT_EQ(more, 9) << c.name;
        },
        [&](int port) {
          NetIO io("127.0.0.1", port, c.path == kBuffered);
          const uint8_t msg[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
          if (c.early > 0) io.send_data(msg, c.early), io.flush();
          EXPECT_TRUE(err.wait_for(warning, c.warnings)) << c.name << ": " << err.text();
          io.send_data(msg + c.early, 9 - c.early);
          io.flush();
        },
        vesk_test::seconds(30));
    const std::string& text = err.text();
    EXPECT_EQ(err.count(warning), c.warnings) << c.name << ": " << text;
    const std::string first = warning + std::to_string(alice_port) +
                              " for 0.1 s: it is still computing, or the two parties run different programs or "
                              "settings\n";
    // A slow start of the peer's thread may put a start-up warning first.
    EXPECT_EQ(text.find(first), text.find(warning)) << c.name << ": " << text;
    if (c.warnings > 1) {
      EXPECT_NE(text.find("port " + std::to_string(alice_port) + " for 1.1 s: "), std::string::npos) << text;
    }
  }
  net_detail::silent_peer_warning_ms = saved;
}

// A party whose peer has not come: ALICE's accept and BOB's retries say so after one interval and
// after every ten more, go on waiting, and connect when the peer comes after the warnings.
TEST(NetIOSilentPeer, AWaitForThePeersConnectionWarnsOnceAnIntervalThenEveryTenAndConnects) {
  struct Case {
    const char* name;
    int waiter;    // started first
    bool watched;  // opened with a start-up watch, as an interface's start-up opens its channels
    int warnings;  // the peer comes once this many have been printed
  } cases[] = {
      {"ALICE accepting", ALICE, false, 1},
      {"ALICE accepting, the repeat after ten intervals", ALICE, false, 2},
      {"ALICE accepting, watched", ALICE, true, 1},
      {"BOB retrying", BOB, false, 1},
      {"BOB retrying, the repeat after ten intervals", BOB, false, 2},
      {"BOB retrying, watched", BOB, true, 1},
  };
  const int saved = net_detail::silent_peer_warning_ms;
  net_detail::silent_peer_warning_ms = 100;
  for (const auto& c : cases) {
    StderrPipe err;
    const std::string warning =
        c.waiter == ALICE ? "warning: no peer has connected on port " : "warning: nothing listens at ";
    int base = 0;
    run_parties(
        [&](int party, int port) {
          if (party != c.waiter) {
            base = port;
            EXPECT_TRUE(err.wait_for(warning, c.warnings)) << c.name << ": " << err.text();
          }
          StartupWatch watch;
          watch.begin_pack(port);
          NetIO io(party == ALICE ? nullptr : "127.0.0.1", port, false, false, c.watched ? &watch : nullptr);
          uint8_t b = party == BOB ? 7 : 0;
          if (party == BOB) io.send_data(&b, 1), io.flush();
          else io.recv_data(&b, 1);
          EXPECT_EQ(b, 7) << c.name;
        },
        vesk_test::seconds(30));
    const std::string& text = err.text();
    EXPECT_EQ(err.count(warning), c.warnings) << c.name << ": " << text;
    EXPECT_EQ(text.find(vesk_test::no_connection_warning(c.waiter, base, "0.1 s")), 0u) << c.name << ": " << text;
    if (c.warnings > 1) {
      EXPECT_NE(text.find(vesk_test::no_connection_warning(c.waiter, base, "1.1 s")), std::string::npos)
          << c.name << ": " << text;
    }
  }
  net_detail::silent_peer_warning_ms = saved;
}
