#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "math_session.h"
#include "support/two_party.h"

using namespace math_test;

namespace {

int digits(int bw_x) { return (bw_x + 7) / 8; }

// Tolerance of the exponential in output units: each digit's entry is floored (< 1 unit) and each
// of the nd - 1 products is truncated (< 1 unit) with factors at most 1.0.
double exp_tolerance(int bw_x) { return 2.0 * digits(bw_x) - 1; }

struct ExpCase {
  int bw_x, s_x, s_y, bw_y;
  bool swapped;
};

class Exponential : public testing::TestWithParam<ExpCase> {};

TEST_P(Exponential, MatchesOverTheNonPositiveRange) {
  const ExpCase c = GetParam();
  std::mt19937_64 rng(c.bw_x);
  std::vector<int64_t> x = {0, -1, -(int64_t{1} << (c.bw_x - 1)), -(int64_t{1} << c.s_x)};
  for (int i = 0; i < 80; ++i) x.push_back(-static_cast<int64_t>(rng() & mask(c.bw_x - 1)));
  // Small magnitudes, where the result is far from 0.
  for (int i = 0; i < 40; ++i) x.push_back(-static_cast<int64_t>(rng() % (uint64_t{4} << c.s_x)));
  std::vector<uint64_t> in;
  for (int64_t v : x) in.push_back(encode(v, c.bw_x));
  const auto y = run_unary(c.swapped, in, c.bw_x, c.bw_y, 11, [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) {
    m.lookup_table_exp(n, a, b, c.bw_x, c.bw_y, c.s_x, c.s_y);
  });
  EXPECT_EQ(y[0], uint64_t{1} << c.s_y) << "exp(0) is exactly 1.0";
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = std::ldexp(std::exp(real(x[i], c.s_x)), c.s_y);
    EXPECT_LE(std::fabs(static_cast<double>(y[i]) - want), exp_tolerance(c.bw_x)) << "x " << x[i];
  }
}

// One digit of 5 bits after an empty 8-bit lookup, one full digit, two, three (last of 1 bit, the
// third block carried through the first tree level), four; output at W bits and wider.
INSTANTIATE_TEST_SUITE_P(Widths, Exponential,
                         testing::Values(ExpCase{5, 2, 12, 14, false}, ExpCase{8, 4, 12, 16, true},
                                         ExpCase{16, 12, 12, 14, false}, ExpCase{17, 12, 14, 20, true},
                                         ExpCase{32, 16, 20, 32, false}),
                         [](const testing::TestParamInfo<ExpCase>& i) {
                           return "x" + std::to_string(i.param.bw_x) + "_y" + std::to_string(i.param.bw_y);
                         });

TEST(Exponential, NarrowInputKeepsTheEmptyFullDigitLookup) {
  // bw_x = 5: no full 8-bit digit, yet the 8-bit lookup runs (empty) before the 5-bit one, so both
  // sides keep one sequence; ALICE prints the lines of both.
  const auto r = vesk_test::run_processes([](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    MathFunctions math(party, &io, &ot);
    std::vector<uint64_t> x(4, 0), y(4);
    math.lookup_table_exp(4, x.data(), y.data(), 5, 14, 2, 12);
    return 0;
  });
  ASSERT_TRUE(r.alice.exited(0) && r.bob.exited(0)) << r.alice.err << r.bob.err;
  EXPECT_NE(r.alice.out.find("kkot send1\n7\nkkot send1\n4\n"), std::string::npos) << r.alice.out;
  EXPECT_EQ(r.bob.out.find("kkot send1"), std::string::npos);
}

// Inputs of sigmoid and tanh: 0, one unit either side, +-0.5, +-4 and the extremes of bw_x.
std::vector<int64_t> activation_inputs(int bw_x, int s_x, uint64_t seed) {
  std::vector<int64_t> x = {0,
                            1,
                            -1,
                            int64_t{1} << (s_x - 1),
                            -(int64_t{1} << (s_x - 1)),
                            int64_t{4} << s_x,
                            -(int64_t{4} << s_x),
                            (int64_t{1} << (bw_x - 1)) - 1,
                            -(int64_t{1} << (bw_x - 1))};
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 60; ++i) {
    const int64_t v = static_cast<int64_t>(rng() % (uint64_t{8} << s_x));
    x.push_back(rng() & 1 ? v : -v);
  }
  return x;
}

