/*
 * Pins the tables behind reciprocal, square root and negative exponential to values worked out in
 * double precision, in plain calls with no shares. The table functions return unsigned fixed-point
 * words, and ldexp moves between such words and real numbers. Two further tests fix how many index
 * bits, and how many iterations, go with a given scale.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "math/math-functions.h"

static_assert(KKOT_LIMIT == 8, "the OT pack offers 1-out-of-2^k lookups for k = 1..8");

namespace {

TEST(Tables, ReciprocalEntriesAtOne) {
  // At x = 1 the intercept is 1 - 2^-(2m+2) and the slope floor(2^(m+3) / (1 + 2^-m)).
  const uint64_t a0[] = {10, 25, 56, 120, 248, 504, 1016, 2040};
  // For m = 1 the slope is floor(16 / 1.5) = 10 and the intercept 16 - 1 = 15, that is 15/16 at
  // scale 4.
  for (int m = 1; m <= 8; ++m) {
    EXPECT_EQ(lookup_A1(0, m), (uint64_t{1} << (2 * m + 2)) - 1) << "m " << m;
    EXPECT_EQ(lookup_A0(0, m), a0[m - 1]) << "m " << m;
  }
}

TEST(Tables, ReciprocalLineStaysWithinItsBound) {
  // The line of every entry is within 2^-(2m+1) of 1/x over its subinterval: the division's
  // tolerances rest on this bound.
  for (int m = 1; m <= 8; ++m) {
    double worst = 0;
    for (uint64_t a = 0; a < (uint64_t{1} << m); ++a) {
      const double xa = 1 + std::ldexp(static_cast<double>(a), -m);
      for (int t = 0; t <= 64; ++t) {
        const double x = xa + std::ldexp(t / 64.0, -m);
        // The intercept has 2m+2 fraction bits and the slope m+3; the slope is stored positive and
        // subtracted because 1/x falls.
        const double line = std::ldexp(static_cast<double>(lookup_A1(a, m)), -(2 * m + 2)) -
                            std::ldexp(static_cast<double>(lookup_A0(a, m)), -(m + 3)) * (x - xa);
        worst = std::fmax(worst, std::fabs(line - 1 / x));
      }
      EXPECT_LT(lookup_A0(a, m), uint64_t{1} << (m + 3));
      EXPECT_LT(lookup_A1(a, m), uint64_t{1} << (2 * m + 2));
    }
    EXPECT_LE(worst, std::ldexp(1.0, -(2 * m + 1))) << "m " << m;
  }
}

TEST(Tables, DivisionLookupBitsFollowTheOutputScale) {
  // Pairs of s_out and expected bits; the count drops from 8 to 4 between 18 and 19, so both sides
  // of that step are listed.
  const int cases[][2] = {{3, 1},  {4, 1},  {12, 5}, {16, 7}, {17, 8}, {18, 8}, {19, 4},
                          {20, 4}, {21, 5}, {24, 5}, {32, 7}, {33, 8}, {36, 8}, {37, 9}};
  for (const auto& c : cases) EXPECT_EQ(div_lookup_bits(c[0]), c[1]) << "s_out " << c[0];
}

TEST(Tables, SquareRootLookupBitsAndIterations) {
  const int cases[][3] = {{12, 6, 1}, {14, 7, 1}, {15, 4, 2}, {16, 4, 2}, {20, 5, 2}, {24, 6, 2}, {28, 7, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(sqrt_lookup_bits(c[0]), c[1]) << "s_y " << c[0];
    EXPECT_EQ(sqrt_iterations(c[0]), c[2]) << "s_y " << c[0];
  }
}

TEST(Tables, SquareRootEntries) {
  for (int m = 1; m <= 7; ++m) {
    EXPECT_EQ(lookup_sqrt(0, m, 0), uint64_t{1} << (m + 2)) << "1/sqrt(1) is exactly 1.0";
    for (int a = 0; a < (1 << m); ++a)
      for (int p = 0; p < 2; ++p) {
        // p = 1 doubles v into [2, 4). With m = 1, a = 1, p = 1, v is 3 and want 8 / sqrt(3) =
        // 4.6, so the entry must be 4.
        const double v = (1 + std::ldexp(a, -m)) * (p + 1);
        const double want = std::ldexp(1 / std::sqrt(v), m + 2);
        EXPECT_LE(static_cast<double>(lookup_sqrt(a, m, p)), want);
        EXPECT_GT(static_cast<double>(lookup_sqrt(a, m, p)), want - 1);
        EXPECT_LT(lookup_sqrt(a, m, p), uint64_t{1} << (m + 3));
      }
  }
}

TEST(Tables, NegativeExponentEntries) {
  // Entry 0 of every digit is exactly 1.0; a digit weight above the input scale shifts left.
  EXPECT_EQ(lookup_neg_exp(0, 12, 12), uint64_t{1} << 12);
  EXPECT_EQ(lookup_neg_exp(0, -20, 30), uint64_t{1} << 30);
  EXPECT_EQ(lookup_neg_exp(1 << 12, 12, 16), static_cast<uint64_t>(std::ldexp(std::exp(-1.0), 16)));
  // Scale -1 gives digit 1 the weight 2, hence exp(-2).
  EXPECT_EQ(lookup_neg_exp(1, -1, 16), static_cast<uint64_t>(std::ldexp(std::exp(-2.0), 16)));
  EXPECT_EQ(lookup_neg_exp(255, -57, 12), 0u) << "huge weights stay finite and give 0";
}

}  // namespace
