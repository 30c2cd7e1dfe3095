/*
 * Checks the steps that bring floating-point results into normal form: rounding, range checks,
 * integer conversion, normalisation and the change between single precision and bfloat16. Clear
 * words are entered as shares or public values, one operation runs in a two-party session, and the
 * revealed words are compared with the clear model, native float conversion or words written out
 * by hand. round_and_check and normalize work in place on a mantissa and exponent pair, so the
 * tests read the results back from their own arguments. Zeros, ties and carries get explicit cases
 * beside the random ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fp_values.h"

using vesk_test::as_signed;
using vesk_test::bits_float;
using vesk_test::Entry;
using vesk_test::float_bits;
using vesk_test::FpOpSession;
using vesk_test::mask_of;
using vesk_test::with_fp_op;
namespace model = vesk_test::model;

TEST(RoundTiesToEven, TiesGoToTheEvenQuotient) {
  EXPECT_EQ(RoundTiesToEven(0b1011, 1), 6u) << "tie, odd quotient 5 rounds up";
  EXPECT_EQ(RoundTiesToEven(0b1010, 2), 2u) << "tie, even quotient 2 stays";
  EXPECT_EQ(RoundTiesToEven(0b1011, 2), 3u) << "above half";
  EXPECT_EQ(RoundTiesToEven(0b1001, 2), 2u) << "below half";
  // The quotient is 1 and the remainder 2^63 - 1 exceeds the half, 2^62, so the result is 2.
  // Adding the half to the input first would wrap past 64 bits.
  EXPECT_EQ(RoundTiesToEven(~0ULL, 63), 2u) << "the widest shift";
}

TEST(FPOpRound, CarriesOutOfTheTopAndZerosStayZero) {
  // A mantissa m of ell bits loses its low k bits; ties selects rounding to even, otherwise a half
  // rounds up.
  struct Case {
    int ell;
    uint64_t m;
    int k;
    bool ties;
    const char* why;
  };
  // The carry threshold for k = 16 is 2^24 - 2^15: adding the half 2^15 gives 2^24, whose quotient
  // 256 needs a ninth bit. One less gives 255. To even, the same input is a tie on the odd
  // quotient 255 and also carries.
  const Case cases[] = {
      {24, (1u << 24) - 1, 1, true, "all ones, k = 1, to even: carry"},
      {24, (1u << 24) - 1, 1, false, "all ones, k = 1, half up: carry"},
      {24, (1u << 24) - (1u << 15), 16, false, "the FP32 to bfloat16 carry threshold"},
      {24, (1u << 24) - (1u << 15) - 1, 16, false, "just below it: 2^8 - 1, no carry"},
      {24, (1u << 24) - (1u << 15), 16, true, "the same threshold to even"},
      {24, 0, 1, true, "zero stays zero (k = 1)"},
      {24, 0, 16, false, "zero stays zero (half up)"},
      {48, 0, 24, true, "zero stays zero in the exact addition's width"},
      {24, 1u << 23, 16, false, "a lone leading one"},
      {24, (1u << 23) + (1u << 15), 16, false, "a half-up tie on an even value rounds up"},
      {24, (1u << 23) + (1u << 15), 16, true, "the same tie to even stays"},
      {24, (1u << 23) + (3u << 15), 16, true, "a tie on an odd value rounds up"},
      {24, 5, 2, true, "a small non-zero value (not a normalised input): no carry"},
  };
  std::vector<uint64_t> ms;
  with_fp_op([&](FpOpSession& f) {
    // One batch per (width, k, mode), the way callers use it.
    for (size_t a = 0; a < std::size(cases); ++a) {
      const Case& c = cases[a];
      bool first = true;
      // A group is run at its first member and skipped at later ones, since width, shift and mode
      // are arguments of the whole call and cannot vary within a batch.
      for (size_t b = 0; b < a; ++b)
        if (cases[b].ell == c.ell && cases[b].k == c.k && cases[b].ties == c.ties) first = false;
      if (!first) continue;
      std::vector<const Case*> batch;
      std::vector<uint64_t> v;
      for (const Case& d : cases)
        if (d.ell == c.ell && d.k == c.k && d.ties == c.ties) batch.push_back(&d), v.push_back(d.m);
      FixArray m = f.s.fix_in(Entry::Shared, v, false, c.ell, c.ell - 1);
      // All exponents start at 100, so a carry shows as 101 and no carry as 100.
      FixArray e = f.s.fix_in(Entry::Shared, std::vector<uint64_t>(v.size(), 100), true, 10, 0);
      f.fp.round_and_check(m, e, c.k, c.ties);
      // The dropped bits leave the width too: 24 bits with k = 16 come back as 8.
      EXPECT_EQ(m.ell, c.ell - c.k) << c.why;
      const auto gm = f.s.reveal(m), ge = f.s.reveal(e);
      for (size_t i = 0; i < batch.size(); ++i) {
        uint64_t want_m = batch[i]->m;
        int64_t want_e = 100;
        // The model also updates its arguments in place, so want_m and want_e hold inputs before
        // this call and expected results after it.
        model::round_and_check(want_m, want_e, c.ell, c.k, c.ties);
        EXPECT_EQ(gm[i], want_m) << batch[i]->why;
        EXPECT_EQ(ge[i], static_cast<uint64_t>(want_e)) << batch[i]->why;
      }
    }
    // Random normalised mantissas against the model, both modes.
    std::mt19937_64 rng(3);
    std::vector<uint64_t> v(300);
    // Bit 23 is forced on to make the value normalised at 24 bits. The two entries overwritten
    // next add a zero and the all-ones carry to the random batch.
    for (auto& x : v) x = (rng() & mask_of(23)) | (1u << 23);
    v[0] = 0, v[1] = mask_of(24);
    for (bool ties : {true, false}) {
      FixArray m = f.s.fix_in(Entry::Shared, v, false, 24, 23);
      FixArray e = f.s.fix_in(Entry::Alice, std::vector<uint64_t>(v.size(), 127), true, 10, 0);
      f.fp.round_and_check(m, e, 16, ties);
      const auto gm = f.s.reveal(m), ge = f.s.reveal(e);
      for (size_t i = 0; i < v.size(); ++i) {
        uint64_t wm = v[i];
        int64_t we = 127;
        model::round_and_check(wm, we, 24, 16, ties);
        ASSERT_EQ(gm[i], wm) << v[i];
        ASSERT_EQ(ge[i], static_cast<uint64_t>(we)) << v[i];
      }
    }
  });
}

TEST(FPOpCheckBounds, FlushesUnderflowAndSaturatesOverflow) {
  // (23, 8): e as a 10-bit signed value.
  const std::vector<FPWord> in = {
      {1u << 23, 0, 1, 0},             // exponent 0: zero, sign kept
      {1u << 23, 1024 - 5, 0, 0},      // negative exponent: zero
      {1u << 23, 100, 0, 1},           // z = 1 with a valid exponent: flushed unless underflow_only
      {1u << 23, 255, 1, 0},           // all ones: saturated
      {(1u << 23) + 9, 300, 0, 0},     // beyond: saturated unless underflow_only
      {(1u << 23) + 9, 254, 0, 0},     // the largest finite exponent is left alone
      {(1u << 23) + 9, 1, 1, 0},       // the smallest one too
  };
  with_fp_op([&](FpOpSession& f) {
    for (Entry how : {Entry::Shared, Entry::Public}) {
      const FPArray x = f.words_in(how, in, 23, 8);
      for (bool underflow_only : {false, true}) {
        const FPArray r = f.fp.check_bounds(x, underflow_only);
        // A public input has to stay public and a shared one shared, whichever mode is used.
        EXPECT_EQ(r.party, x.party);
        const auto got = f.reveal(r);
        for (size_t i = 0; i < in.size(); ++i)
          EXPECT_TRUE(got[i] == model::check_bounds(in[i], 23, 8, underflow_only))
              << i << " underflow_only " << underflow_only << ": " << got[i];
      }
    }
    // Spot checks of the model itself.
    EXPECT_TRUE(model::check_bounds(in[2], 23, 8, false) == (FPWord{0, 0, 0, 1}));
    // The incoming flag is dropped in this mode: exponent 100 is not below 1, so z becomes 0 and
    // the mantissa survives.
    EXPECT_TRUE(model::check_bounds(in[2], 23, 8, true) == (FPWord{1u << 23, 100, 0, 0})) << "z is exactly (e < 1)";
    EXPECT_TRUE(model::check_bounds(in[4], 23, 8, true) == in[4]) << "300 passes with underflow_only";
    // Saturation replaces the mantissa as well: the fraction 9 disappears, leaving the lone
    // leading one with exponent 255, the pattern of an infinity.
    EXPECT_TRUE(model::check_bounds(in[4], 23, 8, false) == (FPWord{1u << 23, 255, 0, 0}));
  });
}

TEST(FPOpIntToFloat, IntegersRoundToTheNearestEvenFloat) {
  std::mt19937_64 rng(11);
  // 2^24 + 1 and 2^24 + 3 are ties at 24 bits: the first goes down to 2^24, the second up to 2^24
  // + 4, as the even mantissa wins.
  std::vector<uint64_t> u = {0, 3, (1u << 25) - 1, 1, 0xFFFFFFFFu, (1u << 24) + 1, (1u << 24) + 3};
  std::vector<int64_t> sv = {0, -1, 3, -3, (1 << 25) - 1, -(1 << 25) + 1, 2147483647, -2147483647};
  // The shift binds tighter than the mask, so the mask has 1 to 32 bits and small integers are
  // drawn as well as large ones.
  for (int i = 0; i < 500; ++i) u.push_back(rng() & 0xFFFFFFFFu >> (rng() % 32));
  for (int i = 0; i < 500; ++i) {
    int64_t v = static_cast<int32_t>(rng() >> (rng() % 32));
    // -2^31 has no positive counterpart in 32 bits, so it is moved to -2147483647 and the
    // magnitudes stay below 2^31.
    sv.push_back(v == INT32_MIN ? v + 1 : v);
  }
  with_fp_op([&](FpOpSession& f) {
    // The scale argument 5 has no effect on the expected value, which is u[i] itself and not u[i]
    // / 32: the raw integer is converted.
    const FPArray fu = f.fp.int_to_float(f.s.fix_in(Entry::Shared, u, false, 32, 5), 23, 8);
    std::vector<uint64_t> sw;
    for (int64_t v : sv) sw.push_back(static_cast<uint64_t>(v));
    const FPArray fs = f.fp.int_to_float(f.s.fix_in(Entry::Shared, sw, true, 32), 23, 8);
    const auto gu = f.reveal(fu), gs = f.reveal(fs);
    const auto nu = f.reveal_float(fu), ns = f.reveal_float(fs);
    for (size_t i = 0; i < u.size(); ++i)
      ASSERT_EQ(float_bits(nu[i]), float_bits(static_cast<float>(u[i]))) << u[i];
    for (size_t i = 0; i < sv.size(); ++i)
      ASSERT_EQ(float_bits(ns[i]), float_bits(static_cast<float>(sv[i]))) << sv[i];
    EXPECT_TRUE(gu[0] == (FPWord{0, 0, 0, 1})) << "0 is an exact zero: " << gu[0];
    EXPECT_TRUE(gs[0] == (FPWord{0, 0, 0, 1})) << "signed 0 too: " << gs[0];
    // 3 is 1.5 * 2^1, so the mantissa is 3 << 22 and the exponent 127 + 1.
    EXPECT_TRUE(gu[1] == (FPWord{3u << 22, 128, 0, 0})) << gu[1];
    EXPECT_TRUE(gs[1] == (FPWord{1u << 23, 127, 1, 0})) << gs[1];
    // The leading one is at bit 24 and one bit is dropped. The tie falls on the odd quotient 2^24
    // - 1, so it carries and the exponent moves from 127 + 24 to 127 + 25.
    EXPECT_TRUE(gu[2] == (FPWord{1u << 23, 127 + 25, 0, 0})) << "2^25 - 1 rounds up: " << gu[2];
  });
}

TEST(FPOpNormalize, LeadingOneMovesToTheTopAndZeroKeepsItsMantissa) {
  std::mt19937_64 rng(4);
  std::vector<uint64_t> m = {0, 1, 1u << 19, mask_of(20)};
  // Masks of 1 to 20 bits keep the inputs below 2^20, so a leading one has at least one place to
  // move.
  for (int i = 0; i < 100; ++i) m.push_back(rng() & mask_of(1 + rng() % 20));
  with_fp_op([&](FpOpSession& f) {
    FixArray M = f.s.fix_in(Entry::Shared, m, false, 24, 10);
    FixArray E = f.s.fix_in(Entry::Public, std::vector<uint64_t>(m.size(), 50), true, 10, 0);
    // The leading one goes to bit 21 - 1 = 20, and 7 is the bit position that leaves the exponent
    // unchanged. For m = 2^19 the shift is 1 and the exponent becomes 50 + 19 - 7 = 62; for m = 1
    // it is 43.
    f.fp.normalize(M, E, 7, 21);
    EXPECT_EQ(M.ell, 24);
    EXPECT_EQ(M.s, 20);
    const auto gm = f.s.reveal(M), ge = f.s.reveal(E);
    // The sharing is swapped, public mantissa and shared exponent, and must lead to the same words
    // as the first run.
    FixArray Mp = f.s.fix_in(Entry::Public, m, false, 24, 10);
    FixArray Ep = f.s.fix_in(Entry::Shared, std::vector<uint64_t>(m.size(), 50), true, 10, 0);
    f.fp.normalize(Mp, Ep, 7, 21);
    EXPECT_EQ(Mp.party, PUBLIC) << "a PUBLIC mantissa is normalised locally";
    const auto pm = f.s.reveal(Mp), pe = f.s.reveal(Ep);
    for (size_t i = 0; i < m.size(); ++i) {
      const int j = model::top_bit(m[i]);
      ASSERT_EQ(gm[i], m[i] << (20 - j)) << m[i];
      ASSERT_EQ(as_signed(ge[i], 10), 50 + j - 7) << m[i];
      ASSERT_EQ(pm[i], gm[i]);
      ASSERT_EQ(pe[i], ge[i]);
    }
  });
}

TEST(FPOpBfloat16, RoundTripAndHalfUpTies) {
  std::mt19937_64 rng(8);
  std::vector<FPWord> b;
  // Bit 7 is the leading one and exponents run from 1 to 254, so these words are normal numbers.
  // The two zeros after the loop cover both signs.
  for (int i = 0; i < 300; ++i) b.push_back({(rng() & 0x7F) | 0x80, 1 + rng() % 254, uint8_t(rng() & 1), 0});
  b.push_back({0, 0, 1, 1});
  b.push_back({0, 0, 0, 1});
  // FP32 mantissas around the half-up threshold, and a carry from the largest exponent.
  std::vector<FPWord> w;
  std::vector<FPWord> want;
  // Fills w and want together, keeping input and expected word at the same index.
  auto add32 = [&](uint64_t m, uint64_t e, FPWord expect) {
    w.push_back({m, e, 0, 0});
    want.push_back(expect);
  };
  // 128.5 goes to 129 = 0x81. This line tells the modes apart, as rounding to even would give
  // 0x80; the next one, 129.5, reaches 0x82 either way.
  add32((1u << 23) + (1u << 15), 130, {0x81, 130, 0, 0});              // tie on an even value: up
  add32((1u << 23) + (3u << 15), 130, {0x82, 130, 0, 0});              // tie on an odd value: up
  add32((1u << 23) + (1u << 15) - 1, 130, {0x80, 130, 0, 0});          // below the tie: down
  add32((1u << 24) - (1u << 15), 130, {0x80, 131, 0, 0});              // carry
  // The exponent simply takes the carry from 254 to 255 and the mantissa is left as the leading
  // one, so the result is the infinity pattern.
  add32((1u << 24) - 1, 254, {0x80, 255, 0, 0});                       // carry into the overflow code
  w.push_back({0, 0, 0, 1});
  want.push_back({0, 0, 0, 1});                                        // zero stays zero
  with_fp_op([&](FpOpSession& f) {
    const FPArray x = f.words_in(Entry::Shared, b, 7, 8);
    const FPArray wide = f.fp.bfloat16_to_FP32(x);
    EXPECT_EQ(wide.m_bits, 23);
    const auto gw = f.reveal(wide);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_TRUE(gw[i] == (FPWord{b[i].m << 16, b[i].e, b[i].s, b[i].z}));
    // Widening appends 16 zero bits, so narrowing has nothing to round and must return the
    // starting words, signs of zeros included.
    const auto back = f.reveal(f.fp.FP32_to_bfloat16(wide));
    for (size_t i = 0; i < b.size(); ++i) ASSERT_TRUE(back[i] == b[i]) << i << " " << back[i];
    const FPArray narrow = f.fp.FP32_to_bfloat16(f.words_in(Entry::Shared, w, 23, 8));
    EXPECT_EQ(narrow.m_bits, 7);
    const auto gn = f.reveal(narrow);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_TRUE(gn[i] == want[i]) << i << " " << gn[i];
  });
}
