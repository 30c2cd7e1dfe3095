/*
 * Checks FixOp's shifts, truncations and roundings, by public and by secret amounts, against
 * cleartext models on ell-bit words. Values are entered as shares or as public words, passed
 * through fix_op, revealed and compared with the model. Truncation and rounding narrow the word by
 * the shift, while right_shift keeps the width; a public shift lowers the scale by its amount, a
 * secret one leaves it. The last test runs a range of calls on empty arrays and then one real
 * multiplication, to show that the parties still match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "fixed_values.h"
#include "fp_session.h"

using vesk_test::as_signed;
using vesk_test::Entry;
using vesk_test::FpSession;
using vesk_test::mask_of;
using vesk_test::ring_values;
using vesk_test::with_fp_session;

namespace {

// Cleartext models on ell-bit words; a two's-complement word shifted right is the floor of the
// signed value, so one model serves signed and unsigned operands.
uint64_t sticky_model(uint64_t x, int ell, int sh) {
  if (sh == 0) return x;
  // The dropped bits are ORed into the lowest kept bit, so nothing can carry: 0b10001 by 2 keeps
  // 0b100 and becomes 0b101, while 0b10100 keeps 0b101 and stays.
  return ((x >> sh) | ((x & mask_of(sh)) != 0)) & mask_of(ell - sh);
}

// Needs sh of at least 1, because the round bit is at position sh - 1. It counts when something
// below it is set or the kept value is odd, which sends ties to the even neighbour. A carry out of
// the top wraps: 0xFF in 8 bits by 2 keeps 63, rounds to 64 and gives 0 in 6 bits.
uint64_t round_model(uint64_t x, int ell, int sh) {
  const uint64_t q = x >> sh, round_bit = (x >> (sh - 1)) & 1, below = (x & mask_of(sh - 1)) != 0;
  return (q + (round_bit & (below | (q & 1)))) & mask_of(ell - sh);
}

// Keeps all ell bits, unlike the two models above. A signed word is filled with its sign bit: 0xF0
// in 8 bits by 2 is -16 >> 2 = -4, or 0xFC.
uint64_t shift_model(uint64_t x, bool signed_, int ell, int sh) {
  if (!signed_) return x >> sh;
  return static_cast<uint64_t>(as_signed(x, ell) >> sh) & mask_of(ell);
}

std::vector<uint64_t> shifted_values(int n, int ell, uint64_t seed) {
  auto v = ring_values(n, ell, seed);
  // Low parts of all zeros and all ones around a tie, in both halves of the range.
  const uint64_t half = 1ULL << (ell - 1);
  // For a shift by 3 the low part 4 is the tie, with 3 just below it and 6 and 7 above. For a
  // shift by 2 the ties are 2, with an even kept value, and 6, with an odd one.
  for (uint64_t base : {uint64_t{0}, half}) {
    for (uint64_t low : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, uint64_t{6}, uint64_t{7}})
      v.push_back((base | low | (base >> 3)) & mask_of(ell));
  }
  return v;
}

}  // namespace

TEST(FixOp, RoundingAndStickyTables) {
  with_fp_session([&](FpSession& s) {
    struct Row {
      uint64_t x;
      int sh;
      uint64_t round, sticky;
    } rows[] = {
        {0b10, 2, 0, 1},    // a tie with an even kept value stays
        {0b110, 2, 2, 1},   // a tie with an odd kept value rounds up
        {0b011, 2, 1, 1},   // above half rounds up
        {0b1000, 3, 1, 1},  // nothing dropped is set
        {0b0100, 3, 0, 1},  // the sticky bit sets the lowest kept bit; a tie rounds to even 0
        {0b1100, 3, 2, 1},  // already odd
    };
    for (const Row& r : rows) {
      const FixArray x = s.fix_in(Entry::Shared, {r.x}, false, 8, 4);
      const FixArray rounded = s.fix_op.round_ties_to_even(x, r.sh), sticky = s.fix_op.truncate_with_sticky_bit(x, r.sh);
      // The scale falls with the width, so the word still stands for the same value up to
      // rounding.
      EXPECT_EQ(rounded.ell, 8 - r.sh);
      EXPECT_EQ(rounded.s, 4 - r.sh);
      EXPECT_EQ(sticky.ell, 8 - r.sh);
      EXPECT_EQ(s.reveal(rounded)[0], r.round) << "round " << r.x << " by " << r.sh;
      EXPECT_EQ(s.reveal(sticky)[0], r.sticky) << "sticky " << r.x << " by " << r.sh;
    }
    const FixArray x = s.fix_in(Entry::Shared, {0xAB}, true, 8, 4);
    // A shift by 0 drops nothing, so width, scale and word must come back unchanged.
    const FixArray same = s.fix_op.truncate_with_sticky_bit(x, 0);
    EXPECT_EQ(same.ell, 8);
    EXPECT_EQ(same.s, 4);
    EXPECT_EQ(s.reveal(same)[0], 0xABu);
  });
}

TEST(FixOp, RoundingStickyAndTruncationsAgainstTheModel) {
  const int n = 1001;
  with_fp_session([&](FpSession& s) {
    for (int ell : {8, 24, 41, 64}) {
      const auto v = shifted_values(n, ell, ell);
      const int m = static_cast<int>(v.size());
      // The shift by ell - 1 leaves a single bit in the narrowed results, where rounding 1 up
      // wraps to 0.
      for (int sh : {2, 3, ell / 2, ell - 1}) {
        for (auto [e, sgn] : {std::pair{Entry::Shared, true}, std::pair{Entry::Shared, false},
                              std::pair{Entry::Public, true}}) {
          const FixArray x = s.fix_in(e, v, sgn, ell, 10);
          const FixArray rounded = s.fix_op.round_ties_to_even(x, sh);
          const FixArray sticky = s.fix_op.truncate_with_sticky_bit(x, sh);
          const FixArray shifted = s.fix_op.right_shift(x, sh);
          const FixArray reduced = s.fix_op.truncate_reduce(x, sh);
          // The carry out of the low sh bits of the two shares is what shifting them separately
          // loses. Handed to truncate_reduce, it must give the same result as the call without it.
          const BoolArray carries = s.fix_op.wrap(s.fix_op.reduce(x, sh));
          const FixArray with_carries = s.fix_op.truncate_reduce(x, sh, carries.data);
          const FixArray cheap = s.fix_op.truncate_reduce_lsb(x, sh);
          EXPECT_EQ(shifted.ell, ell);
          EXPECT_EQ(shifted.s, 10 - sh);
          EXPECT_EQ(reduced.ell, ell - sh);
          EXPECT_EQ(cheap.ell, ell - sh);
          EXPECT_EQ(rounded.party, e == Entry::Public ? PUBLIC : s.party);
          const auto got_round = s.reveal(rounded), got_sticky = s.reveal(sticky), got_shift = s.reveal(shifted);
          const auto got_reduced = s.reveal(reduced), got_carries = s.reveal(with_carries), got_cheap = s.reveal(cheap);
          for (int i = 0; i < m; ++i) {
            const std::string where = std::to_string(ell) + " bits by " + std::to_string(sh) + " " + entry_name(e) +
                                      (sgn ? " signed " : " unsigned ") + std::to_string(v[i]);
            ASSERT_EQ(got_round[i], round_model(v[i], ell, sh)) << "round " << where;
            ASSERT_EQ(got_sticky[i], sticky_model(v[i], ell, sh)) << "sticky " << where;
            ASSERT_EQ(got_shift[i], shift_model(v[i], sgn, ell, sh)) << "right_shift " << where;
            // The narrowed word has no room for sign bits, so v >> sh is right for signed and
            // unsigned operands alike.
            ASSERT_EQ(got_reduced[i], v[i] >> sh) << "truncate_reduce " << where;
            ASSERT_EQ(got_carries[i], got_reduced[i]) << "truncate_reduce with carries " << where;
            // The cheap result may be one too low, as when that carry is left out: shares 3 and 1
            // make 4, which shifted by 2 is 1, but shifted one by one they give 0 + 0.
            const uint64_t below = (got_reduced[i] - got_cheap[i]) & mask_of(ell - sh);
            ASSERT_LE(below, 1u) << "truncate_reduce_lsb " << where;
          }
        }
      }
    }
  });
}

TEST(FixOp, PublicShiftWithAnMsbHintAndLocalOperations) {
  const int n = 301, ell = 32;
  const auto v = ring_values(n, ell, 77);
  with_fp_session([&](FpSession& s) {
    const FixArray x = s.fix_in(Entry::Shared, v, true, ell, 12);
    // const on x does not cover the words that data points to, so a copy is needed to show that
    // the shifts leave them alone.
    const std::vector<uint64_t> before(x.data, x.data + n);
    // LT against 0 gives the sign bit, which right_shift and msb2wrap take as a hint. Their
    // results must equal those of right_shift and wrap without it.
    const BoolArray msb = s.fix_op.LT(x, 0);
    const auto hinted = s.reveal(s.fix_op.right_shift(x, 12, msb.data));
    const auto plain = s.reveal(s.fix_op.right_shift(x, 12));
    EXPECT_EQ(std::vector<uint64_t>(x.data, x.data + n), before) << "a signed shift leaves its operand's shares";
    const BoolArray wrap = s.fix_op.msb2wrap(x, msb.data);
    const auto got_wrap = s.reveal(wrap), expect_wrap = s.reveal(s.fix_op.wrap(x));
    const auto lsb = s.reveal(s.fix_op.LSB(x));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(hinted[i], shift_model(v[i], true, ell, 12));
      ASSERT_EQ(plain[i], hinted[i]);
      ASSERT_EQ(got_wrap[i], expect_wrap[i]);
      ASSERT_EQ(lsb[i], v[i] & 1);
    }
    // Local operations of PUBLIC arrays stay PUBLIC.
    const FixArray p = s.fix_in(Entry::Public, v, true, ell, 12);
    EXPECT_EQ(s.fix_op.LSB(p).party, PUBLIC);
    EXPECT_EQ(s.fix_op.reduce(p, 5).party, PUBLIC);
    EXPECT_EQ(s.fix_op.truncate_reduce_lsb(p, 5).party, PUBLIC);
    const FixArray r = s.fix_op.reduce(p, 5);
    // A PUBLIC array holds plain values, so data can be read without reveal.
    for (int i = 0; i < n; ++i) ASSERT_EQ(r.data[i], v[i] & 31);
  });
}

TEST(FixOp, SecretRightShiftMatchesThePublicShift) {
  const int ell = 32, per_k = 23;
  with_fp_session([&](FpSession& s) {
    for (int bound : {5, 4, 1, 0}) {
      // Becomes the smallest power of two that is at least bound: 8 for bound 5, which tests k = 0
      // to 5, and 4 for bound 4, which tests 0 to 3. Bounds 1 and 0 leave only k = 0.
      int shifts = 1;
      while (shifts < bound) shifts *= 2;  // valid shifts: 0 <= k <= bound and k < 2^ceil(log2 bound)
      std::vector<uint64_t> v, k;
      for (int kk = 0; kk <= bound && kk < shifts; ++kk) {
        const auto part = ring_values(per_k, ell, 100 + kk);
        v.insert(v.end(), part.begin(), part.end());
        // v and k grow together, so that v[i] is shifted by k[i].
        k.insert(k.end(), per_k, kk);
      }
      for (auto [ek, sgn] : {std::pair{Entry::Shared, true}, std::pair{Entry::Shared, false},
                             std::pair{Entry::Public, true}, std::pair{Entry::Bob, false}}) {
        const FixArray x = s.fix_in(Entry::Shared, v, sgn, ell, 7), K = s.fix_in(ek, k, false, 8);
        const FixArray r = s.fix_op.right_shift(x, K, bound);
        EXPECT_EQ(r.ell, ell);
        EXPECT_EQ(r.s, 7) << "a secret shift keeps the scale";
        const auto got = s.reveal(r);
        for (size_t i = 0; i < v.size(); ++i)
          ASSERT_EQ(got[i], shift_model(v[i], sgn, ell, static_cast<int>(k[i])))
              << "bound " << bound << " k " << k[i] << " " << entry_name(ek) << (sgn ? " signed " : " unsigned ")
              << v[i];
      }
    }
    // A power-of-two bound reads k = bound as 0.
    const FixArray x = s.fix_in(Entry::Shared, {1000, 1000}, false, ell), K = s.fix_in(Entry::Shared, {4, 3}, false, 8);
    // k = 4 gives 1000 back, and k = 3 gives 1000 / 8 = 125.
    EXPECT_EQ(s.reveal(s.fix_op.right_shift(x, K, 4)), (std::vector<uint64_t>{1000, 125}));
  });
}

TEST(FixOp, SecretLeftShiftForEveryAmount) {
  struct Case {
    int ell, ell_out, bound;
  } cases[] = {
      {16, 24, 8},   // every product fits: w = bound + 2
      {8, 10, 12},   // w = ell_out = 10: shifts of 9 and more give 0
      {20, 20, 0},   // only k = 0: x unchanged
      {12, 16, 0},   // only k = 0: x extended
      {16, 12, 0},   // only k = 0: x reduced
      {16, 18, 1},
      {20, 40, 15},  // ell_out beyond x.ell + w: the exact 37-bit product, extended
  };
  const int per_k = 17;
  with_fp_session([&](FpSession& s) {
    for (const Case& c : cases) {
      // Width of the factor 2^k; amounts of w - 1 or more give 0. Taken from bound + 2, that limit
      // lies past the bound. Only the case from 8 to 10 bits reaches it, with w = 10 and amounts 9
      // to 12.
      const int w = std::min(c.bound + 2, c.ell_out);
      std::vector<uint64_t> v, k;
      for (int kk = 0; kk <= c.bound; ++kk) {
        const auto part = ring_values(per_k, c.ell, 200 + kk);
        v.insert(v.end(), part.begin(), part.end());
        k.insert(k.end(), per_k, kk);
      }
      for (auto [ex, ek, sgn] : {std::tuple{Entry::Shared, Entry::Shared, true},
                                 std::tuple{Entry::Shared, Entry::Shared, false},
                                 std::tuple{Entry::Public, Entry::Shared, true},
                                 std::tuple{Entry::Alice, Entry::Public, false}}) {
        const FixArray x = s.fix_in(ex, v, sgn, c.ell, 3), K = s.fix_in(ek, k, false, 6);
        const FixArray r = s.fix_op.left_shift(x, K, c.ell_out, c.bound);
        EXPECT_EQ(r.ell, c.ell_out);
        EXPECT_EQ(r.s, 3);
        const auto got = s.reveal(r);
        for (size_t i = 0; i < v.size(); ++i) {
          // The value is widened with its sign, then made unsigned before the shift, because
          // shifting a negative number left is undefined before C++20. The mask cuts out the
          // result word: -1 by 3 is 0x3F8 in 10 bits.
          const __int128 value = sgn ? as_signed(v[i], c.ell) : static_cast<__int128>(v[i]);
          const uint64_t want =
              static_cast<int>(k[i]) >= w - 1 && c.bound > 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(value) << k[i]) & mask_of(c.ell_out);
          ASSERT_EQ(got[i], want) << c.ell << "->" << c.ell_out << " bound " << c.bound << " k " << k[i]
                                  << " " << entry_name(ex) << "<<" << entry_name(ek) << (sgn ? " signed " : " unsigned ")
                                  << v[i];
        }
      }
    }
  });
}

TEST(FixOp, EmptyArraysCompleteEverywhere) {
  with_fp_session([&](FpSession& s) {
    const FixArray x = s.fix_in(Entry::Shared, {}, true, 32, 8), y = s.fix_in(Entry::Alice, {}, true, 32, 8);
    const BoolArray c = s.bool_in(Entry::Shared, {});
    // A braced list evaluates its items from left to right, so both parties make these calls in
    // the same order. As function arguments the order would be open, and the parties could fall
    // out of step.
    const FixArray results[] = {
        s.fix_op.mul(x, y, 48),          s.fix_op.extend(x, 40),  s.fix_op.if_else(c, x, y),
        s.fix_op.abs(x),                 s.fix_op.right_shift(x, 4), s.fix_op.truncate_reduce(x, 4),
        s.fix_op.truncate_with_sticky_bit(x, 4), s.fix_op.round_ties_to_even(x, 4),
        s.fix_op.left_shift(x, s.fix_in(Entry::Shared, {}, false, 8), 32, 6),
        s.fix_op.right_shift(x, s.fix_in(Entry::Shared, {}, false, 8), 6), s.fix_op.B2A(c, false, 16),
        s.fix_op.output(BOB, x),
    };
    for (const auto& r : results) EXPECT_EQ(r.size, 0);
    const BoolArray bits[] = {s.fix_op.LT(x, y), s.fix_op.EQ(x, y), s.fix_op.wrap(s.fix_op.reduce(x, 20)),
                              std::get<1>(s.fix_op.MSB_and_zero_test(x)), s.bool_op.AND(c, c)};
    for (const auto& b : bits) EXPECT_EQ(b.size, 0);
    EXPECT_TRUE(s.reveal(x).empty());
    // Both parties are still in step: one element after the empty calls.
    const FixArray one = s.fix_in(Entry::Shared, {5}, true, 32, 0);
    // Had an empty call made one party send what the other did not read, this product would be
    // likely to fail.
    EXPECT_EQ(s.reveal(s.fix_op.mul(one, one, 32))[0], 25u);
  });
}
