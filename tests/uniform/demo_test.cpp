// The demo network end to end, as scripts/demo runs it: two processes, BOB checks the cleartext;
// then the summary the script prints from the two parties' logs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/demo_summary.h"
#include "support/two_party.h"

#ifndef VESK_DEMO_BINARY
#error "VESK_DEMO_BINARY must name the demo program"
#endif

namespace {

// Both parties of the demo in `dir`, with `threads` worker threads; with `stack_kb`, each under
// that stack limit, which the C library also takes as the size of every thread's stack.
vesk_test::ProcessPair run_demo(const std::string& dir, const char* threads, rlim_t stack_kb = 0) {
  return vesk_test::run_processes(
      [&](int party, int port) {
        if (chdir(dir.c_str()) != 0) return 97;
        if (stack_kb != 0) {
          const rlimit stack{stack_kb << 10, stack_kb << 10};
          if (setrlimit(RLIMIT_STACK, &stack) != 0) return 96;
        }
        const std::string p = std::to_string(party), pt = std::to_string(port);
        execl(VESK_DEMO_BINARY, VESK_DEMO_BINARY, p.c_str(), pt.c_str(), "127.0.0.1", threads, nullptr);
        return 98;
      },
      vesk_test::seconds(120));
}

}  // namespace

TEST(DemoNetwork, AgreesWithTheCleartextNetworkAndTheSummarySaysSo) {
  vesk_test::RunFolder run;
  const std::string dir = run.path();
  auto res = run_demo(dir, "2");
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("cleartext check: the secure run agrees"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.bob.out.find("predicted class: "), std::string::npos);
  EXPECT_NE(res.alice.out.find("Relu data (sent+received) = "), std::string::npos);
  EXPECT_EQ(access((dir + "/results-Brennor2PC-server.csv").c_str(), F_OK), 0);

  vesk_test::write_party_log(dir, "alice", res.alice);
  vesk_test::write_party_log(dir, "bob", res.bob);
  const auto s = vesk_test::demo_summary("demo", dir, 7);
  EXPECT_EQ(s.status, 0) << s.out;
  // scripts/demo's terminal: at most 100 lines with its start line and an up-to-date build's.
  EXPECT_LE(s.lines.size(), 98u) << s.out;
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines.back(), "demo: PASS (the secure run agrees with the cleartext network); total 7 s") << s.out;
  for (const std::string& want : std::vector<std::string>
       {"\n  Relu ", "\n  whole run ", "\n  BOB's prediction: class ", "\n  cleartext check: the secure run agrees",
        "\n  full logs: " + dir + "/alice.log, " + dir + "/bob.log\n",
        "\n  results row appended to " + dir + "/results-Brennor2PC-server.csv\n"})
    EXPECT_NE(s.out.find(want), std::string::npos) << want << "\n" << s.out;
  EXPECT_EQ(s.out.find("Thread i = "), std::string::npos) << "the library's progress lines stay in the logs";

  vesk_test::expect_failures_in_the_closing_line(
      "demo", "",
      [&](const std::string& to) {
        vesk_test::write_party_log(to, "alice", res.alice);
        vesk_test::write_party_log(to, "bob", res.bob);
      },
      res.bob.out + res.bob.err,
      [](const std::string& log) {
        return vesk_test::replace_line(log, "cleartext check: ", "cleartext check: MISMATCH with the cleartext network");
      },
      "the secure run differs from the cleartext network");
}

// A program may call the library from threads of 512 KB stacks, a common size: no frame of the
// library holds buffers that need more (the OT extensions' matrices and the dense products' packed
// blocks live on the heap).
TEST(DemoNetwork, RunsRightOnStacksOf512KB) {
  vesk_test::RunFolder run;
  const auto res = run_demo(run.path(), "4", 512);
  EXPECT_TRUE(res.alice.exited(0)) << "status " << res.alice.exit_status << ", signal " << res.alice.signal << "\n"
                                   << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << "status " << res.bob.exit_status << ", signal " << res.bob.signal << "\n"
                                 << res.bob.err;
  EXPECT_NE(res.bob.out.find("cleartext check: the secure run agrees"), std::string::npos) << res.bob.out;
}
