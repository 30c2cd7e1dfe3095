/*
 * Checks FPOp's comparisons, max, min and if_else on shared floats against the plain C++
 * operators. A test first builds plaintext vectors from literals or fixed-seed generators; the
 * lambda given to with_fp_op then enters them through native_in (floats) or words_in (mantissa,
 * exponent, sign and zero flag), runs the operations and reveals the results for checking. The
 * Entry argument varies between Shared, Alice and Bob across the tests. No comparison input is a
 * NaN, so x >= y can be tested as the complement of x < y.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fp_values.h"

using vesk_test::Entry;
using vesk_test::float_bits;
using vesk_test::FpOpSession;
using vesk_test::make_float;
using vesk_test::with_fp_op;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kMinNormal = std::numeric_limits<float>::min();

// Pairs that exercise each branch: random magnitudes and signs, equal values, equal magnitudes of
// opposite signs, neighbours one unit apart, and signed zeros against everything.
void comparison_pairs(std::vector<float>& x, std::vector<float>& y, int n) {
  std::mt19937 rng(21);
  // The biased exponent lands in 1 to 254, so a draw is a normal number. Zeros have to be added on
  // purpose below.
  auto rnd = [&] { return make_float(rng() & 1, 1 + rng() % 254, rng()); };
  for (int i = 0; i < n; ++i) {
    const float a = rnd();
    float b;
    switch (i % 6) {
      case 0: b = rnd(); break;
      case 1: b = a; break;
      case 2: b = -a; break;
      case 3: b = std::nextafter(a, (rng() & 1) ? kInf : -kInf); break;
      case 4: b = (rng() & 1) ? 0.0f : -0.0f; break;
      // b gets a fresh sign and mantissa but an exponent within one of a's, so neither field alone
      // settles the order. The clamp matters at the ends: exponent 254 plus a step of 1 would be
      // 255, the code for infinity or NaN, and is held at 254.
      default: b = make_float(rng() & 1, std::max(1, std::min(254, int((float_bits(a) >> 23) & 0xFF) + int(rng() % 3) - 1)), rng());
    }
    // Zeros on either side.
    x.push_back(i % 12 == 4 ? b : a);
    // Case 4 occurs at i % 12 equal to 4 and 10. The swap at 4 puts the zero in x, while at 10 it
    // stays in y; both pushes must test the same condition or the pair falls apart.
    y.push_back(i % 12 == 4 ? a : b);
  }
  // Adds 6 x 6 = 36 pairs after the n random ones, so callers must take the length from x.size():
  // n = 3000 gives 3036.
  for (float a : {0.0f, -0.0f, kMinNormal, -kMinNormal, 1.0f, -1.0f})
    for (float b : {0.0f, -0.0f, kMinNormal, -kMinNormal, 1.0f, -1.0f}) x.push_back(a), y.push_back(b);
}

}  // namespace

TEST(FPOpCompare, RandomPairsOrderAsIeeeFloats) {
  std::vector<float> x, y;
  comparison_pairs(x, y, 3000);
  const size_t n = x.size();
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, x, 23, 8), Y = f.native_in(Entry::Alice, y, 23, 8);
    const auto lt = f.reveal(f.fp.LT(X, Y)), gt = f.reveal(f.fp.GT(X, Y));
    const auto le = f.reveal(f.fp.LE(X, Y)), ge = f.reveal(f.fp.GE(X, Y));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(lt[i], x[i] < y[i]) << x[i] << " < " << y[i];
      ASSERT_EQ(gt[i], x[i] > y[i]) << x[i] << " > " << y[i];
      ASSERT_EQ(le[i], x[i] <= y[i]) << x[i] << " <= " << y[i];
      ASSERT_EQ(ge[i], x[i] >= y[i]) << x[i] << " >= " << y[i];
    }
  });
}

TEST(FPOpCompare, InfinitiesBoundEveryFiniteNumber) {
  std::vector<float> x, y;
  for (float inf : {kInf, -kInf})
    for (float v : {0.0f, -0.0f, 1.0f, -3.5f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                    kInf, -kInf})
      x.push_back(inf), y.push_back(v);
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, x, 23, 8), Y = f.native_in(Entry::Shared, y, 23, 8);
    // The greater-than result comes from LT with its operands swapped, which also puts the
    // infinities of X on the right-hand side.
    const auto lt = f.reveal(f.fp.LT(X, Y)), gt = f.reveal(f.fp.LT(Y, X)), le = f.reveal(f.fp.LE(X, Y));
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(lt[i], x[i] < y[i]) << x[i] << " < " << y[i];
      EXPECT_EQ(gt[i], y[i] < x[i]) << y[i] << " < " << x[i];
      EXPECT_EQ(le[i], x[i] <= y[i]) << x[i] << " <= " << y[i];
    }
  });
}

// Passing true as the third argument is valid only when both operands have the same sign. Three of
// the pairs meet that and give the same bit either way; -1 against 2 does not, and pins down the
// differing answer.
TEST(FPOpCompare, SameSignSkipsTheSignHandling) {
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, std::vector<float>{-2, -1, -1, 1.5f}, 23, 8);
    const FPArray Y = f.native_in(Entry::Shared, std::vector<float>{-1, -2, 2, 3}, 23, 8);
    EXPECT_EQ(f.reveal(f.fp.LT(X, Y, false)), (std::vector<uint8_t>{1, 0, 1, 1}));
    // LT(-1, 2, true) compares magnitudes under x's sign: (1 XOR 1) AND 1 = 0.
    EXPECT_EQ(f.reveal(f.fp.LT(X, Y, true)), (std::vector<uint8_t>{1, 0, 0, 1}));
  });
}

TEST(FPOpCompare, ZerosCompareEqualHoweverTheyWereShared) {
  const int n = 2000;
  std::mt19937 rng(9);
  std::vector<FPWord> zeros(n);
  // The fields are mantissa, exponent, sign and zero flag, so these are zeros with a random sign.
  for (auto& z : zeros) z = {0, 0, uint8_t(rng() & 1), 1};
  std::vector<float> xs(n);
  for (auto& v : xs) v = make_float(rng() & 1, 1 + rng() % 254, rng());
  with_fp_op([&](FpOpSession& f) {
    const FPArray split = f.words_in(Entry::Shared, zeros, 23, 8);
    const FPArray X = f.native_in(Entry::Shared, xs, 23, 8);
    // x - x makes zeros as the result of an operation, to be held to the same expectations as the
    // zeros entered directly.
    const FPArray computed = f.fp.sub(X, X);
    for (const FPArray* zp : {&split, &computed}) {
      const FPArray& Z = *zp;
      const auto gt = f.reveal(f.fp.GT(Z, 0.0)), le = f.reveal(f.fp.LE(Z, 0.0f));
      const auto lt0 = f.reveal(f.fp.LT(Z, 0.0)), ge0 = f.reveal(f.fp.GE(Z, -0.0f));
      const auto below = f.reveal(f.fp.LT(Z, kMinNormal));
      const auto neg_below = f.reveal(f.fp.GT(Z, -kMinNormal));
      // On the first pass Z is split itself; on the second, computed zeros meet entered ones.
      // Equality shows as neither operand being less, hence the OR of both bits below.
      const auto lt_split = f.reveal(f.fp.LT(Z, split)), gt_split = f.reveal(f.fp.LT(split, Z));
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(gt[i], 0) << i << " a zero is not above 0.0";
        ASSERT_EQ(le[i], 1) << i;
        ASSERT_EQ(lt0[i], 0) << i;
        ASSERT_EQ(ge0[i], 1) << i;
        ASSERT_EQ(below[i], 1) << i << " a zero is below the smallest normal number";
        ASSERT_EQ(neg_below[i], 1) << i << " and above its negation";
        ASSERT_EQ(lt_split[i] | gt_split[i], 0) << i << " two zeros shared differently are equal";
      }
    }
  });
}

TEST(FPOpCompare, ConstantFormsMatchTheArrayForms) {
  std::vector<float> x;
  std::mt19937 rng(2);
  // Biased exponents 120 to 135 give magnitudes from 2^-7 to just under 2^9, around the constant
  // 0.75. The exact values 0.75, -0.75 and both zeros are appended so that ties with the constants
  // occur.
  for (int i = 0; i < 200; ++i) x.push_back(make_float(rng() & 1, 120 + rng() % 16, rng()));
  x.push_back(0.75f), x.push_back(-0.75f), x.push_back(0.0f), x.push_back(-0.0f);
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Bob, x, 23, 8);
    for (double c : {0.75, -0.75, 0.0, 1e-300, 1e300}) {
      const float cf = static_cast<float>(c);
      // The constant enters with the bounds check: 1e-300 is 0 and 1e300 infinity in (23, 8).
      const float cc = std::fabs(c) < 1e-100 ? 0.0f : cf;
      // The explicit template arguments select the double form for LT and GE and the float form
      // for GT and LE, so both constant types are covered.
      const auto ltd = f.reveal(f.fp.LT<double>(X, c)), ged = f.reveal(f.fp.GE<double>(X, c));
      const auto gtf = f.reveal(f.fp.GT<float>(X, cf)), lef = f.reveal(f.fp.LE<float>(X, cf));
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(ltd[i], x[i] < cc) << x[i] << " < " << c;
        ASSERT_EQ(ged[i], 1 - ltd[i]);
        ASSERT_EQ(gtf[i], x[i] > cc) << x[i] << " > " << c;
        ASSERT_EQ(lef[i], 1 - gtf[i]);
      }
    }
  });
}

TEST(FPOpSelect, MaxAndMinReturnTheSecondOperandOnTies) {
  const std::vector<float> x = {0.0f, -0.0f, 1.0f, -2.0f, 3.0f, 5.0f};
  const std::vector<float> y = {-0.0f, 0.0f, 1.0f, 2.0f, -3.0f, 5.0f};
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, x, 23, 8), Y = f.native_in(Entry::Shared, y, 23, 8);
    const auto mx = f.reveal_float(f.fp.max(X, Y)), mn = f.reveal_float(f.fp.min(X, Y));
    // Compared as bits because -0.0f == 0.0f holds for floats, which would hide which operand was
    // returned.
    EXPECT_EQ(float_bits(mx[0]), float_bits(-0.0f)) << "max(+0, -0) is -0";
    EXPECT_EQ(float_bits(mx[1]), float_bits(0.0f)) << "max(-0, +0) is +0";
    EXPECT_EQ(float_bits(mn[0]), float_bits(-0.0f)) << "min returns y on ties too";
    EXPECT_EQ(mx[3], 2.0f);
    EXPECT_EQ(mn[3], -2.0f);
    EXPECT_EQ(mx[4], 3.0f);
    EXPECT_EQ(mn[4], -3.0f);
  });
}

TEST(FPOpSelect, IfElseMovesAllFourComponentsBitExactly) {
  // The sizes include the empty vector and lengths that are not multiples of eight.
  for (int n : {0, 1, 7, 1001}) {
    std::mt19937_64 rng(n);
    std::vector<FPWord> x(n), y(n);
    // Fields are drawn independently, so a word need not encode a valid float: a set zero flag may
    // come with a nonzero mantissa. if_else has to move the components without interpreting them.
    for (auto* v : {&x, &y})
      for (auto& w : *v) w = {rng() & ((1ULL << 24) - 1), rng() & 1023, uint8_t(rng() & 1), uint8_t(rng() & 1)};
    std::vector<uint8_t> random(n), ones(n, 1), zeros(n, 0);
    for (auto& b : random) b = rng() & 1;
    with_fp_op([&](FpOpSession& f) {
      for (auto [mb, eb] : {std::pair{23, 8}, std::pair{10, 5}}) {
        // Trims the words to the format's field widths, mb + 1 mantissa and eb + 2 exponent bits.
        // For (10, 5) that is 11 and 7 bits; for (23, 8) the 24 and 10 bits drawn above stay as
        // they are.
        std::vector<FPWord> xm = x, ym = y;
        for (auto* v : {&xm, &ym})
          for (auto& w : *v) w.m &= (1ULL << (mb + 1)) - 1, w.e &= (1ULL << (eb + 2)) - 1;
        const FPArray X = f.words_in(Entry::Shared, xm, mb, eb), Y = f.words_in(Entry::Bob, ym, mb, eb);
        for (const auto* c : {&random, &ones, &zeros}) {
          const FPArray r = f.fp.if_else(f.s.bool_in(Entry::Shared, *c), X, Y);
          EXPECT_EQ(r.party, f.party());
          EXPECT_EQ(r.m_bits, mb);
          const auto got = f.reveal(r);
          for (int i = 0; i < n; ++i) ASSERT_TRUE(got[i] == ((*c)[i] ? xm[i] : ym[i])) << n << " " << i;
        }
      }
      if (n > 0) {
        const FPArray X = f.native_in(Entry::Shared, std::vector<float>(n, -2.5f), 23, 8);
        // A constant may stand in for the second array, here as a double and on the next line as a
        // float.
        const auto got = f.reveal_float(f.fp.if_else(f.s.bool_in(Entry::Alice, random), X, 1.0));
        const auto gotf = f.reveal_float(f.fp.if_else(f.s.bool_in(Entry::Bob, random), X, 1e-30f));
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(got[i], random[i] ? -2.5f : 1.0f);
          ASSERT_EQ(gotf[i], random[i] ? -2.5f : 1e-30f);
        }
      }
    });
  }
}