struct ActCase {
  int bw_x, s_x, s_y, bw_y;
  bool swapped;
};

// Tolerance of sigmoid and tanh in output units: the exponential's (entering 1/(1+e) with slope
// at most 1, (1-e)/(1+e) with slope at most 2), the division's 2^s_y * 2 (2^-(2m+1) + 2^-s_y)
// plus two floors, and one truncation of the final product.
double activation_tolerance(const ActCase& c, double slope) {
  const int m = div_lookup_bits(c.s_y);
  const double div = std::ldexp(2 * (std::ldexp(1.0, -(2 * m + 1)) + std::ldexp(1.0, -c.s_y)), c.s_y) + 2;
  return slope * exp_tolerance(c.bw_x) + div + 2;
}

class Activation : public testing::TestWithParam<ActCase> {};

using Activate = void (MathFunctions::*)(int, uint64_t*, uint64_t*, int, int, int, int);

// Runs sigmoid or tanh on the activation inputs and checks each result against the reference,
// the result read as signed for tanh.
void check_activation(const ActCase& c, Activate f, double (*ref)(double), bool signed_out, double slope) {
  const auto x = activation_inputs(c.bw_x, c.s_x, signed_out ? 6 : 5);
  std::vector<uint64_t> in;
  for (int64_t v : x) in.push_back(encode(v, c.bw_x));
  const auto y = run_unary(c.swapped, in, c.bw_x, c.bw_y, 12, [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) {
    (m.*f)(n, a, b, c.bw_x, c.bw_y, c.s_x, c.s_y);
  });
  if (signed_out) {
    EXPECT_EQ(y[0], 0u) << "tanh(0) is exactly 0";
  }
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = std::ldexp(ref(real(x[i], c.s_x)), c.s_y);
    const double got = signed_out ? static_cast<double>(as_signed(y[i], c.bw_y)) : static_cast<double>(y[i]);
    EXPECT_LE(std::fabs(got - want), activation_tolerance(c, slope)) << "x " << x[i];
  }
}

double logistic(double v) { return 1 / (1 + std::exp(-v)); }
double hyperbolic_tangent(double v) { return std::tanh(v); }

TEST_P(Activation, Sigmoid) { check_activation(GetParam(), &MathFunctions::sigmoid, logistic, false, 1); }
TEST_P(Activation, Tanh) { check_activation(GetParam(), &MathFunctions::tanh, hyperbolic_tangent, true, 2); }

// Outputs at W = s_y + 2 bits and wider; a refined division (s_y > 18).
INSTANTIATE_TEST_SUITE_P(Widths, Activation,
                         testing::Values(ActCase{16, 12, 12, 14, false}, ActCase{16, 12, 12, 24, true},
                                         ActCase{24, 10, 8, 10, true}, ActCase{32, 16, 20, 32, false}),
                         [](const testing::TestParamInfo<ActCase>& i) {
                           return "x" + std::to_string(i.param.bw_x) + "_s" + std::to_string(i.param.s_y) + "_y" +
                                  std::to_string(i.param.bw_y);
                         });

TEST(Tanh, NegativeInputWithZeroMagnitudeResultStaysZero) {
  // x = -1 raw at scale 16 rounds tanh(|x|) to exactly 0; its negation -0 must not be extended as
  // a negative value (off by 2^(s_y+2), 4.0 at s_y = 12). A sign hint there goes wrong where
  // ALICE's share has its low s_y + 1 bits zero: rare at s_y = 12, one in 16 at s_y = 3, where
  // a thousand elements cannot miss it.
  for (int s_y : {12, 3}) {
    const int n = s_y == 12 ? 128 : 1024;
    std::vector<uint64_t> in(n, encode(-1, 32));
    const auto y = run_unary(false, in, 32, 16, 14, [&](MathFunctions& m, int cnt, uint64_t* a, uint64_t* b) {
      m.tanh(cnt, a, b, 32, 16, 16, s_y);
    });
    int bad = 0;
    for (uint64_t v : y) bad += !(v == 0 || v == mask(16));
    EXPECT_EQ(bad, 0) << "s_y " << s_y;
  }
}

}  // namespace
