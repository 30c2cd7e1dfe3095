#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "math_session.h"

using namespace math_test;

namespace {

struct SqrtCase {
  int s_y, bw_x, s_x, bw_y;
  bool inverse, swapped;
};

std::string sqrt_case_name(const testing::TestParamInfo<SqrtCase>& info) {
  const SqrtCase& c = info.param;
  char b[80];
  std::snprintf(b, sizeof b, "%s_sy%d_x%d_%d%s", c.inverse ? "inverse" : "root", c.s_y, c.bw_x, c.s_x,
                c.swapped ? "_swapped" : "");
  return b;
}

int msnzb(uint64_t v) { return 63 - __builtin_clzll(v); }
int floor_half(int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

class SquareRoot : public testing::TestWithParam<SqrtCase> {};

// Tolerance in output units: after the iterations g (sqrt or 1/sqrt of v in [1, 4)) is within
// about one unit of 2^-s_y from the quadratic convergence plus one per truncation (six in all,
// with margin); de-normalisation multiplies that by 2^E, E the half exponent, and truncates once.
double sqrt_tolerance(const SqrtCase& c, uint64_t x) {
  const int k = msnzb(x);
  const int E = c.inverse ? floor_half(c.s_x + 1 - k) : floor_half(k - c.s_x);
  return 6 * std::ldexp(1.0, E) + 1;
}

TEST_P(SquareRoot, WithinToleranceAndExactOnEvenPowersOfTwo) {
  const SqrtCase c = GetParam();
  const int B = c.bw_x - 1;
  std::mt19937_64 rng(c.s_y * 7 + c.bw_x);
  std::vector<uint64_t> x;
  for (int k = 0; k < B; ++k) x.push_back(uint64_t{1} << k);  // both parities of k - s_x
  const size_t powers = x.size();
  x.push_back(mask(B));                     // the largest input: leading bit B - 1
  x.push_back((uint64_t{1} << (B - 1)) + 1);
  for (int i = 0; i < 60; ++i) x.push_back((rng() & mask(1 + rng() % B)) | 1);
  const auto y = run_unary(c.swapped, x, c.bw_x, c.bw_y, 21, [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) {
    m.sqrt(n, a, b, c.bw_x, c.bw_y, c.s_x, c.s_y, c.inverse);
  });
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = std::ldexp(static_cast<double>(x[i]), -c.s_x);
    const double want = std::ldexp(c.inverse ? 1 / std::sqrt(v) : std::sqrt(v), c.s_y);
    if (i < powers && ((static_cast<int>(i) - c.s_x) & 1) == 0 && want == std::floor(want)) {
      EXPECT_EQ(static_cast<double>(y[i]), want) << "2^" << i << " is exact";
    }
    EXPECT_LE(std::fabs(static_cast<double>(y[i]) - want), sqrt_tolerance(c, x[i])) << "x " << x[i];
  }
}

// Each scale class of m and iterations; the widths admit the corners where the de-normalisation
// factor reaches 2^V (root: bw_x and s_x odd, inputs with leading bit bw_x - 2; inverse: bw_x
// even, s_x odd, input 1), and others that do not.
INSTANTIATE_TEST_SUITE_P(
    Scales, SquareRoot,
    testing::Values(SqrtCase{4, 31, 13, 16, false, false}, SqrtCase{4, 32, 13, 16, true, true},
                    SqrtCase{12, 31, 13, 24, false, true}, SqrtCase{12, 32, 13, 24, true, false},
                    SqrtCase{14, 32, 12, 28, false, false}, SqrtCase{14, 32, 12, 28, true, true},
                    SqrtCase{15, 31, 13, 28, false, false}, SqrtCase{15, 32, 13, 28, true, false},
                    SqrtCase{16, 32, 16, 32, false, true}, SqrtCase{16, 32, 16, 32, true, false},
                    SqrtCase{24, 31, 13, 40, false, false}, SqrtCase{24, 32, 13, 40, true, true},
                    SqrtCase{28, 40, 20, 44, false, true}, SqrtCase{28, 32, 13, 40, true, false}),
    sqrt_case_name);

TEST(ReLU, PlainAndClippedAtSixAcrossTheRange) {
  const int bw = 16, s = 8;
  const int64_t six = int64_t{6} << s, lo = -(int64_t{1} << (bw - 1)), hi = (int64_t{1} << (bw - 1)) - 1;
  // Around 0 and six, the extremes, and very negative values whose x - six wraps to non-negative.
  std::vector<int64_t> x = {0, 1, -1, six - 1, six, six + 1, hi, lo, lo + 1, lo + six - 1, lo + six, -six};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100; ++i) x.push_back(as_signed(rng(), bw));
  std::vector<uint64_t> in;
  for (int64_t v : x) in.push_back(encode(v, bw));
  for (bool swapped : {false, true}) {
    for (int64_t clip : {int64_t{0}, six}) {
      const auto y = run_unary(swapped, in, bw, bw, 31, [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) {
        m.ReLU(n, a, b, bw, static_cast<uint64_t>(clip));
      });
      for (size_t i = 0; i < x.size(); ++i) {
        int64_t want = x[i] > 0 ? x[i] : 0;
        if (clip != 0 && want > clip) want = clip;
        EXPECT_EQ(as_signed(y[i], bw), want) << "x " << x[i] << " six " << clip;
      }
    }
  }
}

