// The consumer example, the uniform network and the floating-point example, programs of their own
// built against the source tree by the fixture test before this one, run as ALICE and BOB in two
// processes; beside them broken_precondition runs alone and stops on a check of vesk's header code.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/demo_summary.h"
#include "support/two_party.h"

#if !defined(VESK_CONSUMER_BINARY) || !defined(VESK_CONSUMER_FLP_EXAMPLE) || !defined(VESK_CONSUMER_BROKEN) || \
    !defined(VESK_CONSUMER_UNIFORM_MLP) || !defined(VESK_CONSUMER_BUILD_TYPE) || !defined(VESK_CONSUMER_BITLENGTH)
#error "the consumer programs, their build type and the uniform field's width must be named"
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

// Run in a folder of its own, where ALICE appends her results row. Both parties name the field, a
// prime of exactly the bit length the consumer's configure step was given (VESK_BITLENGTH).
TEST(Consumer, UniformMlpRunsAsTwoProcesses) {
  ASSERT_EQ(access(VESK_CONSUMER_UNIFORM_MLP, X_OK), 0) << VESK_CONSUMER_UNIFORM_MLP << " was not built";
  const vesk_test::RunFolder dir;
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        if (chdir(dir.path().c_str()) != 0) return 97;
        const std::string p = std::to_string(party), pt = std::to_string(port);
        execl(VESK_CONSUMER_UNIFORM_MLP, VESK_CONSUMER_UNIFORM_MLP, p.c_str(), pt.c_str(), "127.0.0.1", "2", nullptr);
        return 98;
      },
      vesk_test::seconds(120));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.out << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("\nuniform check: the secure run agrees with plain double\n"), std::string::npos)
      << res.bob.out;
  EXPECT_NE(res.bob.out.find("\nclass: 3\n"), std::string::npos) << res.bob.out;

  const int bits = VESK_CONSUMER_BITLENGTH;
  for (const auto* party : {&res.alice, &res.bob}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(party->out, m, std::regex("(^|\n)field: ([0-9]+) bits, prime ([0-9]+)\n")))
        << party->out;
    EXPECT_EQ(std::stoi(m[2]), bits) << m[0];
    const unsigned long long prime = std::stoull(m[3]);
    EXPECT_TRUE(prime >> (bits - 1) == 1) << m[0];
  }

  std::ifstream results(dir.path() + "/results-Brennor2PC-server.csv");
  std::stringstream rows;
  rows << results.rdbuf();
  EXPECT_NE(rows.str().find("\nField," + std::to_string(bits) + ","), std::string::npos) << rows.str();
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

// vesk's header code compiled by the program itself, with the NDEBUG of its Release build, keeps its
// checks: a power-of-two modulus stops random_mod_p with the assertion text instead of looping.
TEST(Consumer, BrokenHeaderPreconditionAbortsWithTheAssertionText) {
  ASSERT_EQ(access(VESK_CONSUMER_BROKEN, X_OK), 0) << VESK_CONSUMER_BROKEN << " was not built";
  const auto res = vesk_test::run_process(
      [] {
        execl(VESK_CONSUMER_BROKEN, VESK_CONSUMER_BROKEN, nullptr);
        return 98;
      },
      vesk_test::seconds(20));
  ASSERT_FALSE(res.timed_out) << "random_mod_p with modulus 8 still ran after 20 s: " << res.err;
  if (std::string(VESK_CONSUMER_BUILD_TYPE) == "Release") {
    EXPECT_NE(res.err.find("built with NDEBUG\n"), std::string::npos) << res.err;
  }
  EXPECT_EQ(res.signal, SIGABRT) << res.err;
  EXPECT_TRUE(std::regex_search(res.err, std::regex("\nbroken_precondition: \\S*src/utils/prg128\\.h:[0-9]+: "
                                                    "[^\n]*random_mod_p\\([^\n]*: Assertion `")))
      << res.err;
  const std::string tail = "Assertion `p != 0 && (p & (p - 1)) != 0 && \"random_mod_p needs a modulus that is not a "
                           "power of two\"' failed.\n";
  EXPECT_TRUE(res.err.size() >= tail.size() && res.err.compare(res.err.size() - tail.size(), tail.size(), tail) == 0)
      << res.err;
  EXPECT_EQ(res.out, "");
}
