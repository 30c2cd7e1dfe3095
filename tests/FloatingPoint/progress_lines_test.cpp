#include <gtest/gtest.h>

#include <string>

#include "FloatingPoint/fixed-op.h"
#include "support/two_party.h"

// Forks ALICE and BOB, so it lives in a binary of its own: the test process must not have started
// OpenMP threads before the fork.
TEST(FixOpProgress, EachComparisonWritesItsThreeLinesInOrder) {
  auto res = vesk_test::run_processes([](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    FixOp fix(party, &io, &ot);
    const uint64_t v[3] = {1, 200, 7};
    const FixArray x = fix.input(ALICE, 3, v, true, 16, 0), y = fix.input(BOB, 3, v, true, 16, 0);
    const BoolArray lt = fix.LT(x, y);
    return lt.size == 3 ? 0 : 1;
  });
  for (const auto* r : {&res.alice, &res.bob}) {
    ASSERT_TRUE(r->exited(0)) << r->err;
    const size_t a = r->out.find("OK640\n"), b = r->out.find("OK642\n"), c = r->out.find("OK644\n");
    ASSERT_NE(a, std::string::npos) << r->out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(c, std::string::npos) << r->out;
  }
}
