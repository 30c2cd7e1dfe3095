// examples/flp_example.cpp as the README shows it, run as ALICE and BOB in two processes for
// each back end. The example's values are small dyadic numbers, so every result of the step is
// exact in float: BOB's lines must give them to the bit, and his check must find no deviation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/two_party.h"

#if !defined(VESK_FLP_EXAMPLE_TOLVANE) || !defined(VESK_FLP_EXAMPLE_BRISEL)
#error "the example programs must be named"
#endif

namespace {

class FlpExample : public testing::TestWithParam<const char*> {};

TEST_P(FlpExample, GivesBobTheStepOfPlainFloat) {
  const char* program = GetParam();
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string r = "r=" + std::to_string(party), p = "port=" + std::to_string(port);
        execl(program, program, r.c_str(), p.c_str(), "nt=2", "add=127.0.0.1", nullptr);
        return 98;
      },
      vesk_test::seconds(120));
  ASSERT_TRUE(res.alice.exited(0)) << res.alice.out << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  // y = x W + b, the mean squared error, then W -= dW / 8 and b -= dy / 8, worked out by hand.
  for (const char* line : {"example: prediction -0.375 -0.3125\n", "example: loss 1.18164062\n",
                           "example: weights 0.3359375 -0.54296875 -0.046875 0.8359375 -0.03125 0.328125 "
                           "1.04296875 -0.271484375\n",
                           "example: bias 0.296875 -0.3359375\n",
                           "example check: the secure step agrees with plain float (largest deviation 0)\n"})
    EXPECT_NE(res.bob.out.find(line), std::string::npos) << line << "is missing from\n" << res.bob.out;
  EXPECT_NE(res.bob.out.find("Time = "), std::string::npos);
  // ALICE learns nothing.
  EXPECT_EQ(res.alice.out.find("example"), std::string::npos) << res.alice.out;
  EXPECT_NE(res.alice.out.find("Rounds = "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, FlpExample, testing::Values(VESK_FLP_EXAMPLE_TOLVANE, VESK_FLP_EXAMPLE_BRISEL),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "tolvane" : "brisel");
                         });

}  // namespace
