// The floating-point demo network end to end, as scripts/demo-float runs it: the twin writes the
// reference, then each back end's program runs as two processes on four threads and BOB compares.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/two_party.h"

#if !defined(VESK_FLP_DEMO_REFERENCE) || !defined(VESK_FLP_DEMO_TOLVANE) || !defined(VESK_FLP_DEMO_BRISEL)
#error "the demo programs must be named"
#endif

namespace {

class FlpDemo : public testing::TestWithParam<const char*> {};

TEST_P(FlpDemo, AgreesWithTheTwin) {
  const std::string reference = "flp_demo_reference_" + std::to_string(getpid()) + ".txt";
  ASSERT_EQ(std::system((std::string(VESK_FLP_DEMO_REFERENCE) + " " + reference + " > /dev/null").c_str()), 0);
  const char* program = GetParam();
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string r = "r=" + std::to_string(party), p = "port=" + std::to_string(port);
        execl(program, program, reference.c_str(), r.c_str(), p.c_str(), "nt=4", "add=127.0.0.1", nullptr);
        return 98;
      },
      vesk_test::seconds(1700));
  std::remove(reference.c_str());
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("cleartext check: the secure run agrees with the twin"), std::string::npos)
      << res.bob.out;
  EXPECT_NE(res.bob.out.find("inference predicted classes:"), std::string::npos);
  EXPECT_NE(res.alice.out.find("layer input_grad time_ms "), std::string::npos);
  EXPECT_NE(res.alice.out.find("Rounds = "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, FlpDemo, testing::Values(VESK_FLP_DEMO_TOLVANE, VESK_FLP_DEMO_BRISEL),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "tolvane" : "brisel");
                         });

}  // namespace
