#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cleartext/plain_mixed_api.h"

namespace {

using Vec = std::vector<int64_t>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs f as `role` and returns what it printed.
template <typename F>
std::string printed_by(int role, F f) {
  const int saved = party;
  party = role;
  CaptureStdout();
  f();
  party = saved;
  return GetCapturedStdout();
}

int64_t max_error(const Vec& out, const std::vector<double>& ref) {
  int64_t worst = 0;
  for (size_t i = 0; i < out.size(); ++i)
    worst = std::max<int64_t>(worst, std::llabs(static_cast<int64_t>(ref[i]) - out[i]));
  return worst;
}

// The largest error beyond `units` last bits plus `relative` of the reference: 0 when all fit.
double excess_error(const Vec& out, const std::vector<double>& ref, double units, double relative) {
  double worst = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double err = std::fabs(static_cast<double>(static_cast<int64_t>(ref[i])) - out[i]);
    worst = std::max(worst, err - units - relative * std::fabs(ref[i]));
  }
  return worst;
}

int64_t average_error(const Vec& out, const std::vector<double>& ref) {
  int64_t sum = 0;
  for (size_t i = 0; i < out.size(); ++i) sum += std::llabs(static_cast<int64_t>(ref[i]) - out[i]);
  return out.empty() ? 0 : sum / static_cast<int64_t>(out.size());
}

// Denominators in [1, 2) at scale 2^sB, numerators of either sign.
void random_division(int sA, int sB, size_t n, Vec& num, Vec& den, std::mt19937_64& rng) {
  num.resize(n), den.resize(n);
  for (size_t i = 0; i < n; ++i) {
    num[i] = static_cast<int64_t>(rng() % (int64_t{1} << (sA + 3))) - (int64_t{1} << (sA + 2));
    den[i] = (int64_t{1} << sB) + static_cast<int64_t>(rng() % (uint64_t{1} << sB));
  }
  den[0] = int64_t{1} << sB;            // exactly 1
  den[1] = (int64_t{2} << sB) - 1;      // just below 2
}

}  // namespace

TEST(PlainMixedDivision, LookupBitsAndCorrectionFollowTheOutputScale) {
  // sC 12: m = 5, no correction; sC 20: m = 4 and one Newton correction. The denominator scale may
  // go down to m and no further.
  // The reciprocal is good to a few units of 2^-sC, and the quotient's error grows with it by up to
  // the quotient's size. Without the correction, 4 table bits at scale 20 would leave the
  // reciprocal about 2^10 units off.
  struct Case {
    int sC, m;
    const char* what;
  };
  const Case cases[] = {{12, 5, "sC 12"}, {20, 4, "sC 20, corrected"}, {16, 7, "sC 16"}};
  std::mt19937_64 rng(3);
  for (const auto& c : cases) {
    for (int sB : {c.m, c.sC}) {
      Vec num, den, q(2000);
      random_division(c.sC, sB, q.size(), num, den, rng);
      const std::string out = printed_by(1, [&] {
        cleartext_div(num.data(), den.data(), 40, 50, 1 << c.sC, 1 << sB, 1 << c.sC, q.data(), false);
      });
      EXPECT_EQ(out, "") << "ALICE prints nothing";
      std::vector<double> ref(q.size());
      for (size_t i = 0; i < q.size(); ++i)
        ref[i] = (num[i] / std::ldexp(1.0, c.sC)) / (den[i] / std::ldexp(1.0, sB)) * std::ldexp(1.0, c.sC);
      EXPECT_LE(excess_error(q, ref, 2, std::ldexp(8.0, -c.sC)), 0) << c.what << ", sB " << sB;
    }
    Vec num = {1}, den = {1 << (c.m - 1)}, q(1);
    EXPECT_DEATH(cleartext_div(num.data(), den.data(), 1, 1, 1, 1 << (c.m - 1), 1 << c.sC, q.data(), false),
                 "sB >= m")
        << c.what;
  }
}

