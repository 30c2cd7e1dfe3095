// The mixed-width demo network end to end, as scripts/demo-mixed runs it: two processes on four
// threads, BOB checks the cleartext; then the summary the script prints from the parties' logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/demo_summary.h"
#include "support/two_party.h"

#ifndef VESK_MIXED_DEMO_BINARY
#error "VESK_MIXED_DEMO_BINARY must name the demo program"
#endif

TEST(MixedDemoNetwork, AgreesWithTheCleartextNetworkAndTheSummarySaysSo) {
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string p = std::to_string(party), pt = std::to_string(port);
        execl(VESK_MIXED_DEMO_BINARY, VESK_MIXED_DEMO_BINARY, p.c_str(), pt.c_str(), "127.0.0.1", "4", nullptr);
        return 98;
      },
      vesk_test::seconds(120));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("cleartext check: the secure run agrees"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.bob.out.find("predicted class: "), std::string::npos);
  EXPECT_NE(res.alice.out.find("Conv data (sent+received) = "), std::string::npos);
  EXPECT_NE(res.bob.out.find("Total comm (sent+received) = (see SERVER OUTPUT)"), std::string::npos);

  vesk_test::RunFolder run;
  const std::string dir = run.path();
  vesk_test::write_party_log(dir, "alice", res.alice);
  vesk_test::write_party_log(dir, "bob", res.bob);
  const auto s = vesk_test::demo_summary("demo-mixed", dir, 7);
  EXPECT_EQ(s.status, 0) << s.out;
  // scripts/demo-mixed's terminal: at most 100 lines with its start line and an up-to-date build's.
  EXPECT_LE(s.lines.size(), 98u) << s.out;
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines.back(), "demo-mixed: PASS (the secure run agrees with the cleartext network); total 7 s")
      << s.out;
  for (const std::string& want : std::vector<std::string>{"\n  Conv ", "\n  whole run ", "\n  BOB's prediction: class ",
                                  "\n  full logs: " + dir + "/alice.log, " + dir + "/bob.log\n"})
    EXPECT_NE(s.out.find(want), std::string::npos) << want << "\n" << s.out;
  EXPECT_EQ(s.out.find("extend ok"), std::string::npos) << "the library's progress lines stay in the logs";

  vesk_test::expect_failures_in_the_closing_line(
      "demo-mixed", "",
      [&](const std::string& to) {
        vesk_test::write_party_log(to, "alice", res.alice);
        vesk_test::write_party_log(to, "bob", res.bob);
      },
      res.bob.out + res.bob.err,
      [](const std::string& log) {
        return vesk_test::replace_line(log, "cleartext check: ",
                                       "cleartext check: the secure run DIFFERS from the cleartext network");
      },
      "the secure run differs from the cleartext network");
}
