/*
 * Checks the cleartext integer layers on small matrices passed as raw pointers with their
 * dimensions and scales. Expected values are mostly worked out by hand to pin down rounding, the
 * cut to 32 bits and the order of the divisions; the matrix product is also compared with a
 * reference computed here from random input. Output buffers are often reused between calls, so an
 * expectation has to follow its call before the next one overwrites the result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cleartext/plain_mixed_api.h"

namespace {

using Vec = std::vector<int64_t>;
// The smallest positive value that no longer fits a signed 32-bit integer, so cutting it changes
// its sign.
constexpr int64_t kTwo31 = int64_t{1} << 31;

// One call on 1 by 1 matrices: fn receives a and b with the scales sa, sb, sc and the final
// divisor f, and has to produce expected.
struct ElementCase {
  const char* what;
  void (*fn)(int64_t*, int64_t*, int64_t*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
  int64_t a, b;
  int32_t sa, sb, sc, f;
  int64_t expected;
};

// Gives the subtraction the exact function type that ElementCase::fn holds, so both operations can
// share one table.
void mat_sub(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb, int32_t sc, int32_t f) {
  cleartext_MatSub(A, B, C, I, J, sa, sb, sc, f);
}

}  // namespace

TEST(PlainMixedLayers, ElementWiseDivisionTruncatesTowardZeroAndCutsTo32Bits) {
  // An operand is divided by its own scale times sc, and the combined value by f. With 3 and 3
  // over 2·2 the terms are 0 + 0 = 0, where summing first would give 6 ÷ 4 = 1. With 20 and 12
  // over 2 the sum 16 is then halved to 8.
  const ElementCase cases[] = {
      {"-3 ÷ 4 is 0, not -1", cleartext_MatAdd, -3, 0, 2, 2, 2, 2, 0},
      {"each term is divided before the sum", cleartext_MatAdd, 3, 3, 2, 2, 2, 1, 0},
      {"the sum is divided by f last", cleartext_MatAdd, 20, 12, 1, 1, 2, 2, 8},
      {"the subtrahend is negated after its division", mat_sub, 0, 5, 1, 4, 1, 1, -1},
      {"subtraction of a larger value", mat_sub, 7, 9, 1, 1, 1, 1, -2},
      {"2^31 wraps to -2^31", cleartext_MatAdd, kTwo31, 0, 1, 1, 1, 1, -kTwo31},
      {"2^32 + 5 keeps its low 32 bits", cleartext_MatAdd, (int64_t{1} << 32) + 5, 0, 1, 1, 1, 1, 5},
      {"-2^31 - 1 wraps to 2^31 - 1", mat_sub, 0, kTwo31 + 1, 1, 1, 1, 1, kTwo31 - 1},
  };
  for (const auto& c : cases) {
    // The table is const and fn takes pointers to non-const values, so the operands are copied
    // first. The 99 shows up if fn writes no result.
    int64_t a = c.a, b = c.b, out = 99;
    c.fn(&a, &b, &out, 1, 1, c.sa, c.sb, c.sc, c.f);
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST(PlainMixedLayers, BroadcastFormsReuseTheFirstElement) {
  Vec A = {40, 8, 12}, B = {4, -8, 16}, C(3);
  cleartext_MatAddBroadCastA(A.data(), B.data(), C.data(), 1, 3, 1, 1, 1, 1);
  EXPECT_EQ(C, (Vec{44, 32, 56}));
  cleartext_MatAddBroadCastB(A.data(), B.data(), C.data(), 3, 1, 1, 1, 1, 1);
  EXPECT_EQ(C, (Vec{44, 12, 16}));
  cleartext_MatSubBroadCastA(A.data(), B.data(), C.data(), 1, 3, 1, 1, 1, 1);
  EXPECT_EQ(C, (Vec{36, 48, 24}));
  // The reused element is scaled as well: B[0] = 4 divided by 2 gives 2, which is taken from 40, 8
  // and 12.
  cleartext_MatSubBroadCastB(A.data(), B.data(), C.data(), 1, 3, 1, 2, 1, 1);
  EXPECT_EQ(C, (Vec{38, 6, 10}));
}

TEST(PlainMixedLayers, ProductsDivideByTheProductOfTheirDivisors) {
  Vec A = {3, -5, 7}, B = {10, 10, -10}, C(3);
  cleartext_ScalarMul(A.data(), B.data(), C.data(), 1, 3, 2, 2, 2);  // 3·b ÷ 8
  EXPECT_EQ(C, (Vec{3, 3, -3}));
  cleartext_MulCir(A.data(), B.data(), C.data(), 1, 3, 1, 4, 1);  // a·b ÷ 4
  EXPECT_EQ(C, (Vec{7, -12, -17}));
  // 2^20 · 2^20 = 2^40 needs the 64-bit product; halved it is 2^39, whose low 32 bits are zero.
  Vec big = {int64_t{1} << 20}, out(1);
  cleartext_MulCir(big.data(), big.data(), out.data(), 1, 1, 1, 1, 2);  // 2^39 ÷ 2 cut to 32 bits: 0
  EXPECT_EQ(out[0], 0);
}

TEST(PlainMixedLayers, ChannelOperandAddsOrSubtractsPerChannel) {
  // N=1, H=1, W=2, C=2; B holds one value per channel.
  Vec A = {10, 20, 30, 40}, B = {1, -2}, X(4);
  cleartext_AddOrSubCir4D(A.data(), B.data(), X.data(), 1, 1, 2, 2, 1, 1, 1, true, 1);
  EXPECT_EQ(X, (Vec{11, 18, 31, 38}));
  // A is divided by 2 before the channel value is subtracted: 20 ÷ 2 - (-2) = 12 in the second
  // channel.
  cleartext_AddOrSubCir4D(A.data(), B.data(), X.data(), 1, 1, 2, 2, 2, 1, 1, false, 1);
  EXPECT_EQ(X, (Vec{4, 12, 14, 22}));
}

TEST(PlainMixedLayers, Relu6ClipsAndKeepsSixtyFourBits) {
  // A bound of 2^40 would not survive a cut to 32 bits, so these results prove that the full width
  // is kept.
  const int64_t six = int64_t{1} << 40;
  Vec A = {-7, 5, six, six + 1, 9}, B(5);
  cleartext_Relu6(A.data(), B.data(), 1, 1, 5, 1, six, 1);
  EXPECT_EQ(B, (Vec{0, 5, six, six, 9}));
  // The last argument divides toward zero: 5 ÷ 2 = 2 and 9 ÷ 2 = 4.
  cleartext_Relu6(A.data(), B.data(), 1, 5, 1, 1, six, 2);
  EXPECT_EQ(B, (Vec{0, 2, six / 2, six / 2, 4}));
}

TEST(PlainMixedLayers, BatchNormShiftsBySignedCounts) {
  // Columns: M = {3, -1}, Bias = {8, 8}.
  Vec A = {5, -5}, M = {3, -1}, Bias = {8, 8}, B(2);
  // The result is (A + Bias)·M by column: (5 + 8)·3 = 39 and (-5 + 8)·-1 = -3. A positive count
  // divides by that power of two, a negative one multiplies.
  cleartext_BNorm(A.data(), M.data(), Bias.data(), B.data(), 1, 2, 0, 0, 0);  // A unshifted
  EXPECT_EQ(B, (Vec{39, -3}));
  cleartext_BNorm(A.data(), M.data(), Bias.data(), B.data(), 1, 2, -2, 0, 0);  // A·4 first
  EXPECT_EQ(B, (Vec{84, 12}));
  cleartext_BNorm(A.data(), M.data(), Bias.data(), B.data(), 1, 2, 1, 2, 1);  // (5÷2 + 8÷4)·3 ÷ 2
  EXPECT_EQ(B, (Vec{6, 0}));                                                // (-2 + 2)·-1 = 0
  // The column above cannot tell truncation from rounding down, since (-3 + 2)·-1 = 1 also halves
  // to 0. A lone negative value does.
  Vec neg = {-3}, one = {1}, zero = {0}, out(1);
  cleartext_BNorm(neg.data(), one.data(), zero.data(), out.data(), 1, 1, 0, 0, 1);  // -3 ÷ 2 = -1, not -2
  EXPECT_EQ(out[0], -1);
}

namespace {

// Dot products in plain 64 bits, then the level shift and the division or left shift.
Vec reference_matmul(const Vec& A, const Vec& B, int I, int J, int K, int T) {
  // L is the base-2 logarithm of J rounded up: 0 for J = 1, 2 for J = 3, 3 for both 5 and 8.
  int L = 0;
  while ((int64_t{1} << L) < J) ++L;
  Vec C(static_cast<size_t>(I) * K);
  for (int i = 0; i < I; ++i)
    for (int k = 0; k < K; ++k) {
      int64_t t = 0;
      for (int j = 0; j < J; ++j) t += A[i * J + j] * B[j * K + k];
      // This shift rounds down while the division after it truncates, so the two steps must not be
      // merged. For t = -5, L = 2 and T = 3 they give -2 and then -1, whereas -5 ÷ 8 at once is 0.
      t >>= L;
      // The left shift is written as a multiplication because t may be negative.
      const int64_t v = T >= L ? t / (int64_t{1} << (T - L)) : t * (int64_t{1} << (L - T));
      C[i * K + k] = static_cast<int32_t>(v);
    }
  return C;
}

}  // namespace

TEST(PlainMixedLayers, MatMulShiftsByTheLevelsOfTheSumThenScales) {
  struct Case {
    const char* what;
    int I, J, K, sa, sb, e, f;
  };
  const Case cases[] = {
      {"J = 1: no level shift", 3, 1, 4, 2, 4, 1, 1},
      {"J = 3: two levels", 2, 3, 2, 1, 2, 3, 2},
      {"T below L: shifted left", 2, 5, 3, 1, 1, 0, 1},
      {"J a power of two", 4, 8, 3, 4, 2, 2, 1},
      {"T equal to L: only the level shift", 3, 16, 2, 2, 2, 2, 1},
  };
  std::mt19937_64 rng(5);
  for (const auto& c : cases) {
    Vec A(c.I * c.J), B(c.J * c.K), C(c.I * c.K, 77);
    for (auto& v : A) v = static_cast<int64_t>(rng() % 2001) - 1000;
    for (auto& v : B) v = static_cast<int64_t>(rng() % 201) - 100;
    // These loops give exact logarithms because the scales in the table are powers of two.
    int log_sa = 0, log_sb = 0, log_f = 0;
    while ((1 << log_sa) < c.sa) ++log_sa;
    while ((1 << log_sb) < c.sb) ++log_sb;
    while ((1 << log_f) < c.f) ++log_f;
    cleartext_MatMul(A.data(), B.data(), C.data(), nullptr, c.I, c.J, c.K, c.sa, c.sb, c.e, 0, c.f);
    EXPECT_EQ(C, reference_matmul(A, B, c.I, c.J, c.K, c.e + log_sa + log_sb + log_f)) << c.what;
  }
  // One exact value: J = 3, T = 2 = L: (1·1 + 2·1 + 5·1) >> 2 = 2.
  Vec A = {1, 2, 5}, B = {1, 1, 1}, C(1);
  cleartext_MatMul(A.data(), B.data(), C.data(), nullptr, 1, 3, 1, 1, 1, 2, 0, 1);
  EXPECT_EQ(C[0], 2);
}

TEST(PlainMixedLayers, AdjustScaleDividesTowardZero) {
  Vec A = {-5, 5, -8, 3};
  // The matrix is changed in place. -5 ÷ 4 gives -1 here, where an arithmetic right shift by 2
  // would give -2.
  cleartext_AdjustScaleShr(A.data(), 2, 2, 4);
  EXPECT_EQ(A, (Vec{-1, 1, -2, 0}));
}

TEST(PlainMixedLayers, MaxPoolComparesByTheWrappedDifference) {
  Vec A = {3, 9, -2, 9,                 // ties: the value is the same either way
           -5, -9, -1, -7,              // all negative
           INT64_MAX, -1, 0, 0,         // INT64_MAX - (-1) wraps negative: -1 wins, then 0
           4, 4, 4, 4};
  Vec B(4);
  // A row of A is one window and yields one element of B. The all-negative row shows that the
  // search does not start from 0.
  cleartext_MaxPool2D(A.data(), 4, 4, B.data());
  EXPECT_EQ(B, (Vec{9, -1, 0, 4}));
}

TEST(PlainMixedLayers, ArgMaxReportsTheFirstLargestElement) {
  int32_t out = -1;
  Vec A = {1, 7, 3, 7, 7, 2};
  // The index counts through the whole 2 by 3 matrix in row order, not within a row.
  cleartext_ArgMax(A.data(), 2, 3, &out);
  EXPECT_EQ(out, 1);
  Vec neg = {-9, -3, -3};
  cleartext_ArgMax(neg.data(), 3, 1, &out);
  EXPECT_EQ(out, 1);
  Vec first = {5, 1};
  cleartext_ArgMax(first.data(), 1, 2, &out);
  EXPECT_EQ(out, 0);
  // The previous call left 0 in out, so it is set to -1 again to prove that the empty case writes
  // 0.
  out = -1;
  cleartext_ArgMax(nullptr, 0, 4, &out);  // an empty matrix is never read
  EXPECT_EQ(out, 0);
}

TEST(PlainMixedLayersDeath, MatMulWithoutColumnsStops) {
  // The buffers hold one element although J is 0, so the pointers passed are valid and the stop
  // comes from the check on J.
  Vec A(1), B(1), C(1);
  EXPECT_DEATH(cleartext_MatMul(A.data(), B.data(), C.data(), nullptr, 1, 0, 1, 1, 1, 0, 0, 1), "J >= 1");
}