TEST(PlainMixedDivision, BobReportsTheAverageErrorOfTheStoredValues) {
  std::mt19937_64 rng(4);
  Vec num, den, q(300);
  random_division(12, 12, q.size(), num, den, rng);
  const std::string out =
      printed_by(2, [&] { cleartext_div(num.data(), den.data(), 3, 100, 1 << 12, 1 << 12, 1 << 12, q.data(), false); });
  std::vector<double> ref(q.size());
  for (size_t i = 0; i < q.size(); ++i) ref[i] = (num[i] / 4096.0) / (den[i] / 4096.0) * 4096.0;
  EXPECT_EQ(out, "Div Average Error: " + std::to_string(average_error(q, ref)) + "\n");
  // An empty input reports 0 instead of dividing by zero.
  EXPECT_EQ(printed_by(2, [&] { cleartext_div(nullptr, nullptr, 0, 5, 1, 1 << 12, 1 << 12, nullptr, false); }),
            "Div Average Error: 0\n");
}

TEST(PlainMixedSqrt, LookupBitsAndNewtonStepsFollowTheOutputScale) {
  // sB 12: m = 6 and one step; sB 16: m = 4 and two steps. The input scale may go down to m.
  struct Case {
    int sB, m;
  };
  std::mt19937_64 rng(6);
  for (const auto& c : {Case{12, 6}, Case{16, 4}}) {
    for (int sA : {c.m, 12, 20}) {
      for (bool inverse : {false, true}) {
        const int bw = 32;
        Vec x(1000), y(x.size());
        for (auto& v : x) v = 1 + static_cast<int64_t>(rng() % ((uint64_t{1} << (bw - 1)) - 1));
        x[0] = 1, x[1] = (int64_t{1} << (bw - 1)) - 1, x[2] = int64_t{1} << sA;  // extremes and exactly 1
        if (inverse)  // keep 1/sqrt within the 32-bit output
          for (auto& v : x) v = std::max<int64_t>(v, int64_t{1} << std::max(0, sA - 8));
        printed_by(1, [&] { cleartext_sqrt(x.data(), 1, 1000, 1 << sA, 1 << c.sB, bw, 0, y.data(), inverse); });
        std::vector<double> ref(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
          const double r = std::sqrt(x[i] / std::ldexp(1.0, sA));
          ref[i] = (inverse ? 1.0 / r : r) * std::ldexp(1.0, c.sB);
        }
        // A few last bits plus the Newton steps' relative error: one step from a start value good
        // to about 2^-6 leaves some 4e-4, two steps from about 2^-4 far less.
        EXPECT_LE(excess_error(y, ref, 3, c.sB > 14 ? 1e-4 : 5e-4), 0) << "sB " << c.sB << " sA " << sA << (inverse ? " inverse" : "");
      }
    }
    Vec x = {1}, y(1);
    EXPECT_DEATH(cleartext_sqrt(x.data(), 1, 1, 1 << (c.m - 1), 1 << c.sB, 32, 0, y.data(), false), "sA >= m");
  }
  Vec x = {1}, y(1);
  EXPECT_DEATH(cleartext_sqrt(x.data(), 1, 1, 1 << 3, 1 << 18, 32, 0, y.data(), false), "sA >= m");
  Vec negative = {-1};
  EXPECT_DEATH(cleartext_sqrt(negative.data(), 1, 1, 1 << 12, 1 << 12, 32, 0, y.data(), false), "A\\[i\\] >= 0");
}

TEST(PlainMixedSqrt, ZeroHasRootZeroAndTheLargestInverse) {
  Vec x = {0, 1 << 12}, y(2);
  const std::string out = printed_by(2, [&] { cleartext_sqrt(x.data(), 1, 2, 1 << 12, 1 << 12, 32, 0, y.data(), false); });
  EXPECT_EQ(y, (Vec{0, 1 << 12}));
  EXPECT_EQ(out.rfind("Sqrt Average Error: ", 0), 0u);
  printed_by(1, [&] { cleartext_sqrt(x.data(), 1, 2, 1 << 12, 1 << 12, 32, 0, y.data(), true); });
  EXPECT_EQ(y[0], INT32_MAX);
  EXPECT_NEAR(y[1], 1 << 12, 2);
}

