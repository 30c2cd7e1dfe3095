/*
 * Checks FixOp's table builders and its approximate exp, division, tanh, sigmoid and quadratic
 * against cleartext values. Table tests call the builders directly. The others run one body at
 * both parties: fixed turns doubles into words, fix_in enters them, fix_op computes, reveal opens
 * the result and real reads it back. Both parties build their own operands, so these come from
 * fixed lists or seeds, and protocol calls must keep one order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "FloatingPoint/fixed-tables.h"
#include "fixed_values.h"
#include "fp_session.h"

using vesk_test::as_signed;
using vesk_test::Entry;
using vesk_test::FpSession;
using vesk_test::mask_of;
using vesk_test::with_fp_session;

namespace {

// value * 2^s as an ell-bit word, truncated toward zero.
uint64_t fixed(double value, int s, int ell) {
  // The signed cast comes first because converting a negative double straight to an unsigned type
  // is undefined. The mask leaves the two's-complement word: -0.5 at s = 12 is -2048, or 0xF800 in
  // 16 bits.
  return static_cast<uint64_t>(static_cast<int64_t>(value * std::ldexp(1.0, s))) & mask_of(ell);
}

double real(uint64_t w, bool signed_, int ell, int s) {
  const double i = signed_ ? static_cast<double>(as_signed(w, ell)) : static_cast<double>(w);
  return i * std::ldexp(1.0, -s);
}

// The size check must come first, or the range of head.size() elements could run past the end of
// t. ASSERT_GE returns from this helper alone, so the calling test goes on.
void expect_head_and_tail(const std::vector<uint64_t>& t, std::vector<uint64_t> head, uint64_t tail) {
  ASSERT_GE(t.size(), head.size());
  EXPECT_EQ(std::vector<uint64_t>(t.begin(), t.begin() + head.size()), head);
  EXPECT_EQ(t.back(), tail);
}

}  // namespace

// The expected entries fit 2^s_y * exp(-j * 2^-scale) rounded down. For scale 12 and j = 255 that
// is 4096 * exp(-0.0623) = 3848.8, hence the last entry 3848.
TEST(FixOpTables, ExponentialDigitTables) {
  using vesk::arrays::exp_digit_table;
  // s_y = 12 for an input at scale 12 in 8-bit digits: scales 12, 4 and -4.
  expect_head_and_tail(exp_digit_table(8, 12, 12), {4096, 4095, 4094, 4093}, 3848);
  expect_head_and_tail(exp_digit_table(8, 4, 12), {4096, 3847, 3614, 3395}, 0);
  // At scale -4 one step of the digit is worth 16, and 4096 * exp(-16) is about 0.0005, so the
  // entries after the first round down to 0.
  const auto high = exp_digit_table(8, -4, 12);
  EXPECT_EQ(high[0], 4096u);
  for (size_t j = 1; j < high.size(); ++j) EXPECT_EQ(high[j], 0u) << j;
}

TEST(FixOpTables, ReciprocalIndexWidthBySOut) {
  struct Row {
    int s_out, single, batch;
  } rows[] = {{12, 5, 5},  {16, 7, 7},  {17, 8, 8},  {18, 8, 8},  {19, 4, 9},  {20, 4, 9},
              {21, 5, 5},  {24, 5, 5},  {32, 7, 7},  {37, 9, 9},  {40, 9, 9},  {61, 15, 15}, {64, 15, 15}};
  // The rows fit h = ceil((s_out - 2) / 2) while s_out is within the limit passed second, and
  // floor(h / 2) above it. For s_out 20, h is 9: the limit 20 keeps 9 bits, the limit 18 gives 4.
  for (const Row& r : rows) {
    EXPECT_EQ(vesk::arrays::reciprocal_index_bits(r.s_out, 18), r.single) << r.s_out;
    EXPECT_EQ(vesk::arrays::reciprocal_index_bits(r.s_out, 20), r.batch) << r.s_out;
  }
}

TEST(FixOpTables, ReciprocalSlopeAndBaseTables) {
  using vesk::arrays::reciprocal_base_table;
  using vesk::arrays::reciprocal_slope_table;
  // Slopes and bases must fit each other. With 4 index bits the first slope, 120 read at scale 7,
  // over a step of 1/16 is a drop of 60 at scale 10, from base 1023 to the next base 963.
  expect_head_and_tail(reciprocal_slope_table(4), {120, 107, 95}, 33);
  expect_head_and_tail(reciprocal_base_table(4), {1023, 963, 909}, 528);
  expect_head_and_tail(reciprocal_slope_table(8), {2040, 2024, 2008}, 513);
  expect_head_and_tail(reciprocal_base_table(8), {262143, 261123, 260111}, 131328);
}

TEST(FixOpExp, ZeroIsOneAndASweepOverMinus16To0) {
  with_fp_session([&](FpSession& s) {
    for (int s_y : {12, 16}) {
      for (int d : {4, 8}) {
        SCOPED_TRACE(::testing::Message() << "s_y " << s_y << " digit " << d);
        const int sx = s_y, ell = 32, ell_y = s_y + 4;
        // Zero has to stay first, since the exact check below reads got[0]. The second value is
        // the smallest negative step, the word -1.
        std::vector<double> xs = {0.0, -std::ldexp(1.0, -sx), -16.0, -1.0, -0.5};
        for (int i = 0; i <= 400; ++i) xs.push_back(-16.0 * i / 400);
        std::vector<uint64_t> w;
        for (double v : xs) w.push_back(fixed(v, sx, ell));
        const FixArray X = s.fix_in(Entry::Shared, w, true, ell, sx);
        const FixArray y = s.fix_op.exp(X, ell_y, s_y, d);
        EXPECT_TRUE(y.signed_);
        EXPECT_EQ(y.ell, ell_y);
        EXPECT_EQ(y.s, s_y);
        const auto got = s.reveal(y);
        EXPECT_EQ(got[0], uint64_t{1} << s_y) << "exp(0) is exactly 1";
        for (size_t i = 0; i < xs.size(); ++i) {
          // x is read back from the word, so the truncation in fixed does not count against exp:
          // -0.04 at scale 12 is held as -163 / 4096, about -0.0398.
          const double x = real(w[i], true, ell, sx);
          EXPECT_NEAR(real(got[i], true, ell_y, s_y), std::exp(x), 4 * std::ldexp(1.0, -s_y)) << x;
        }
      }
    }
  });
}

namespace {

struct Division {
  std::vector<double> nm, dn;
};

// Numerators of both signs, divisors in [1, 2) or spread over [0.3, 12).
Division division_operands(int n, bool normalized, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> num(-4.0, 4.0), unit(1.0, 2.0), wide(0.3, 12.0);
  Division d;
  for (int i = 0; i < n; ++i) {
    // The first elements pin the edges: a zero numerator at 0, the lowest numerator at 1 and, in
    // the next line, the lowest divisor at 2. This needs n of at least 3.
    d.nm.push_back(i == 0 ? 0.0 : i == 1 ? -4.0 : num(rng));
    d.dn.push_back(normalized ? (i == 2 ? 1.0 : unit(rng)) : (i == 2 ? 0.3 : wide(rng)));
  }
  return d;
}

}  // namespace

TEST(FixOpDiv, QuotientsNormalisedAndNotWithAndWithoutRefinement) {
  const int n = 60, s_nm = 12, ell_nm = 32;
  with_fp_session([&](FpSession& s) {
    for (bool normalized : {true, false}) {
      // Normalised divisors at scale 24 in 25 bits (the top bit known) and in 26.
      for (int dn_ell : normalized ? std::vector<int>{25, 26} : std::vector<int>{24}) {
        const int s_dn = normalized ? 24 : 12;
        const Division op = division_operands(n, normalized, dn_ell);
        std::vector<uint64_t> wn, wd;
        for (int i = 0; i < n; ++i) {
          wn.push_back(fixed(op.nm[i], s_nm, ell_nm));
          wd.push_back(fixed(op.dn[i], s_dn, dn_ell));
        }
        const FixArray nm = s.fix_in(Entry::Shared, wn, true, ell_nm, s_nm);
        const FixArray dn = s.fix_in(Entry::Shared, wd, false, dn_ell, s_dn);
        for (int s_out : {12, 16, 19, 20, 24}) {
          for (bool batched : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "normalized " << normalized << " dn.ell " << dn_ell << " s_out "
                                              << s_out << " batch " << batched);
            // The largest quotient in size is near 4 / 0.3 = 13.3, and six bits above the scale
            // hold [-32, 32).
            const int ell_out = s_out + 6;
            const FixArray q = batched ? s.fix_op.div_batch(nm, dn, 1, ell_out, s_out, normalized)
                                       : s.fix_op.div(nm, dn, ell_out, s_out, normalized);
            EXPECT_EQ(q.ell, ell_out);
            EXPECT_EQ(q.s, s_out);
            const auto got = s.reveal(q);
            for (int i = 0; i < n; ++i) {
              // The divisor 0.3 at scale 12 is held as 1228 / 4096. For a numerator of -4 that
              // moves the quotient from -13.333 to -13.342, far beyond the tolerance at s_out 24,
              // so the expected value must come from the words.
              const double want = real(wn[i], true, ell_nm, s_nm) / real(wd[i], false, dn_ell, s_dn);
              // A few units of the reciprocal, scaled by the numerator and the normalisation.
              const double tol = 3 * (1 + std::fabs(want)) * std::ldexp(1.0, -s_out);
              EXPECT_NEAR(real(got[i], true, ell_out, s_out), want, tol) << op.nm[i] << " / " << op.dn[i];
            }
          }
        }
      }
    }
  });
}

TEST(FixOpDiv, ANormalisedDivisorWithItsTopBitKnownWidensByZeroExtensionEvenMarkedSigned) {
  // dn in [1, 2) at scale 22 in 23 bits: as a signed word it would read negative. The refinement at
  // s_out 24 multiplies by the widened divisor.
  with_fp_session([&](FpSession& s) {
    const Division op = division_operands(30, true, 5);
    std::vector<uint64_t> wn, wd;
    for (int i = 0; i < 30; ++i) {
      wn.push_back(fixed(op.nm[i], 12, 24));
      wd.push_back(fixed(op.dn[i], 22, 23));
    }
    const FixArray nm = s.fix_in(Entry::Shared, wn, true, 24, 12);
    // 1.0 is the word 2^22 here, the top bit of 23, which a signed reading takes as -1.0. The
    // expected value reads the word unsigned in both rounds, so the mark must not change the
    // quotient.
    for (bool dn_signed : {false, true}) {
      const FixArray dn = s.fix_in(Entry::Shared, wd, dn_signed, 23, 22);
      const auto got = s.reveal(s.fix_op.div(nm, dn, 30, 24, true));
      for (int i = 0; i < 30; ++i) {
        const double want = real(wn[i], true, 24, 12) / real(wd[i], false, 23, 22);
        EXPECT_NEAR(real(got[i], true, 30, 24), want, 3 * (1 + std::fabs(want)) * std::ldexp(1.0, -24))
            << "signed " << dn_signed << ": " << op.nm[i] << " / " << op.dn[i];
      }
    }
  });
}

TEST(FixOpDiv, BatchesShareOneDivisorPerBatch) {
  with_fp_session([&](FpSession& s) {
    // With a batch size of 3, elements 0 to 2 are divided by 1.5 and 3 to 5 by 3.0. These values
    // are exact at scale 10, so the doubles can serve in the expected quotient.
    const std::vector<double> nm = {1.0, -2.5, 3.25, 0.5, -0.75, 7.0}, dn = {1.5, 3.0};
    std::vector<uint64_t> wn, wd;
    for (double v : nm) wn.push_back(fixed(v, 10, 24));
    for (double v : dn) wd.push_back(fixed(v, 10, 24));
    const FixArray N = s.fix_in(Entry::Shared, wn, true, 24, 10), D = s.fix_in(Entry::Shared, wd, false, 24, 10);
    for (int s_out : {16, 24}) {
      const FixArray q = s.fix_op.div_batch(N, D, 3, s_out + 6, s_out, false);
      ASSERT_EQ(q.size, 6);
      const auto got = s.reveal(q);
      for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(real(got[i], true, s_out + 6, s_out), nm[i] / dn[i / 3], 3 * (1 + std::fabs(nm[i] / dn[i / 3])) * std::ldexp(1.0, -s_out))
            << s_out << " element " << i;
    }
  });
}

TEST(FixOpTanhSigmoid, ZeroOddSymmetrySaturationAndASweep) {
  const int sx = 12, ell = 24, s_y = 12, ell_y = 20;
  with_fp_session([&](FpSession& s) {
    std::vector<double> xs = {0.0, 20.0, 100.0};
    for (int i = 1; i <= 120; ++i) xs.push_back(i * 0.05);
    std::vector<uint64_t> pos, neg;
    for (double v : xs) {
      pos.push_back(fixed(v, sx, ell));
      // Truncation toward zero makes the two words exact negatives: 0.05 gives 204 and -204.
      // Rounding down would give -205 and break the exact symmetry check.
      neg.push_back(fixed(-v, sx, ell));
    }
    const FixArray P = s.fix_in(Entry::Shared, pos, true, ell, sx), M = s.fix_in(Entry::Shared, neg, true, ell, sx);
    const auto tp = s.reveal(s.fix_op.tanh(P, ell_y, s_y)), tm = s.reveal(s.fix_op.tanh(M, ell_y, s_y));
    const auto sp = s.reveal(s.fix_op.sigmoid(P, ell_y, s_y)), sm = s.reveal(s.fix_op.sigmoid(M, ell_y, s_y));
    const double unit = std::ldexp(1.0, -s_y);
    EXPECT_EQ(tp[0], 0u) << "tanh(0)";
    EXPECT_NEAR(real(sp[0], true, ell_y, s_y), 0.5, unit) << "sigmoid(0)";
    for (size_t i = 0; i < xs.size(); ++i) {
      // This is the input before truncation. The error is under one input unit and tanh has slope
      // at most 1, so it fits in the four units allowed.
      const double x = xs[i];
      EXPECT_EQ(tm[i], (0 - tp[i]) & mask_of(ell_y)) << "tanh(-x) = -tanh(x) at " << x;
      EXPECT_NEAR(real(tp[i], true, ell_y, s_y), std::tanh(x), 4 * unit) << x;
      EXPECT_NEAR(real(sp[i], true, ell_y, s_y), 1 / (1 + std::exp(-x)), 4 * unit) << x;
      EXPECT_NEAR(real(sm[i], true, ell_y, s_y), 1 / (1 + std::exp(x)), 4 * unit) << -x;
    }
    // Saturation: tanh(20), tanh(100) within a few units of 1, sigmoid(-100) of 0.
    EXPECT_NEAR(real(tp[2], true, ell_y, s_y), 1.0, 4 * unit);
    EXPECT_NEAR(real(sm[2], true, ell_y, s_y), 0.0, unit);
  });
}

TEST(FixOpTanhSigmoid, TinyNegativeInputsKeepTheirSignThroughTheWidening) {
  // -2^-16 and its neighbours give a quotient of 0 before the sign selection; each element a new
  // share pattern.
  const int sx = 16, ell = 32, s_y = 12, ell_y = 32, n = 2000;
  with_fp_session([&](FpSession& s) {
    std::vector<uint64_t> w;
    // Words -1 to -8 in turn. At output scale 12 the last is worth half a unit, so a result of 0
    // or -1 passes, while a negative word widened without its sign would not.
    for (int i = 0; i < n; ++i) w.push_back((0 - static_cast<uint64_t>(1 + i % 8)) & mask_of(ell));
    const FixArray X = s.fix_in(Entry::Shared, w, true, ell, sx);
    const auto got = s.reveal(s.fix_op.tanh(X, ell_y, s_y));
    for (int i = 0; i < n; ++i) {
      const double x = real(w[i], true, ell, sx);
      ASSERT_NEAR(real(got[i], true, ell_y, s_y), std::tanh(x), std::ldexp(1.0, -s_y)) << "element " << i;
    }
  });
}

TEST(FixOpPoly, QuadraticAtScale12MatchesTheIntegerFormula) {
  with_fp_session([&](FpSession& s) {
    std::vector<uint64_t> w;
    std::vector<int64_t> xs = {0, -1, -2839, -4096, -5542};
    for (int i = 0; i < 200; ++i) xs.push_back(-static_cast<int64_t>(i * 14));
    for (int64_t v : xs) w.push_back(static_cast<uint64_t>(v) & mask_of(32));
    const FixArray X = s.fix_in(Entry::Shared, w, true, 32, 12);
    const FixArray y = s.fix_op.poly1(X);
    EXPECT_EQ(y.ell, 32);
    EXPECT_EQ(y.s, 12);
    const auto got = s.reveal(y);
    for (size_t i = 0; i < xs.size(); ++i) {
      // The input range keeps t at zero or above. For x = 0, 5542^2 >> 12 is 7498, 7498 * 1468 >>
      // 12 is 2687, and adding 1409 gives 4096, which is 1.0 at scale 12.
      const int64_t t = xs[i] + 5542;
      const int64_t want = (((t * t) >> 12) * 1468 >> 12) + 1409;
      EXPECT_EQ(as_signed(got[i], 32), want) << xs[i];
    }
  });
}
