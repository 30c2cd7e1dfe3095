// e^x and 2^x on shares against double: the edges of the range reduction and of the special
// values, then random arguments over the finite range, in single precision and bfloat16.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fp_accuracy.h"
#include "fp_math_session.h"

using vesk_test::Entry;
using vesk_test::FpOpSession;
using vesk_test::ordinal_of;
using vesk_test::random_grid;
using vesk_test::ulp_errors;
using vesk_test::with_fp_math;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Edge {
  float x;
  float want;  // exact result rounded to the width; NaN: only the biased exponent is checked
  int biased_exp;
  const char* why;
};

void check_edges(FpOpSession& f, FPMath& math, bool base2, int mb, const std::vector<Edge>& edges) {
  std::vector<float> x;
  for (const Edge& e : edges) x.push_back(e.x);
  const FPArray X = f.native_in(Entry::Shared, x, mb, 8);
  const FPArray R = base2 ? math.exp2(X) : math.exp(X);
  EXPECT_EQ(R.m_bits, mb);
  EXPECT_EQ(R.party, f.party());
  const auto got = f.reveal_float(R);
  const auto words = f.reveal(R);
  for (size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    const char* fn = base2 ? "exp2(" : "exp(";
    if (!std::isnan(e.want)) {
      EXPECT_EQ(got[i], vesk_test::on_grid(e.want, mb)) << fn << e.x << ") m " << mb << ": " << e.why;
    }
    if (e.biased_exp >= 0) {
      EXPECT_EQ(words[i].e, static_cast<uint64_t>(e.biased_exp)) << fn << e.x << ") m " << mb << ": " << e.why;
    }
  }
}

}  // namespace

TEST(Exponentials, EdgesOfTheReductionAndTheSpecialValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  with_fp_math([&](FpOpSession& f, FPMath& math) {
    for (int mb : {23, 7}) {
      std::vector<Edge> e = {
          {0.0f, 1.0f, 127, "zero gives exactly one"},
          {-0.0f, 1.0f, 127, "so does a negative zero"},
          {std::ldexp(1.0f, -25), 1.0f, -1, "below 2^-24 the result is one"},
          {-std::ldexp(1.0f, -25), 1.0f, -1, "on both sides"},
          {kInf, kInf, 255, "+infinity"},
          {-kInf, 0.0f, 0, "-infinity gives zero"},
          {0.5f, nan, 127, "0.5 stays unreduced"},
      };
      if (mb == 23) {
        e.push_back({88.72283172607422f, kInf, 255, "ln 2^128 rounded down overflows"});
        e.push_back({88.72282409667969f, nan, 254, "the float below it is finite"});
        e.push_back({-87.33654022216797f, nan, 1, "the smallest argument with a normal result"});
        e.push_back({-87.33655f, 0.0f, 0, "below it the result is zero"});
        e.push_back({0.693147182464599609375f, 2.0f, 128, "the float nearest ln 2 is reduced with k = 1"});
      }
      check_edges(f, math, false, mb, e);
      check_edges(f, math, true, mb,
                  {
                      {0.0f, 1.0f, 127, "2^0"},
                      {-126.0f, std::ldexp(1.0f, -126), 1, "the smallest normal power"},
                      {-126.5f, 0.0f, 0, "below -126 the result is zero"},
                      {127.5f, nan, 254, "finite below 128"},
                      {128.0f, kInf, 255, "2^128 overflows"},
                      {-0.25f, std::exp2(-0.25f), 126, "K = -1, F = 0.75"},
                      {-3.0f, 0.125f, 124, "an integral negative needs no fraction adjustment"},
                      {std::ldexp(1.0f, -25), 1.0f, 127, "below 2^-24 the result is one"},
                      {kInf, kInf, 255, "+infinity"},
                      {-kInf, 0.0f, 0, "-infinity"},
                      {10.0f, 1024.0f, 137, "an integral positive"},
                  });
    }
    // The mantissa of 2^-126: the hidden one alone.
    const auto w = f.reveal(math.exp2(f.native_in(Entry::Shared, std::vector<float>{-126.0f}, 23, 8)));
    EXPECT_EQ(w[0].m, 1ULL << 23);
  });
}

// The accuracy target: 2 ulp of the correctly rounded result at single precision, 1 bfloat16 ulp
// of the bfloat16 rounding, wherever the result is a normal number.
TEST(Exponentials, RandomArgumentsAreWithinTheTarget) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : {23, 7}) {
      const int bound = mb == 23 ? 2 : 1;
      // exp: the finite range, then small arguments down to below 2^-24.
      std::vector<float> x = random_grid(300, -30, -1, mb, false, 41 + mb);
      for (float v : random_grid(500, -1, 7, mb, false, 43 + mb))
        if (v < 88.5f && v > -87.3f) x.push_back(v);
      const auto got = f.reveal(math.exp(f.native_in(Entry::Shared, x, mb, 8)));
      EXPECT_LE(ulp_errors("exp m" + std::to_string(mb), x, got, mb, [](double v) { return std::exp(v); }).worst, bound);
      // exp2 over its finite range.
      std::vector<float> y = random_grid(300, -30, -1, mb, false, 47 + mb);
      for (float v : random_grid(500, -1, 7, mb, false, 53 + mb))
        if (v < 128.0f && v >= -126.0f) y.push_back(v);
      const auto got2 = f.reveal(math.exp2(f.native_in(Entry::Shared, y, mb, 8)));
      EXPECT_LE(ulp_errors("exp2 m" + std::to_string(mb), y, got2, mb, [](double v) { return std::exp2(v); }).worst,
                bound);
    }
  }, vesk_test::seconds(300));
}