TEST(PlainMixedExp, DigitTablesMultiplyToTheExponential) {
  std::mt19937_64 rng(8);
  for (int bw : {8, 16, 32}) {
    for (int s : {8, 12}) {
      Vec x(500), y(x.size());
      const int64_t range = std::min<int64_t>(int64_t{1} << (bw - 1), int64_t{16} << s);  // down to -16
      for (auto& v : x) v = -static_cast<int64_t>(rng() % static_cast<uint64_t>(range));
      x[0] = 0;
      printed_by(1, [&] { cleartext_Exp_lookup(x.data(), 1, 500, bw, 1 << s, 1 << s, y.data(), 1); });
      EXPECT_EQ(y[0], 1 << s) << "exp(0) is one";
      std::vector<double> ref(x.size());
      for (size_t i = 0; i < x.size(); ++i) ref[i] = std::exp(x[i] / std::ldexp(1.0, s)) * std::ldexp(1.0, s);
      EXPECT_LE(max_error(y, ref), 3) << "bw " << bw << " s " << s;
    }
  }
  // The final divisor shifts the result, not the reference's scale.
  Vec zero = {0, 0}, y(2);
  const std::string out = printed_by(2, [&] { cleartext_Exp_lookup(zero.data(), 1, 2, 16, 1 << 12, 1 << 12, y.data(), 16); });
  EXPECT_EQ(y, (Vec{256, 256}));
  EXPECT_EQ(out, "Exp Average Error: " + std::to_string(4096 - 256) + "\n");
}

TEST(PlainMixedSigmoid, FollowsTheLogisticFunctionAndReportsThreeLines) {
  const int s = 12;
  Vec x, y;
  for (int64_t v = -(int64_t{10} << s); v <= (int64_t{10} << s); v += 37) x.push_back(v);
  x.push_back(0);
  y.resize(x.size());
  const std::string out = printed_by(2, [&] {
    cleartext_Sigmoid(x.data(), 1, static_cast<int32_t>(x.size()), 1 << s, 1 << s, 32, 64, y.data());
  });
  EXPECT_NEAR(y.back(), 1 << (s - 1), 2) << "sigmoid(0) is one half";
  std::vector<double> ref(x.size());
  for (size_t i = 0; i < x.size(); ++i) ref[i] = 1.0 / (std::exp(-x[i] / 4096.0) + 1.0) * 4096.0;
  EXPECT_LE(max_error(y, ref), 3);
  const size_t exp_at = out.find("Exp Average Error: "), div_at = out.find("Div Average Error: "),
               own_at = out.find("Sigmoid Average Error: ");
  ASSERT_NE(own_at, std::string::npos) << out;
  EXPECT_TRUE(exp_at == 0 && div_at > exp_at && own_at > div_at) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);

  // A narrower output keeps the low bwOut bits.
  Vec one = {0}, masked(1);
  printed_by(1, [&] { cleartext_Sigmoid(one.data(), 1, 1, 1 << s, 1 << s, 16, 8, masked.data()); });
  EXPECT_EQ(masked[0], y.back() & 255);
}

TEST(PlainMixedTanH, FollowsTanhWithItsSignAndReportsThreeLines) {
  const int s = 12;
  Vec x, y;
  for (int64_t v = -(int64_t{6} << s); v <= (int64_t{6} << s); v += 29) x.push_back(v);
  y.resize(x.size());
  const std::string out = printed_by(2, [&] {
    cleartext_TanH(x.data(), 1, static_cast<int32_t>(x.size()), int64_t{1} << s, int64_t{1} << s, 32, 0, y.data());
  });
  std::vector<double> ref(x.size());
  for (size_t i = 0; i < x.size(); ++i) ref[i] = std::tanh(x[i] / 4096.0) * 4096.0;
  EXPECT_LE(max_error(y, ref), 4);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] < 0) {
      ASSERT_LE(y[i], 0) << x[i];
    }
  }
  const size_t exp_at = out.find("Exp Average Error: "), div_at = out.find("Div Average Error: "),
               own_at = out.find("TanH Average Error: ");
  ASSERT_NE(own_at, std::string::npos) << out;
  EXPECT_TRUE(exp_at == 0 && div_at > exp_at && own_at > div_at) << out;
  EXPECT_EQ(printed_by(1, [&] {
              cleartext_TanH(x.data(), 1, static_cast<int32_t>(x.size()), 1 << s, 1 << s, 32, 0, y.data());
            }),
            "");
}

