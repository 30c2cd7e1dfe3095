// The consumer example and the floating-point example, programs of their own built against the
// source tree by the fixture test before this one, run as ALICE and BOB in two processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/two_party.h"

#if !defined(VESK_CONSUMER_BINARY) || !defined(VESK_CONSUMER_FLP_EXAMPLE)
#error "the consumer programs must be named"
#endif

TEST(Consumer, RunsAsTwoProcesses) {
  ASSERT_EQ(access(VESK_CONSUMER_BINARY, X_OK), 0) << VESK_CONSUMER_BINARY << " was not built";
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string p = std::to_string(party), pt = std::to_string(port);
        execl(VESK_CONSUMER_BINARY, VESK_CONSUMER_BINARY, p.c_str(), pt.c_str(), "127.0.0.1", "2", nullptr);
        return 98;
      },
      vesk_test::seconds(60));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.out << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("result: 0 80 247\n"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.bob.out.find("consumer check: the secure run agrees"), std::string::npos) << res.bob.out;
}

// BOB first, retrying, on a port of the kernel's range for connecting sockets: his retries may be
// handed the port they connect to, a connection to himself that he must drop, and his connections
// hold ports of that range which ALICE binds later.
TEST(Consumer, RunsWithBobFirstOnAPortOfTheEphemeralRange) {
  ASSERT_EQ(access(VESK_CONSUMER_BINARY, X_OK), 0) << VESK_CONSUMER_BINARY << " was not built";
  vesk_test::ProcessStart start;
  start.bob_first = true;
  start.ephemeral_ports = true;
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string p = std::to_string(party), pt = std::to_string(port);
        execl(VESK_CONSUMER_BINARY, VESK_CONSUMER_BINARY, p.c_str(), pt.c_str(), "127.0.0.1", "2", nullptr);
        return 98;
      },
      vesk_test::seconds(60), start);
  EXPECT_TRUE(res.bob_seen_waiting) << "ALICE started before BOB was seen retrying";
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.out << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("consumer check: the secure run agrees"), std::string::npos) << res.bob.out;
}

// Built outside the tree as the README shows; its results are checked by the in-tree example test.
TEST(Consumer, FlpExampleRunsAsTwoProcesses) {
  ASSERT_EQ(access(VESK_CONSUMER_FLP_EXAMPLE, X_OK), 0) << VESK_CONSUMER_FLP_EXAMPLE << " was not built";
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string r = "r=" + std::to_string(party), p = "port=" + std::to_string(port);
        execl(VESK_CONSUMER_FLP_EXAMPLE, VESK_CONSUMER_FLP_EXAMPLE, r.c_str(), p.c_str(), "nt=2", nullptr);
        return 98;
      },
      vesk_test::seconds(120));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.out << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("example check: the secure step agrees with plain float"), std::string::npos)
      << res.bob.out;
}
