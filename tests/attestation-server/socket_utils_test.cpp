// The socket helpers on real descriptors: socket pairs for reads and writes, loopback TCP for
// listen, connect and accept.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "socket_utils.h"
#include "support/ports.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs the socket helpers on descriptors that the tests control and compares both the result and
// the exact text printed to stdout. In the socket-pair tests the helper gets fd[0], while the test
// plays the peer on fd[1] by writing, closing or staying silent. Output is captured from just
// before the call under test until its text is fetched, and each capture has to be fetched before
// the next one starts. The pair closes what is still open when it goes out of scope.
struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_peer() {
    ::close(fd[1]);
    // Marks the end as closed, so that the destructor skips it. Closing the number twice could hit
    // a descriptor opened in between.
    fd[1] = -1;
  }
};

// The first read takes the 3 bytes there are, the next returns 0 because the peer is gone, and 10
// - 3 = 7 are left.
TEST(SocketHelpers, ShortPeerGivesTheEofMessageWithTheMissingCount) {
  SocketPair sp;
  const uint8_t sent[3] = {1, 2, 3};
  ASSERT_EQ(::write(sp.fd[1], sent, 3), 3);
  sp.close_peer();
  uint8_t buf[10];
  CaptureStdout();
  EXPECT_FALSE(read_all(sp.fd[0], buf, 10));
  EXPECT_EQ(GetCapturedStdout(), "Reading 0 while left 7 bytes (EOF)\n");
}

TEST(SocketHelpers, ZeroBytesMakeNoCall) {
  uint8_t buf[1];
  CaptureStdout();
  EXPECT_TRUE(read_all(-1, buf, 0));  // a call on -1 would fail
  EXPECT_TRUE(write_all(-1, buf, 0));
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(SocketHelpers, AWriteToAClosedPeerIsAWriteError) {
  // By default SIGPIPE would end the whole test program at this write. Ignored, the write fails
  // with EPIPE instead. The setting stays in force for the rest of the process.
  signal(SIGPIPE, SIG_IGN);
  SocketPair sp;
  sp.close_peer();
  const uint8_t b[4] = {};
  CaptureStdout();
  EXPECT_FALSE(write_all(sp.fd[0], b, 4));
  EXPECT_EQ(GetCapturedStdout(), "Error: Write failed. Errno = " + std::to_string(EPIPE) + "\n");
}

// Atomic because the handler runs on the reader thread while the test thread polls the count.
std::atomic<int> g_signals{0};
void count_signal(int) { ++g_signals; }

// The kernel's state letter of a thread of this process ('S' while blocked in read).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself hold spaces or a closing one, so the
  // last is searched for. The state follows after one space: in "12 (a) b) S 1" it is the S.
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// The order matters: wait until the reader sleeps in read, send the signal, wait until the handler
// has run, and only then write. Bytes written earlier could let the read finish without ever being
// interrupted.
TEST(SocketHelpers, ASignalDuringABlockedReadIsRetried) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;  // no SA_RESTART: the read returns EINTR
  sigaction(SIGUSR1, &sa, nullptr);
  SocketPair sp;
  std::atomic<pid_t> tid{0};
  bool ok = false;
  uint8_t buf[4] = {};
  std::thread reader([&] {
    // The kernel's thread number, which /proc uses; the pthread handle would not do there. A value
    // other than 0 also tells the test that the reader has started.
    tid = ::gettid();
    ok = read_all(sp.fd[0], buf, 4);
  });
  while (tid == 0) std::this_thread::yield();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_state(tid) != 'S' && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  pthread_kill(reader.native_handle(), SIGUSR1);
  while (g_signals == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  const uint8_t sent[4] = {9, 8, 7, 6};
  ASSERT_EQ(::write(sp.fd[1], sent, 4), 4);
  reader.join();
  EXPECT_EQ(g_signals, 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::memcmp(buf, sent, 4), 0);
}

// Two of the four bytes are there at once, so the whole 200 ms go into waiting for the other two,
// and the message says 2 are left. The same budget then serves the later reads.
TEST(SocketHelpers, ABudgetIsSharedByTheCallsOfAConnection) {
  SocketPair sp;
  const uint8_t sent[2] = {1, 2};
  ASSERT_EQ(::write(sp.fd[1], sent, 2), 2);
  wait_budget budget{std::chrono::milliseconds(200)};
  uint8_t buf[4];
  CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_all(sp.fd[0], buf, 4, budget));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(GetCapturedStdout(), "Error: Read timed out while left 2 bytes\n");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(budget.spent());
  // With the budget spent, bytes that are there already are still taken; nothing is waited for.
  ASSERT_EQ(::write(sp.fd[1], sent, 2), 2);
  EXPECT_TRUE(read_all(sp.fd[0], buf, 2, budget));
  CaptureStdout();
  EXPECT_FALSE(read_all(sp.fd[0], buf, 1, budget));
  EXPECT_EQ(GetCapturedStdout(), "Error: Read timed out while left 1 bytes\n");
}