TEST(PlainMixedNormalise, RowsGetUnitNormAndZeroRowsStayZero) {
  // a = -20: values at scale 2^20; t = 13: 1/norm at scale 2^12, so A·R ÷ 2^t is A/norm at
  // scale 2^19, good to about one part in 2^12 of R.
  const int a = -20, t = 13;
  Vec A = {3 << 20, 4 << 20, 0,  // norm 5
           0, 0, 0,              // zero row
           -(1 << 20), 1 << 20, 1 << 20};
  Vec B(A.size());
  printed_by(1, [&] { cleartext_NormaliseL2(A.data(), B.data(), 1, 1, 3, 3, a, t, 32, 0); });
  const double unit = std::ldexp(1.0, 19);
  const double expected[9] = {0.6, 0.8, 0, 0, 0, 0, -1 / std::sqrt(3.0), 1 / std::sqrt(3.0), 1 / std::sqrt(3.0)};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(B[i], expected[i] * unit, 2e-3 * unit) << "element " << i;
  EXPECT_EQ((Vec{B[2], B[3], B[4], B[5]}), (Vec{0, 0, 0, 0}));
  // The lookup bits of the inverse root at scale t - 1 = 34 exceed the table limit.
  EXPECT_DEATH(cleartext_NormaliseL2(A.data(), B.data(), 1, 1, 3, 3, -40, 35, 64, 0), "m <= KKOT_LIMIT");
}

TEST(PlainMixedNormalise, IntegerVariantSearchesTheLargestFittingInverse) {
  const int a = -6, t = 6;  // d = 64, target 2^10
  Vec A = {3 << 6, 4 << 6, 1 << 6, 1 << 6, 0, 0};
  Vec B(A.size());
  cleartext_NormaliseL2_lumbra(A.data(), B.data(), 1, 3, 1, 2, a, t);
  for (int row = 0; row < 3; ++row) {
    int64_t g = 0;
    for (int c = 0; c < 2; ++c) {
      const int64_t v = A[row * 2 + c];
      g += ((v * v) >> t) / 64;
    }
    // Binary search over [1, 63): lo stays 1 unless a mid fits the target.
    int64_t lo = 1, hi = 63;
    while (hi > lo + 1) {
      const int64_t mid = (lo + hi) / 2;
      (1024 >= g * mid * mid ? lo : hi) = mid;
    }
    for (int c = 0; c < 2; ++c) EXPECT_EQ(B[row * 2 + c], (A[row * 2 + c] / 64) * lo) << "row " << row;
  }
  EXPECT_EQ(B[4], 0);
}

TEST(PlainMixedApproximationsDeath, PreconditionsStop) {
  Vec num = {1}, den = {int64_t{2} << 12}, q(1);
  EXPECT_DEATH(cleartext_div(num.data(), den.data(), 1, 1, 1, 1 << 12, 1 << 12, q.data(), false),
               "B\\[i\\] < \\(2LL << sB\\)");
  den = {(int64_t{1} << 12) - 1};
  EXPECT_DEATH(cleartext_div(num.data(), den.data(), 1, 1, 1, 1 << 12, 1 << 12, q.data(), false),
               "B\\[i\\] >= \\(1LL << sB\\)");
  den = {int64_t{1} << 12};
  EXPECT_DEATH(cleartext_div(num.data(), den.data(), 1, 1, 1, 1 << 12, 1 << 12, q.data(), true), "!normalise");
  Vec positive = {1}, y(1);
  EXPECT_DEATH(cleartext_Exp_lookup(positive.data(), 1, 1, 16, 1 << 12, 1 << 12, y.data(), 1), "A\\[i\\] <= 0");
  Vec zero = {0};
  EXPECT_DEATH(cleartext_Exp_lookup(zero.data(), 1, 1, 0, 1 << 12, 1 << 12, y.data(), 1), "bw >= 1");
}