TEST(LocalArithmetic, ConstantsEnterAtAliceAndNothingIsReduced) {
  const int bw = 8;
  Shares x = split({200, 5}, bw, 1), y = split({100, 7}, bw, 2);
  Shares add, sub, sadd, ssub, smul;
  with_math(false, [&](MathFunctions& m, int role) {
    for (Shares* s : {&add, &sub, &sadd, &ssub, &smul}) s->of[role].assign(2, 0);
    m.scalar_add(2, 100, x.of[role].data(), add.of[role].data());
    m.scalar_sub(2, x.of[role].data(), 3, sub.of[role].data());
    m.share_add(2, x.of[role].data(), y.of[role].data(), sadd.of[role].data());
    m.share_sub(2, x.of[role].data(), y.of[role].data(), ssub.of[role].data());
    m.scalar_mul(2, 3, x.of[role].data(), smul.of[role].data());
  });
  EXPECT_EQ(open(add, bw), (std::vector<uint64_t>{44, 105}));
  EXPECT_EQ(open(sub, bw), (std::vector<uint64_t>{197, 2}));
  EXPECT_EQ(open(sadd, bw), (std::vector<uint64_t>{44, 12}));
  EXPECT_EQ(open(ssub, bw), (std::vector<uint64_t>{100, 254}));
  EXPECT_EQ(open(smul, bw), (std::vector<uint64_t>{88, 15}));
  EXPECT_EQ(add.of[2], x.of[2]) << "BOB copies";
  EXPECT_EQ(add.of[1][0], x.of[1][0] + 100) << "no reduction to the width";
}

}  // namespace

namespace {

TEST(EmptyBatch, EveryFunctionCompletesOnBothSides) {
  uint64_t dummy[1] = {0};
  uint64_t* none = dummy;
  with_math(true, [&](MathFunctions& m, int) {
    m.div(0, none, none, none, 16, 16, 16, 12, 12, 12, true, false);
    m.div(0, none, none, none, 16, 20, 16, 12, 8, 24, true, true);
    m.lookup_table_exp(0, none, none, 17, 16, 12, 12);
    m.sigmoid(0, none, none, 16, 16, 12, 12);
    m.tanh(0, none, none, 16, 16, 12, 12);
    m.sqrt(0, none, none, 32, 32, 12, 16, true);
    m.ReLU(0, none, none, 16, 0);
    m.ReLU(0, none, none, 16, 6);
    m.gelu_galder(0, none, none, 40, 20, 12, 12);
    m.layer_norm_galder(0, none, none, 32, 16, 12, 12);
  });
}

}  // namespace
