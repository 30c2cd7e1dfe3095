#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "math_session.h"

using namespace math_test;

namespace {

TEST(Gelu, ZeroAndAGrid) {
  const int bw_x = 40, s_x = 12, s_y = 12, bw_y = 20;
  std::vector<int64_t> x = {0};
  for (int i = -32; i <= 32; ++i) x.push_back(int64_t{i} * (int64_t{1} << (s_x - 3)));  // -4 .. 4 by 1/8
  x.push_back(1);
  x.push_back(-1);
  std::vector<uint64_t> in;
  for (int64_t v : x) in.push_back(encode(v, bw_x));
  const auto y = run_unary(true, in, bw_x, bw_y, 41, [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) {
    m.gelu_galder(n, a, b, bw_x, bw_y, s_x, s_y);
  });
  EXPECT_EQ(y[0], 0u) << "gelu(0) is exactly 0";
  // Tolerance: the rounded constants (at most 2^-13 off each) and four truncations of one unit
  // move the tanh argument by at most |x|^3 2^-13 + |v| 2^-13 + 4 units; tanh adds its own
  // tolerance (about 24 units at s_y = 12) and the slope-1 argument error; the half-x factor
  // scales both by |x| / 2, and h and the last truncation add two units.
  const double unit = std::ldexp(1.0, -s_x);
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = real(x[i], s_x);
    const double want = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
    const double arg_err = (std::fabs(v * v * v) + std::fabs(v) + 4) * unit / 2 + 4 * unit;
    const double tol = std::fabs(v) / 2 * (arg_err + 24 * std::ldexp(1.0, -s_y)) + 3 * unit;
    EXPECT_NEAR(real(as_signed(y[i], bw_y), s_x), want, tol) << "x " << v;
  }
}

struct NormCase {
  int n;
  bool swapped;
};

class LayerNorm : public testing::TestWithParam<NormCase> {};

TEST_P(LayerNorm, NormalisesWithWrappingShares) {
  const int N = GetParam().n, bw_x = 32, s_x = 12, s_y = 12, bw_y = 16;
  const int s_out = 2 * s_x - s_y;
  std::mt19937_64 rng(N);
  std::vector<int64_t> x;
  for (int i = 0; i < N; ++i) x.push_back(static_cast<int64_t>(rng() % (uint64_t{8} << s_x)) - (int64_t{4} << s_x));
  x[1] = std::abs(x[1]) + 1;  // with N = 2: one split that wraps and one that does not
  // A uniform split of a small value wraps exactly once, so with uniform splits alone a mean of
  // each party's own share sum happens to come out right. A split with one side holding the
  // whole value wraps only for a negative value: mixed splits put such a mean off by a multiple
  // of 2^32 / N.
  Shares sh;
  for (int i = 0; i < N; ++i) {
    const uint64_t enc = encode(x[i], bw_x);
    const uint64_t a = i % 3 == 0 ? rng() & mask(bw_x) : i % 3 == 1 ? enc : 0;
    sh.of[1].push_back(a);
    sh.of[2].push_back((enc - a) & mask(bw_x));
  }
  Shares out;
  with_math(GetParam().swapped, [&](MathFunctions& m, int role) {
    out.of[role].assign(N, 0);
    m.layer_norm_galder(N, sh.of[role].data(), out.of[role].data(), bw_x, bw_y, s_x, s_y);
  });
  const auto y = open(out, bw_y);
  double mean = 0;
  for (int64_t v : x) mean += real(v, s_x);
  mean /= N;
  double S = 0;
  for (int64_t v : x) S += (real(v, s_x) - mean) * (real(v, s_x) - mean);
  // Tolerance: the mean is within two units, so each centred value within 2 units and the sum of
  // squares within N (2 |d| 2 + 1) units; the inverse root has its own tolerance (6 * 2^E + 1
  // units at scale s_x, E the half exponent of the sum) and moves by half the relative error of
  // the sum; the product and its truncation add two output units.
  const int k = static_cast<int>(std::floor(std::log2(std::ldexp(S, s_x))));
  const double r = 1 / std::sqrt(S);
  double sum_err = 0;
  for (int64_t v : x) sum_err += (4 * std::fabs(real(v, s_x) - mean) + 1) * std::ldexp(1.0, -s_x);
  const double r_err = (6 * std::ldexp(1.0, static_cast<int>(std::floor((s_x + 1 - k) / 2.0))) + 1) * std::ldexp(1.0, -s_x) + r * sum_err / (2 * S);
  for (int i = 0; i < N; ++i) {
    const double d = real(x[i], s_x) - mean;
    const double tol = std::fabs(d) * r_err + r * 2 * std::ldexp(1.0, -s_x) + 2 * std::ldexp(1.0, -s_out);
    EXPECT_NEAR(real(as_signed(y[i], bw_y), s_out), d * r, tol) << "element " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LayerNorm, testing::Values(NormCase{2, false}, NormCase{7, true}, NormCase{64, false}),
                         [](const testing::TestParamInfo<NormCase>& i) { return "n" + std::to_string(i.param.n); });

// Per party: exactly N "layer_norm <own share in hex>" lines; N = 0 prints and sends nothing.
TEST(LayerNorm, PrintsOneLinePerElementAndNothingForAnEmptyVector) {
  const int N = 7;
  Shares x = split(std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 100}, 32, 9);
  const auto r = vesk_test::run_processes([&](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    MathFunctions math(party, &io, &ot);
    std::vector<uint64_t> y(N);
    const uint64_t before = io.get_comm();
    math.layer_norm_galder(0, x.of[party].data(), y.data(), 32, 16, 12, 12);
    if (io.get_comm() != before) return 3;
    math.layer_norm_galder(N, x.of[party].data(), y.data(), 32, 16, 12, 12);
    return 0;
  });
  for (int party : {1, 2}) {
    const auto& p = party == 1 ? r.alice : r.bob;
    ASSERT_TRUE(p.exited(0)) << p.err;
    std::istringstream lines(p.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line))
      if (line.rfind("layer_norm ", 0) == 0) got.push_back(line);
    ASSERT_EQ(got.size(), static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) {
      std::ostringstream want;
      want << "layer_norm " << std::hex << x.of[party][i];
      EXPECT_EQ(got[i], want.str());
    }
  }
}

}  // namespace
