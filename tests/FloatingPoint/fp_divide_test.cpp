/*
 * Checks FPOp's division and square root, which must round to nearest, against IEEE float
 * arithmetic in single precision and against integer models in other formats. model_div and
 * model_sqrt compute the expected word from plaintext fields, using exact_quotient and isqrt for
 * the mantissas. The tests enter operands as shares, run div or sqrt, reveal the result and
 * compare it with the model or the native value. Further tests cover the seed tables, division of
 * several numerators by one divisor, the cheaper truncated quotient, and the stop on formats that
 * are too wide.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fp_values.h"

using vesk_test::bits_float;
using vesk_test::Entry;
using vesk_test::float_bits;
using vesk_test::FpOpSession;
using vesk_test::make_float;
using vesk_test::with_fp_op;

namespace {

// Numerator mantissa nm / divisor mantissa dm (K = mb + 1 bits each) by the layer's rule: the
// numerator doubled below the divisor, the quotient rounded to nearest even. Returns the mantissa and
// whether it was doubled.
std::pair<uint64_t, bool> exact_quotient(uint64_t nm, uint64_t dm, int mb) {
  // Both mantissas lie in [2^mb, 2^(mb+1)). Doubling a numerator below the divisor brings the
  // ratio into [1, 2), so q has exactly mb + 1 bits. Rounding up cannot carry to 2^(mb+1), so no
  // renormalisation follows.
  const bool doubled = nm < dm;
  const unsigned __int128 num = static_cast<unsigned __int128>(doubled ? 2 * nm : nm) << mb;
  uint64_t q = static_cast<uint64_t>(num / dm);
  const uint64_t rem = static_cast<uint64_t>(num % dm);
  // Comparing 2 * rem with dm tests the discarded fraction against one half in integers; an exact
  // half rounds up only when q is odd.
  if (2 * rem > dm || (2 * rem == dm && (q & 1))) ++q;
  return {q, doubled};
}

// The divisor must be nonzero, since its zero flag is not examined. A zero numerator gives a zero
// that still carries the XOR of the signs.
FPWord model_div(const FPWord& x, const FPWord& y, int mb, int eb) {
  if (x.z) return {0, 0, static_cast<uint8_t>(x.s ^ y.s), 1};
  auto [q, doubled] = exact_quotient(x.m, y.m, mb);
  // Subtracting the exponents cancels the bias, so it is added back, and a doubled numerator costs
  // one. The result may be negative; the mask below wraps it to eb + 2 bits before the bounds
  // check.
  const int64_t e = static_cast<int64_t>(x.e) - static_cast<int64_t>(y.e) + ((1 << (eb - 1)) - 1) - doubled;
  return vesk_test::model::check_bounds({q, static_cast<uint64_t>(e) & vesk_test::mask_of(eb + 2),
                                         static_cast<uint8_t>(x.s ^ y.s), 0},
                                        mb, eb);
}

uint64_t isqrt(unsigned __int128 v) {
  // The floating-point root is only an estimate. The two loops correct it to the floor, the
  // largest r with r * r <= v.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(v)));
  while (static_cast<unsigned __int128>(r) * r > v) --r;
  while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= v) ++r;
  return r;
}

// The sign of x is ignored, so the model returns the root of the magnitude with sign 0.
FPWord model_sqrt(const FPWord& x, int mb, int eb) {
  if (x.z) return {0, 0, 0, 1};
  const int bias = (1 << (eb - 1)) - 1;
  const int64_t u = static_cast<int64_t>(x.e) - bias;
  const bool odd = u & 1;
  // sqrt(mx 2^mb) with mx = m 2^odd, rounded to nearest (no ties: 2r^2 + 2r + 1 is odd).
  const unsigned __int128 v = static_cast<unsigned __int128>(x.m << odd) << mb;
  uint64_t r = isqrt(v);
  // Rounds up when (r + 1/2)^2 < v, scaled by four to stay in integers. For v = 7, r = 2 the test
  // is 25 < 28 and r becomes 3; for v = 6 it is 25 < 24 and r stays 2.
  if (4 * static_cast<unsigned __int128>(r) * r + 4 * r + 1 < 4 * v) ++r;
  // Taking odd off first makes the division exact for negative exponents too: u = -1 gives (-1 -
  // 1) / 2 = -1, where -1 / 2 alone would truncate to 0.
  const int64_t E = (u - odd) / 2 + bias;
  return {r, static_cast<uint64_t>(E), 0, 0};
}

// Both exponent bounds are biased and inclusive; they must stay within 1 to 254 for the values to
// be normal.
std::vector<float> random_normals(int n, uint64_t seed, int e_lo, int e_hi) {
  std::mt19937_64 rng(seed);
  std::vector<float> v(n);
  for (auto& f : v) f = make_float(rng() & 1, e_lo + static_cast<int>(rng() % (e_hi - e_lo + 1)), rng());
  return v;
}

}  // namespace

// The expected entries fit a truncated curve. For b index bits the reciprocal table is 2^(b+1) /
// (1 + i / 2^b). The inverse-root table spends its lower half on radicands in [1, 2) and its upper
// half on [2, 4): with 3 bits, entry 4 is 16 / sqrt(2), truncated to 11.
TEST(FPOpDivide, SeedTables) {
  const auto r7 = reciprocal_seed_table(7);
  EXPECT_EQ(r7.size(), 128u);
  EXPECT_EQ(r7[0], 256u);
  EXPECT_EQ(r7[1], 254u);
  EXPECT_EQ(r7[2], 252u);
  EXPECT_EQ(r7[127], 128u);
  const auto r5 = reciprocal_seed_table(5), r4 = reciprocal_seed_table(4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r5[i], 64u - 2 * i);
    EXPECT_EQ(r4[i], 32u - 2 * i);
  }
  EXPECT_EQ(r5[31], 32u);
  EXPECT_EQ(r4[15], 16u);
  const auto s7 = inverse_root_seed_table(7);
  const std::vector<std::pair<int, uint64_t>> s7_cases = {{0, 256}, {1, 254}, {2, 252}, {63, 181}, {64, 181}, {127, 128}};
  for (auto [i, v] : s7_cases) EXPECT_EQ(s7[i], v) << i;
  const auto s3 = inverse_root_seed_table(3);
  EXPECT_EQ(s3, (std::vector<uint64_t>{16, 14, 13, 12, 11, 10, 9, 8}));
}

TEST(FPOpDivide, SinglePrecisionMatchesIeee) {
  const int n = 10000;
  // With biased exponents 97 to 157, quotient exponents stay between 66 and 187, so results are
  // normal and overflow or underflow plays no part.
  const std::vector<float> x = random_normals(n, 5, 97, 157), y = random_normals(n, 6, 97, 157);
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, x, 23, 8), Y = f.native_in(Entry::Bob, y, 23, 8);
    const std::vector<float> q = f.reveal_float(f.fp.div(X, Y));
    const std::vector<float> r = f.reveal_float(f.fp.sqrt(X));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(float_bits(q[i]), float_bits(x[i] / y[i])) << x[i] << " / " << y[i];
      ASSERT_EQ(float_bits(r[i]), float_bits(std::sqrt(std::fabs(x[i])))) << "sqrt " << x[i];
    }
  });
}

TEST(FPOpDivide, AllBfloat16MantissasAgainstExactRounding) {
  // Every pair of 8-bit mantissas, and every radicand mantissa with both exponent parities.
  std::vector<FPWord> nx, dy, rad;
  for (uint64_t a = 128; a < 256; ++a)
    for (uint64_t b = 128; b < 256; ++b) nx.push_back({a, 127, uint8_t(a & 1), 0}), dy.push_back({b, 120, uint8_t(b >> 6 & 1), 0});
  // Exponent 126 is an odd power of two and 127 an even one. The second radicand also has its sign
  // set, which the root must drop.
  for (uint64_t a = 128; a < 256; ++a) rad.push_back({a, 126, 0, 0}), rad.push_back({a, 127, 1, 0});
  with_fp_op([&](FpOpSession& f) {
    const auto q = f.reveal(f.fp.div(f.words_in(Entry::Shared, nx, 7, 8), f.words_in(Entry::Shared, dy, 7, 8)));
    for (size_t i = 0; i < nx.size(); ++i) ASSERT_EQ(q[i], model_div(nx[i], dy[i], 7, 8)) << nx[i] << " / " << dy[i];
    const auto r = f.reveal(f.fp.sqrt(f.words_in(Entry::Shared, rad, 7, 8)));
    for (size_t i = 0; i < rad.size(); ++i) ASSERT_EQ(r[i], model_sqrt(rad[i], 7, 8)) << "sqrt " << rad[i];
  });
}

TEST(FPOpDivide, OtherFormatsAgainstTheModel) {
  std::mt19937_64 rng(9);
  for (const auto& format : {std::pair{10, 5}, std::pair{10, 8}, std::pair{27, 8}}) {
    const int mb = format.first, eb = format.second;  // named, not bound: the lambdas below capture them
    const int bias = (1 << (eb - 1)) - 1;
    std::vector<FPWord> x, y;
    for (int i = 0; i < 300; ++i) {
      const uint64_t top = 1ULL << mb;
      // Setting the top bit makes the mantissa normalised, as the model's ranges assume. Exponents
      // within 3 of the bias keep the quotient in range even for 5 exponent bits.
      x.push_back({top | (rng() & (top - 1)), static_cast<uint64_t>(bias - 3 + rng() % 7), uint8_t(rng() & 1), 0});
      y.push_back({top | (rng() & (top - 1)), static_cast<uint64_t>(bias - 3 + rng() % 7), uint8_t(rng() & 1), 0});
    }
    with_fp_op([&](FpOpSession& f) {
      const FPArray X = f.words_in(Entry::Shared, x, mb, eb), Y = f.words_in(Entry::Shared, y, mb, eb);
      const auto q = f.reveal(f.fp.div(X, Y));
      for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(q[i], model_div(x[i], y[i], mb, eb)) << mb << "," << eb << ": " << i;
      // sqrt accepts at most 24 mantissa bits, so (27, 8) exercises division only.
      if (mb <= 24) {
        const auto r = f.reveal(f.fp.sqrt(X));
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(r[i], model_sqrt(x[i], mb, eb)) << mb << "," << eb << ": " << i;
      }
    });
  }
}

TEST(FPOpDivide, EdgeCases) {
  const std::vector<float> x = {1.0f, 1.5f, 3.0f, -6.0f, 6.0f, -6.0f, 0.0f, -0.0f};
  const std::vector<float> y = {3.0f, 1.75f, 3.5f, 2.0f, -2.0f, -2.0f, 5.0f, 5.0f};
  const std::vector<float> r = {4.0f, 2.0f, -4.0f, 0.0f, 0.25f, 8.0f, 1024.0f, 2048.0f, 1.0f, 3.0f};
  with_fp_op([&](FpOpSession& f) {
    const FPArray Q = f.fp.div(f.native_in(Entry::Shared, x, 23, 8), f.native_in(Entry::Shared, y, 23, 8));
    const auto w = f.reveal(Q);
    const auto q = f.fp.output(PUBLIC, Q).get_native_type<float>();
    // 1 / 3 has mantissas 2^23 and 1.5 * 2^23, so the numerator is doubled: 2^24 / 1.5 =
    // 11184810.67 rounds to 11184811, and the exponent is 127 - 128 + 127 - 1 = 125.
    EXPECT_EQ(w[0], (FPWord{11184811, 125, 0, 0}));
    // Operands one binade apart, one quotient: both numerators are doubled below their divisors.
    EXPECT_EQ(w[1], w[2]);
    EXPECT_EQ(w[1].e, 126u);
    EXPECT_FLOAT_EQ(q[1], 1.5f / 1.75f);
    EXPECT_EQ(q[3], -3.0f);
    EXPECT_EQ(q[4], -3.0f);
    EXPECT_EQ(q[5], 3.0f);
    EXPECT_EQ(w[6], (FPWord{0, 0, 0, 1}));
    EXPECT_EQ(w[7], (FPWord{0, 0, 1, 1}));

    const FPArray R = f.fp.sqrt(f.native_in(Entry::Shared, r, 23, 8));
    const auto rw = f.reveal(R);
    const auto rf = f.fp.output(PUBLIC, R).get_native_type<float>();
    EXPECT_EQ(rf[0], 2.0f);
    EXPECT_EQ(rf[1], std::sqrt(2.0f));
    EXPECT_EQ(rw[2], (FPWord{1u << 23, 128, 0, 0})) << "the root of the magnitude, sign 0";
    EXPECT_EQ(rw[3], (FPWord{0, 0, 0, 1}));
    // 2^(2k) gives E = k + 127; 2^(2k+1) the same E with the doubled radicand (sqrt 2).
    const std::vector<std::pair<int, int>> powers = {{4, -1}, {5, 1}, {6, 5}, {7, 5}};
    for (auto [i, k] : powers) EXPECT_EQ(rw[i].e, static_cast<uint64_t>(127 + k)) << r[i];
    EXPECT_EQ(rw[4].m, 1u << 23);
    EXPECT_EQ(rw[5].m, rw[1].m);
    EXPECT_EQ(rw[7].m, rw[1].m);
    EXPECT_EQ(rf[9], std::sqrt(3.0f));
  });
}

TEST(FPOpDivide, SeveralNumeratorsEqualSingleDivisionsAndCheapIsAtMostOneUnitLow) {
  const int n = 500;
  const std::vector<float> a = random_normals(n, 11, 110, 140), b = random_normals(n, 12, 110, 140),
                           c = random_normals(n, 13, 110, 140), d = random_normals(n, 14, 110, 140);
  with_fp_op([&](FpOpSession& f) {
    const FPArray A = f.native_in(Entry::Shared, a, 23, 8), B = f.native_in(Entry::Shared, b, 23, 8),
                  C = f.native_in(Entry::Shared, c, 23, 8), D = f.native_in(Entry::Shared, d, 23, 8);
    const std::vector<FPArray> Q = f.fp.div({A, B, C}, D);
    ASSERT_EQ(Q.size(), 3u);
    const std::vector<FPArray> one = {f.fp.div(A, D), f.fp.div(B, D), f.fp.div(C, D)};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f.reveal(Q[k]), f.reveal(one[k])) << k;
    const auto exact = f.reveal(one[0]);
    const auto cheap = f.reveal(f.fp.div(A, D, true, true));
    int low = 0;
    for (int i = 0; i < n; ++i) {
      // Exponents must agree exactly because the doubling decides them, and rounding the mantissa
      // never carries into them.
      ASSERT_EQ(cheap[i].e, exact[i].e);
      ASSERT_TRUE(cheap[i].m == exact[i].m || cheap[i].m + 1 == exact[i].m) << i;
      low += cheap[i].m != exact[i].m;
    }
    // Without this check the loop would also pass if the cheap form returned the exactly rounded
    // quotient throughout.
    EXPECT_GT(low, 0) << "truncation shows somewhere";
  });
}

TEST(FPOpDivideDeathTest, FormatsBeyondTheProductWidthsStop) {
  // The fraction widths 28 and 25 are one past the limits of 27 for division and 24 for the root.
  const FixArray dm(ALICE, 1, false, 29, 28), m(ALICE, 1, false, 26, 25);
  const BoolArray odd(ALICE, 1);
  // The pattern is a regular expression, so the parentheses are escaped. The null first argument
  // means the width check has to fire before that pointer is used.
  EXPECT_DEATH(quotient_mantissa(nullptr, {dm}, dm, false), "widest supported format \\(27, 8\\)");
  EXPECT_DEATH(sqrt_mantissa(nullptr, odd, m), "widest supported format \\(24, 8\\)");
  const FPArray x(ALICE, 1, 28, 8), r(ALICE, 1, 25, 8);
  EXPECT_DEATH(FPOp(ALICE, nullptr, nullptr).div(x, x), "FPOp::div: m_bits 28 exceeds");
  EXPECT_DEATH(FPOp(ALICE, nullptr, nullptr).sqrt(r), "FPOp::sqrt: m_bits 25 exceeds");
}