TEST(SocketHelpers, AWriteToAPeerThatNeverReadsTimesOut) {
  SocketPair sp;
  // 8 MiB. How much the kernel takes before the write blocks depends on the system, so the number
  // left is not compared.
  std::string big(8 << 20, 'x');  // more than the socket buffers hold
  wait_budget budget{std::chrono::milliseconds(100)};
  CaptureStdout();
  EXPECT_FALSE(write_all(sp.fd[0], reinterpret_cast<const uint8_t*>(big.data()), big.size(), budget));
  EXPECT_NE(GetCapturedStdout().find("Error: Write timed out while left "), std::string::npos);
}

// One thread can play both sides because the kernel completes the connect while the connection
// waits to be accepted.
TEST(SocketHelpers, ListenConnectAndAcceptOnLoopback) {
  vesk_test::PortLease lease;
  const int port = lease.base();
  int lfd = -1, cfd = -1, afd = -1;
  CaptureStdout();
  ASSERT_TRUE(inet_listen(lfd, port));
  ASSERT_TRUE(inet_connect(cfd, "127.0.0.1", port));
  ASSERT_TRUE(inet_accept(afd, lfd));
  const std::string p = std::to_string(port);
  EXPECT_EQ(GetCapturedStdout(),
            "Listening on port " + p + "\nConnected to 127.0.0.1 on port " + p + "\nConnection from 127.0.0.1\n");
  const uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t got[5];
  EXPECT_TRUE(write_all(cfd, msg, 5));
  EXPECT_TRUE(read_all(afd, got, 5));
  EXPECT_EQ(std::memcmp(msg, got, 5), 0);
  for (int f : {lfd, cfd, afd}) ::close(f);
}

TEST(SocketHelpers, APortInUseGivesTheBindMessage) {
  vesk_test::PortLease lease;
  // Starts at 7 so that the -1 below can only come from the helper, which must not leave an old
  // number in place on failure.
  int first = -1, second = 7;
  CaptureStdout();
  ASSERT_TRUE(inet_listen(first, lease.base()));
  EXPECT_FALSE(inet_listen(second, lease.base()));
  EXPECT_EQ(second, -1);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("ERROR: bind error occured. errno = " + std::to_string(EADDRINUSE) + "\n"), std::string::npos);
  ::close(first);
}

// A port has 16 bits: cut to that size, 65536 would become 0 and 70000 would become 4464, a
// different valid port. Both helpers refuse with the same line, hence the message twice.
TEST(SocketHelpers, PortsOutsideTheRangeAreRefused) {
  for (int port : {0, -1, 65536, 70000}) {
    int fd = 7;
    CaptureStdout();
    EXPECT_FALSE(inet_listen(fd, port));
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(inet_connect(fd, "127.0.0.1", port));
    EXPECT_EQ(fd, -1);
    const std::string msg = "ERROR: port " + std::to_string(port) + " is outside 1..65535\n";
    EXPECT_EQ(GetCapturedStdout(), msg + msg);
  }
}

TEST(SocketHelpers, ConnectFailuresCloseTheDescriptor) {
  vesk_test::PortLease lease;  // reserved, so nothing listens there
  int fd = 7;
  CaptureStdout();
  EXPECT_FALSE(inet_connect(fd, "not an address", lease.base()));
  EXPECT_EQ(fd, -1);
  EXPECT_FALSE(inet_connect(fd, "127.0.0.1", lease.base()));
  EXPECT_EQ(fd, -1);
  // inet_pton reports malformed text through its return value, not through errno, so the first
  // message shows 0. The second failure comes from the connect itself.
  EXPECT_EQ(GetCapturedStdout(), "ERROR: inet_pton error occured. errno = 0\nERROR: Connect Failed. errno = " +
                                     std::to_string(ECONNREFUSED) + "\n");
}

TEST(SocketHelpers, PrintBufferWritesLowerCaseHexWithoutLeadingZeros) {
  const uint8_t b[4] = {0x00, 0x0a, 0xff, 0x10};
  CaptureStdout();
  print_buffer(b, 4);
  print_buffer(b, 0);
  // Every byte is followed by a space and every call ends the line, even for zero bytes, which
  // gives the second newline.
  EXPECT_EQ(GetCapturedStdout(), "0x0 0xa 0xff 0x10 \n\n");
}

}  // namespace
