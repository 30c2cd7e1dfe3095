/*
 * Runs addition, subtraction, multiplication and scaling by powers of two on secret-shared and
 * public arrays and checks the results against a word-level model, native float arithmetic or
 * fixed expected values. Each test body runs inside with_fp_op, which hands it a session: operands
 * enter through native_in, words_in or fp.input, f.fp computes, and reveal or reveal_float opens
 * secret results. Float results are compared bit for bit, and only where IEEE and the layer follow
 * the same rules; the model covers the rest. The random operands come from fixed seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fp_values.h"

using vesk_test::bits_float;
using vesk_test::Entry;
using vesk_test::float_bits;
using vesk_test::FpOpSession;
using vesk_test::make_float;
using vesk_test::mask_of;
using vesk_test::with_fp_op;
namespace model = vesk_test::model;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMax = std::numeric_limits<float>::max();
const float kMinNormal = std::numeric_limits<float>::min();

// Selects the results on which IEEE and the layer can agree: zero and normal numbers pass,
// infinities, NaNs and subnormals do not. Zero needs its own clause because it lies below
// kMinNormal.
bool finite_normal(float v) { return std::isfinite(v) && (v == 0 || std::fabs(v) >= kMinNormal); }

// Operand pairs by exponent gap (0, M, M + 1, M + 2, beyond) and near-cancellations, in random
// order of size and sign.
void addition_pairs(std::vector<float>& x, std::vector<float>& y, int n, int M) {
  std::mt19937 rng(31);
  for (int i = 0; i < n; ++i) {
    // Biased exponents run from 60 to 209. The widest gap below is M + 22, 45 for M = 23, so the
    // smaller operand keeps an exponent of at least 15 and stays normal, and no sum overflows.
    // Products can leave the range, for example 209 + 209 - 127 = 291.
    const int ex = 60 + rng() % 150;
    const int kind = i % 7;
    int gap = 0;
    switch (kind) {
      case 0: gap = 0; break;
      case 1: gap = M; break;
      case 2: gap = M + 1; break;
      case 3: gap = M + 2; break;
      case 4: gap = M + 3 + rng() % 20; break;
      case 5: gap = rng() % M; break;
      default: gap = rng() % 2; break;  // cancellation below
    }
    const float a = make_float(rng() & 1, ex, rng());
    float b = make_float(rng() & 1, ex - gap, rng());
    if (kind == 6) {
      // Opposite signs, mantissas a few units apart: most leading bits cancel.
      const uint32_t fa = float_bits(a) & 0x7FFFFF;
      // At gap 0 the second fraction lies from 32 below to 31 above the first. The mask keeps it
      // within 23 bits, so fa = 5 with an offset of -32 wraps to 2^23 - 27. At gap 1 the fraction
      // is random.
      const uint32_t fb = gap ? (rng() & 0x7FFFFF) : (fa + (rng() % 64) - 32) & 0x7FFFFF;
      b = make_float(!(float_bits(a) >> 31), ex - gap, fb);
    }
    // The order flips every eight pairs while the kinds repeat every seven, so a long run meets
    // each kind in both orders. Pushing a first every time would never give add a second operand
    // with the larger exponent.
    if (i & 8) x.push_back(a), y.push_back(b);
    else x.push_back(b), y.push_back(a);
  }
}

// The one place the layer's exact addition departs from IEEE: a power-of-two |x| minus a y two
// places beyond its last bit with a mantissa above 2^M returns x, where IEEE rounds to the next
// float toward zero.
bool departure(float a, float b) {
  const uint32_t ba = float_bits(a), bb = float_bits(b);
  const int ea = (ba >> 23) & 0xFF, eb = (bb >> 23) & 0xFF;
  const bool a_big = std::fabs(a) >= std::fabs(b);
  const uint32_t big = a_big ? ba : bb, small = a_big ? bb : ba;
  const int gap = std::abs(ea - eb);
  // Gap 25 is M + 2 for M = 23, so this test fits (23, 8) only. Below 1 the next float is 1 -
  // 2^-24 and the halfway point 1 - 2^-25. Subtracting exactly 2^-25 is a tie that goes to the
  // even value 1, as in the layer; only a nonzero fraction passes the halfway point.
  return gap == 25 && ((ba ^ bb) >> 31) && (big & 0x7FFFFF) == 0 && (small & 0x7FFFFF) != 0;
}

// Builds nonzero, normalised words: bit mb of the mantissa is set, so for mb = 7 it lies in
// 128..255. The exponent range includes both ends.
std::vector<FPWord> random_words(int n, int mb, uint64_t seed, int e_lo, int e_hi) {
  std::mt19937_64 rng(seed);
  std::vector<FPWord> w(n);
  for (auto& v : w) v = {(rng() & mask_of(mb)) | (1ULL << mb), e_lo + rng() % (e_hi - e_lo + 1), uint8_t(rng() & 1), 0};
  return w;
}

}  // namespace

TEST(FPOpArith, ExactAddSubMulOnRandomPairsAreCorrectlyRounded) {
  const int n = 10000, M = 23;
  std::vector<float> x, y;
  addition_pairs(x, y, n, M);
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, x, 23, 8), Y = f.native_in(Entry::Bob, y, 23, 8);
    const std::vector<FPWord> wx = f.words_of(x, 23, 8), wy = f.words_of(y, 23, 8);
    const FPArray S = f.fp.add(X, Y), D = f.fp.sub(X, Y), P = f.fp.mul(X, Y);
    const auto gs = f.reveal(S), gd = f.reveal(D), gp = f.reveal(P);
    const auto fs = f.reveal_float(S), fd = f.reveal_float(D), fp = f.reveal_float(P);
    int ieee_checked = 0;
    for (int i = 0; i < n; ++i) {
      FPWord ny = wy[i];
      ny.s ^= 1;
      ASSERT_TRUE(gs[i] == model::add(wx[i], wy[i], 23, 8, false)) << x[i] << " + " << y[i] << ": " << gs[i];
      ASSERT_TRUE(gd[i] == model::add(wx[i], ny, 23, 8, false)) << x[i] << " - " << y[i];
      ASSERT_TRUE(gp[i] == model::mul(wx[i], wy[i], 23, 8)) << x[i] << " * " << y[i];
      const float s = x[i] + y[i], d = x[i] - y[i], p = x[i] * y[i];
      // Exact zeros take the layer's sign rule (checked separately), not IEEE's.
      if (finite_normal(s) && s != 0 && !departure(x[i], y[i])) {
        ASSERT_EQ(float_bits(fs[i]), float_bits(s)) << x[i] << " + " << y[i];
        ++ieee_checked;
      }
      // departure looks for opposite signs in the addition carried out, so it gets -y here; with y
      // it would exclude the wrong pairs.
      if (finite_normal(d) && d != 0 && !departure(x[i], -y[i])) {
        ASSERT_EQ(float_bits(fd[i]), float_bits(d)) << x[i] << " - " << y[i];
      }
      // IEEE rounds near 2^-126 at subnormal precision; the layer rounds first, then flushes.
      if (finite_normal(p) && std::fabs(p) >= 2 * kMinNormal) {
        ASSERT_EQ(float_bits(fp[i]), float_bits(p)) << x[i] << " * " << y[i];
      }
    }
    // Fails if the filters above skip too much: more than 9000 of the 10000 sums must have reached
    // the bit comparison.
    EXPECT_GT(ieee_checked, n * 9 / 10);
  });
}

TEST(FPOpArith, DepartureFromIeeeAtGapMPlus2ReturnsTheLargerOperand) {
  // Exponent 127 - 25 = 102 is gap M + 2 from 1.0, and fraction 1 puts y just past half the
  // distance to the float below 1.0.
  const float x = 1.0f, y = -make_float(0, 127 - 25, 1);  // -(1 + 2^-23) * 2^-25
  with_fp_op([&](FpOpSession& f) {
    const auto got = f.reveal_float(f.fp.add(f.native_in(Entry::Shared, std::vector<float>{x}, 23, 8),
                                             f.native_in(Entry::Shared, std::vector<float>{y}, 23, 8)));
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(x + y, std::nextafter(1.0f, 0.0f)) << "IEEE rounds to the next float toward zero";
  });
}

TEST(FPOpArith, EdgeCasesOfAddition) {
  struct Case {
    float x, y;
    bool cheap;
    float want;
    const char* why;
  };
  // In units of 2^-23 above 1.0, the rows adding 2^-24 and 3 * 2^-24 land on 0.5 and 1.5 and go to
  // the even neighbours 0 and 2. The first cheap row would be 1.75 exactly, but alignment drops
  // the 0.75 before adding, which leaves 1. The last cheap row loses its 2^-23 because floats from
  // 2.0 on are 2^-22 apart.
  const Case cases[] = {
      {1.5f, 0.0f, false, 1.5f, "x + 0 is x"},
      {0.0f, -7.25f, false, -7.25f, "0 + y is y"},
      {1.5f, 1.5f, false, 3.0f, "a carry into the next binade"},
      {1.5f, -1.25f, false, 0.25f, "cancellation, exponent - 2"},
      {1.0f, 0x1p-24f, false, 1.0f, "a tie rounds to even"},
      {1.0f, 3 * 0x1p-24f, false, 1.0f + 0x1p-22f, "above the tie rounds up"},
      {1.0f, 0x1p-23f, false, 1.0f + 0x1p-23f, "gap M is aligned and added"},
      {1.0f + 0x1p-23f, 1.5f * 0x1p-24f, true, 1.0f + 0x1p-23f, "cheap mode truncates the aligned bits"},
      {1.5f, 1.5f, true, 3.0f, "cheap mode carries too"},
      {1.0f + 0x1p-23f, 1.0f, true, 2.0f, "cheap mode truncates the last bit of a normalised sum"},
      {1.0f, -0x1p-40f, false, 1.0f, "a gap beyond M + 1 returns the larger operand"},
      {kMax, kMax, false, kInf, "overflow saturates"},
      {-kMax, -kMax, true, -kInf, "also in cheap mode"},
      {kInf, 1.0f, false, kInf, "infinity plus a finite number of its sign stays infinite"},
  };
  with_fp_op([&](FpOpSession& f) {
    for (bool cheap : {false, true}) {
      // cheap applies to a whole add call, so the rows are split into two batches. mode maps a
      // batch position back to its row in cases.
      std::vector<const Case*> mode;
      std::vector<float> x, y;
      for (const Case& c : cases)
        if (c.cheap == cheap) mode.push_back(&c), x.push_back(c.x), y.push_back(c.y);
      const FPArray r = f.fp.add(f.native_in(Entry::Shared, x, 23, 8), f.native_in(Entry::Alice, y, 23, 8), cheap);
      const auto got = f.reveal_float(r);
      const auto words = f.reveal(r), wx = f.words_of(x, 23, 8), wy = f.words_of(y, 23, 8);
      for (size_t i = 0; i < mode.size(); ++i) {
        EXPECT_EQ(float_bits(got[i]), float_bits(mode[i]->want)) << mode[i]->why;
        EXPECT_TRUE(words[i] == model::add(wx[i], wy[i], 23, 8, cheap)) << mode[i]->why;
      }
    }
    // Infinity minus a finite number within M + 1 binades below it gives a finite result.
    const FPArray inf = f.native_in(Entry::Shared, std::vector<float>{kInf}, 23, 8);
    // The infinity word has exponent 255 and mantissa 2^23, and add aligns it like any number. At
    // gap 8 the result is 255 * 2^120, whose exponent 254 is just below saturation and whose eight
    // significant bits need no rounding.
    const auto fin = f.reveal_float(f.fp.sub(inf, f.native_in(Entry::Shared, std::vector<float>{0x1p120f}, 23, 8)));
    EXPECT_TRUE(std::isfinite(fin[0]));
    EXPECT_EQ(fin[0], static_cast<float>(0x1p128 - 0x1p120)) << "infinity counts as 2^128";
  });
}

TEST(FPOpArith, ExactZerosOfSumsAreCleanAndTakeTheSecondSign) {
  const std::vector<float> x = {1.0f, -1.0f, 3.75f, 0.0f, -0.0f};
  const std::vector<float> y = {-1.0f, 1.0f, -3.75f, 0.0f, 0.0f};
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, x, 23, 8), Y = f.native_in(Entry::Shared, y, 23, 8);
    // The flags are cheap mode, sorting by magnitude and the bounds check. raw leaves out the
    // last, which shows the exponent that cancellation leaves before the check turns the word into
    // (0, 0, sign, 1).
    const auto bounded = f.reveal(f.fp.add(X, Y, false, true, true));
    const auto raw = f.reveal(f.fp.add(X, Y, false, true, false));
    const auto cheap = f.reveal(f.fp.add(X, Y, true, true, true));
    const auto wx = f.words_of(x, 23, 8);
    for (size_t i = 0; i < x.size(); ++i) {
      const uint8_t sign = f.words_of(std::vector<float>{y[i]}, 23, 8)[0].s;
      EXPECT_TRUE(bounded[i] == (FPWord{0, 0, sign, 1})) << i << " " << bounded[i];
      EXPECT_TRUE(cheap[i] == (FPWord{0, 0, sign, 1})) << i << " " << cheap[i];
      EXPECT_EQ(raw[i].z, 1) << i;
      EXPECT_EQ(raw[i].m, 0u) << i;
      // Only the first three pairs cancel nonzero operands, which fixes the exponent: 1.0 gives
      // 127 - 23 = 104 and 3.75 gives 128 - 23 = 105. The mask 1023 is the ten-bit exponent field,
      // e_bits + 2.
      if (i < 3) {
        EXPECT_EQ(raw[i].e, (wx[i].e - 23) & 1023) << "e = e_x - m_bits without the bounds check";
      }
    }
    EXPECT_EQ(bounded[0].s, 1) << "1 + (-1) is a negative zero";
    EXPECT_EQ(bounded[1].s, 0) << "(-1) + 1 a positive one";
    // sub(x, x) equals add(x, -x), and negating a zero gives a negative zero.
    const auto a = f.reveal(f.fp.sub(X, X)), b = f.reveal(f.fp.add(X, f.fp.flip_sign(X)));
    for (size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(a[i] == b[i]) << i;
    const auto neg0 = f.reveal(f.fp.flip_sign(f.native_in(Entry::Shared, std::vector<float>{0.0f}, 23, 8)));
    EXPECT_TRUE(neg0[0] == (FPWord{0, 0, 1, 1}));
  });
}

TEST(FPOpArith, EdgeCasesOfMultiplication) {
  struct Case {
    float x, y;
    bool check;
    const char* why;
  };
  // 1.5 * 1.5 = 2.25 is 1.125 * 2, hence mantissa 9 * 2^20 and exponent 128 in the table below.
  // The rows without the check have empty entries there, which are not compared; want must keep
  // the order of these rows.
  const Case cases[] = {
      {1.5f, 1.5f, true, "3-bit rounding path, exponent + 1"},
      {2.0f - 0x1p-22f, 1.0f + 0x1p-23f, true, "2 - 2^-45 rounds to exactly 2.0"},
      {-3.0f, 0.0f, true, "-3 * 0 is a negative zero"},
      {kInf, 0.5f, true, "infinity is the number 2^128 and halves to 2^127"},
      {kMax, 2.0f, true, "overflow saturates"},
      {kMax, 2.0f, false, "without the check the exponent passes 254"},
      {0x1p-100f, -0x1p-100f, true, "underflow flushes, keeping the sign"},
      {0x1p-100f, -0x1p-100f, false, "without the check the exponent goes below 1"},
  };
  // The Part's figures for the cases in table order (the unchecked ones only in part).
  const FPWord want[] = {{9u << 20, 128, 0, 0}, {1u << 23, 128, 0, 0}, {0, 0, 1, 1}, {1u << 23, 254, 0, 0},
                         {1u << 23, 255, 0, 0}, {}, {0, 0, 1, 1}, {}};
  with_fp_op([&](FpOpSession& f) {
    for (bool check : {true, false}) {
      std::vector<float> x, y;
      std::vector<int> index;
      for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        if (cases[i].check == check) index.push_back(i), x.push_back(cases[i].x), y.push_back(cases[i].y);
      const auto wx = f.words_of(x, 23, 8), wy = f.words_of(y, 23, 8);
      const auto got = f.reveal(f.fp.mul(f.words_in(Entry::Shared, wx, 23, 8), f.words_in(Entry::Bob, wy, 23, 8), check));
      for (size_t i = 0; i < x.size(); ++i) {
        const Case& c = cases[index[i]];
        EXPECT_TRUE(got[i] == model::mul(wx[i], wy[i], 23, 8, check)) << c.why << ": " << got[i];
        if (check) {
          EXPECT_TRUE(got[i] == want[index[i]]) << c.why << ": " << got[i];
        } else {
          // Unchecked exponents are kept modulo 2^10. kMax * 2 gives 254 + 128 - 127 = 255, and
          // the product of the 2^-100 operands gives 27 + 27 - 127 = -73, stored as 951; values
          // from 512 up are negative exponents.
          EXPECT_GT(got[i].e, c.x == kMax ? 254u : 512u) << c.why << " (beyond the range either way)";
        }
      }
    }
  });
}

TEST(FPOpArith, OtherFormatsFollowTheModel) {
  const int n = 2001;
  with_fp_op([&](FpOpSession& f) {
    for (auto [mb, eb] : {std::pair{7, 8}, std::pair{10, 5}, std::pair{23, 8}, std::pair{27, 8}}) {
      const int top = (1 << eb) - 2;
      std::vector<FPWord> x = random_words(n, mb, mb * 7 + eb, 1, top), y = random_words(n, mb, mb + eb, 1, top);
      // Close exponents make the alignment and cancellation paths frequent.
      for (int i = 0; i < n; i += 2) y[i].e = std::max<int64_t>(1, std::min<int64_t>(top, x[i].e - (i % (mb + 4))));
      x[0] = {0, 0, 0, 1};
      const FPArray X = f.words_in(Entry::Shared, x, mb, eb), Y = f.words_in(Entry::Shared, y, mb, eb);
      const bool exact_format = mb != 23;  // (23, 8) exact addition is covered against IEEE above
      // Without the bounds check the comparison sees the exponent as cheap addition leaves it,
      // neither flushed nor saturated.
      const auto cheap = f.reveal(f.fp.add(X, Y, true, true, false));
      const auto prod = f.reveal(f.fp.mul(X, Y, true));
      std::vector<FPWord> exact;
      if (exact_format) exact = f.reveal(f.fp.add(X, Y));
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(cheap[i] == model::add(x[i], y[i], mb, eb, true, false)) << mb << " cheap " << i << " " << cheap[i];
        ASSERT_TRUE(prod[i] == model::mul(x[i], y[i], mb, eb)) << mb << " mul " << i;
        if (exact_format) {
          ASSERT_TRUE(exact[i] == model::add(x[i], y[i], mb, eb, false)) << mb << " add " << i;
        }
      }
    }
  });
}

TEST(FPOpArith, UnsortedOperandsAndWiderResults) {
  const int n = 501, mb = 7, eb = 8;
  // The swap below compares (e << mb) + m. The leading mantissa bit adds the same 2^mb to both
  // sides, so the exponent decides first: for mb = 7, e = 100 with m = 255 gives 13055, and e =
  // 101 with m = 128 gives 13056.
  std::vector<FPWord> x = random_words(n, mb, 41, 100, 140), y = random_words(n, mb, 42, 100, 140);
  // Without sorting the first operand has the larger magnitude.
  for (int i = 0; i < n; ++i)
    if ((x[i].e << mb) + x[i].m < (y[i].e << mb) + y[i].m) std::swap(x[i], y[i]);
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.words_in(Entry::Shared, x, mb, eb), Y = f.words_in(Entry::Shared, y, mb, eb);
    const auto unsorted = f.reveal(f.fp.add(X, Y, false, false, true));
    const FPArray wide = f.fp.add(X, Y, false, true, true, 2 * mb);
    EXPECT_EQ(wide.m_bits, 2 * mb);
    const auto gw = f.reveal(wide);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(unsorted[i] == model::add(x[i], y[i], mb, eb, false)) << i;
      ASSERT_TRUE(gw[i] == model::add(x[i], y[i], mb, eb, false, true, 2 * mb)) << i << " " << gw[i];
    }
  });
}

TEST(FPOpArith, EmptySingleAndOddSizes) {
  with_fp_op([&](FpOpSession& f) {
    for (int n : {0, 1, 3}) {
      std::vector<float> x(n, 2.5f), y(n, -0.75f);
      const FPArray X = f.native_in(Entry::Shared, x, 7, 8), Y = f.native_in(Entry::Shared, y, 7, 8);
      const FPArray s = f.fp.add(X, Y), p = f.fp.mul(X, Y);
      EXPECT_EQ(s.size, n);
      EXPECT_EQ(p.size, n);
      const auto gs = f.reveal_float(s), gp = f.reveal_float(p);
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(gs[i], 1.75f);
        EXPECT_EQ(gp[i], -1.875f);
      }
    }
  });
}

TEST(FPOpArith, ProductWithOnePublicOperand) {
  std::vector<float> x = {1.5f, -3.0f, 0.0f, 1e-20f, 7.0f}, c = {2.0f, 0.5f, 4.0f, 1e20f, -0.0f};
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, x, 23, 8), C = f.fp.input<float>(PUBLIC, 5, c.data(), 23, 8);
    for (const FPArray& r : {f.fp.mul(X, C), f.fp.mul(C, X)}) {
      EXPECT_EQ(r.party, f.party());
      const auto got = f.reveal_float(r);
      // Comparing bits tells 7 * -0 = -0 from +0, and computing the expected value in float covers
      // 1e-20 * 1e20, whose factors are not exact.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(float_bits(got[i]), float_bits(x[i] * c[i])) << i;
    }
    const FPArray both = f.fp.mul(C, C);
    EXPECT_EQ(both.party, PUBLIC);
    EXPECT_EQ(both.get_native_type<float>()[0], 4.0f);
  });
}

TEST(FPOpArith, ScalingByPowersOfTwo) {
  with_fp_op([&](FpOpSession& f) {
    const FPArray X = f.native_in(Entry::Shared, std::vector<float>{8.0f, kMinNormal, -1.5f}, 23, 8);
    const auto a = f.reveal_float(f.fp.mulpow2(X, -3));
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(float_bits(a[1]), float_bits(0.0f)) << "the smallest normal number scaled down flushes";
    EXPECT_EQ(a[2], -0.1875f);
    EXPECT_EQ(f.reveal(f.fp.mulpow2(X, -3, false))[1].e, 1022u) << "without the check the exponent goes to -2";
    // A secret k per element, narrower than the exponent (sign-extended).
    const FixArray k = f.s.fix_in(Entry::Bob, {5, static_cast<uint64_t>(-1), 100}, true, 8);
    const auto b = f.reveal_float(f.fp.mulpow2(X, k));
    EXPECT_EQ(b[0], 256.0f);
    EXPECT_EQ(float_bits(b[1]), float_bits(0.0f));
    EXPECT_EQ(b[2], -1.5f * 0x1p100f);
    // 200 and -300 do not fit eight signed bits, but ten hold -512 to 511. The exponents become
    // 130 + 200 = 330 and 127 - 300 = -173, which still fit, so the check can tell overflow from
    // underflow.
    const FixArray far = f.s.fix_in(Entry::Shared, {200, 0, static_cast<uint64_t>(-300)}, true, 10);
    const auto c = f.reveal_float(f.fp.mulpow2(X, far));
    EXPECT_EQ(c[0], kInf) << "overflow saturates";
    EXPECT_EQ(float_bits(c[2]), float_bits(-0.0f)) << "underflow keeps the sign";
    const FPArray pub = f.fp.input<float>(PUBLIC, 3, 1.0f, 23, 8);
    const FPArray scaled = f.fp.mulpow2(pub, k);
    EXPECT_EQ(scaled.party, f.party()) << "a secret k makes the result secret";
    EXPECT_EQ(f.reveal_float(scaled), (std::vector<float>{32.0f, 0.5f, 0x1p100f}));
    EXPECT_EQ(f.fp.mulpow2(pub, 2).party, PUBLIC);
  });
}
