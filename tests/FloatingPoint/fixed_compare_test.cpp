/*
 * Checks comparisons, wrap detection, zero tests and absolute value on two-party fixed-point
 * values. Less-than is taken as the top bit of the ell-bit difference, which msb_of_difference
 * computes on plain words; it agrees with signed order only while the signed difference fits in
 * ell bits. Random pairs therefore stay in that range, and edge pairs are placed after them. Some
 * tests choose each party's share directly, because a carry depends on the shares and not on the
 * value alone.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "fixed_values.h"
#include "fp_session.h"

using vesk_test::as_signed;
using vesk_test::Entry;
using vesk_test::FpSession;
using vesk_test::kAllEntries;
using vesk_test::mask_of;
using vesk_test::small_signed_values;
using vesk_test::with_fp_session;

namespace {

// Two parallel lists of equal length; x[i] is compared with y[i].
struct Pairs {
  std::vector<uint64_t> x, y;
};

// Pairs whose difference stays in the signed range, then the edges: equal values, differences at
// both limits of the range, and the out-of-range pairs whose answer is the MSB of the difference.
Pairs comparison_pairs(int n, int ell, uint64_t seed) {
  // Values of ell - 1 signed bits cannot overflow when subtracted: at 8 bits they lie in -64 to
  // 63, so differences stay within -127 to 127.
  Pairs p{small_signed_values(n, ell - 1, ell, seed), small_signed_values(n, ell - 1, ell, seed + 1)};
  // Needs ell of at least 2, or the shift by ell - 2 would be negative. At 8 bits m, quarter and
  // half are 255, 64 and 128.
  const uint64_t m = mask_of(ell), quarter = 1ULL << (ell - 2), half = 1ULL << (ell - 1);
  const std::pair<uint64_t, uint64_t> edges[] = {
      {42, 42},                          // equal
      {(0 - quarter) & m, quarter},      // x - y = -2^(ell-1): the lowest difference, 1
      {quarter - 1, (0 - quarter) & m},  // x - y = 2^(ell-1) - 1: the highest difference, 0
      {half, half - 1},                  // most negative vs most positive: difference 1, so 0
      {half - 1, half},                  // the reverse: difference all ones, so 1
      {200 & m, 10},                     // as unsigned 8-bit: 190 has bit 7 set, so 1 at 8 bits
  };
  // Order matters: the test below takes the last y as its constant and reads the last six results
  // by position.
  for (const auto& [a, b] : edges) {
    p.x.push_back(a);
    p.y.push_back(b);
  }
  return p;
}

// Needs no mask after the subtraction, because bits above ell - 1 do not affect the one extracted.
// At 8 bits, 200 - 10 = 190 is 10111110 in binary and gives 1.
uint8_t msb_of_difference(uint64_t a, uint64_t b, int ell) { return ((a - b) >> (ell - 1)) & 1; }

}  // namespace

TEST(FixOp, OrderAndEqualityOverWidthsAndEntries) {
  const int n = 301;
  with_fp_session([&](FpSession& s) {
    for (int ell : {8, 16, 32, 64}) {
      const Pairs p = comparison_pairs(n, ell, ell);
      const int size = static_cast<int>(p.x.size());
      const uint64_t c = p.y[size - 1];
      for (Entry ex : kAllEntries) {
        const FixArray X = s.fix_in(ex, p.x, true, ell, 4);
        for (Entry ey : kAllEntries) {
          const FixArray Y = s.fix_in(ey, p.y, true, ell, 4);
          const BoolArray r[] = {s.fix_op.LT(X, Y), s.fix_op.GT(X, Y), s.fix_op.LE(X, Y), s.fix_op.GE(X, Y),
                                 s.fix_op.EQ(X, Y)};
          for (const auto& b : r) EXPECT_EQ(b.party, s.party_of({ex, ey}));
          std::vector<uint8_t> got[5];
          for (int k = 0; k < 5; ++k) got[k] = s.reveal(r[k]);
          for (int i = 0; i < size; ++i) {
            // gt is worked out on its own and not as the inverse of lt: for 192 and 64 at 8 bits
            // both differences are 128, so LT and GT are both 1, and LE and GE both 0.
            const uint8_t lt = msb_of_difference(p.x[i], p.y[i], ell), gt = msb_of_difference(p.y[i], p.x[i], ell);
            const std::string where = std::to_string(ell) + " bits " + entry_name(ex) + "/" + entry_name(ey) +
                                      " element " + std::to_string(i);
            ASSERT_EQ(got[0][i], lt) << "LT " << where;
            ASSERT_EQ(got[1][i], gt) << "GT " << where;
            ASSERT_EQ(got[2][i], gt ^ 1) << "LE " << where;
            ASSERT_EQ(got[3][i], lt ^ 1) << "GE " << where;
            ASSERT_EQ(got[4][i], p.x[i] == p.y[i]) << "EQ " << where;
            // From index n on lie the edge pairs, some of which leave the signed range, where the
            // top bit no longer matches signed order.
            if (i < n) {
              ASSERT_EQ(lt, as_signed(p.x[i], ell) < as_signed(p.y[i], ell)) << "in range " << where;
            }
          }
        }
        // Against a constant (c AND mask(ell)), also beyond the width for EQ.
        const auto lt_c = s.reveal(s.fix_op.LT(X, c)), gt_c = s.reveal(s.fix_op.GT(X, c));
        const auto le_c = s.reveal(s.fix_op.LE(X, c)), ge_c = s.reveal(s.fix_op.GE(X, c));
        // Masked to 8, 16 or 32 bits the wide constant is 42 and matches the first edge pair; at
        // 64 bits its high bit counts, and 42 does not match.
        const auto eq_c = s.reveal(s.fix_op.EQ(X, c)), eq_wide = s.reveal(s.fix_op.EQ(X, (1ULL << 63) | 42));
        for (int i = 0; i < size; ++i) {
          const uint8_t lt = msb_of_difference(p.x[i], c, ell), gt = msb_of_difference(c, p.x[i], ell);
          ASSERT_EQ(lt_c[i], lt);
          ASSERT_EQ(gt_c[i], gt);
          ASSERT_EQ(le_c[i], gt ^ 1);
          ASSERT_EQ(ge_c[i], lt ^ 1);
          ASSERT_EQ(eq_c[i], p.x[i] == c);
          ASSERT_EQ(eq_wide[i], p.x[i] == (((1ULL << 63) | 42) & mask_of(ell)));
        }
      }
      // The named edges at the end of the table, read as unsigned: signedness does not change the
      // comparison, which is the MSB of the difference either way.
      if (ell == 8) {
        const FixArray X = s.fix_in(Entry::Shared, p.x, false, 8), Y = s.fix_in(Entry::Shared, p.y, false, 8);
        const auto lt = s.reveal(s.fix_op.LT(X, Y));
        EXPECT_EQ((std::vector<uint8_t>(lt.end() - 6, lt.end())), (std::vector<uint8_t>{0, 1, 0, 0, 1, 1}));
      }
    }
  });
}

TEST(FixOp, WrapAndZeroTestAtTheShareBoundaries) {
  with_fp_session([&](FpSession& s) {
    // Stops at 63 so that 1 << ell and the sum of two shares both fit in 64 bits; the largest sum
    // is 2^64 - 2.
    for (int ell : {1, 8, 31, 63}) {
      const uint64_t m = mask_of(ell), top = 1ULL << ell;
      // (ALICE's share, BOB's share): sums of exactly 2^ell, zero shares, and the largest sum.
      const std::vector<std::pair<uint64_t, uint64_t>> shares = {
          {1, top - 1}, {m, 1}, {0, 0}, {0, 1}, {1, 0}, {0, m}, {m, 0}, {m, m}, {top / 2, top / 2}, {3 & m, 0}};
      std::vector<uint64_t> a, b;
      for (const auto& [x, y] : shares) a.push_back(x & m), b.push_back(y & m);
      const FixArray X = s.fix_shares(a, b, false, ell);
      auto [w, z] = s.fix_op.wrap_and_zero_test(X);
      const auto got_w = s.reveal(w), got_z = s.reveal(z), got_wrap = s.reveal(s.fix_op.wrap(X));
      for (size_t i = 0; i < a.size(); ++i) {
        // At 8 bits, shares 1 and 255 sum to 256, which is both a wrap and a zero; 0 and 0 is a
        // zero without a wrap.
        ASSERT_EQ(got_w[i], a[i] + b[i] >= top) << ell << " bits, shares " << a[i] << " + " << b[i];
        ASSERT_EQ(got_wrap[i], got_w[i]);
        ASSERT_EQ(got_z[i], ((a[i] + b[i]) & m) == 0) << ell << " bits, shares " << a[i] << " + " << b[i];
      }
    }
  });
}

TEST(FixOp, MsbAndZeroTestAndLessThanWithEquality) {
  with_fp_session([&](FpSession& s) {
    for (int ell : {2, 8, 16, 32, 64}) {
      const uint64_t m = mask_of(ell), half = 1ULL << (ell - 1);
      auto v = small_signed_values(64, ell, ell, ell);
      v.insert(v.end(), {0, half, half - 1, m});
      for (Entry e : kAllEntries) {
        const FixArray X = s.fix_in(e, v, true, ell, 2);
        auto [msb, zero] = s.fix_op.MSB_and_zero_test(X);
        EXPECT_EQ(msb.party, e == Entry::Public ? PUBLIC : s.party);
        const auto got_msb = s.reveal(msb), got_zero = s.reveal(zero);
        for (size_t i = 0; i < v.size(); ++i) {
          ASSERT_EQ(got_msb[i], (v[i] >> (ell - 1)) & 1) << ell << " " << entry_name(e) << " value " << v[i];
          ASSERT_EQ(got_zero[i], v[i] == 0) << ell << " " << entry_name(e) << " value " << v[i];
        }
      }
      // 0 from shares that sum to 2^ell, and 2^(ell-1) from shares whose low parts carry.
      const FixArray edge = s.fix_shares({(half + 1) & m, half - 1}, {half - 1, 1}, false, ell);
      // At 8 bits the shares are 129 + 127 = 256, so the value is 0 although one share has its top
      // bit set, and 127 + 1 = 128, whose top bit comes purely from the carry.
      auto [msb, zero] = s.fix_op.MSB_and_zero_test(edge);
      EXPECT_EQ(s.reveal(msb), (std::vector<uint8_t>{0, 1})) << ell;
      EXPECT_EQ(s.reveal(zero), (std::vector<uint8_t>{1, 0})) << ell;

      const auto x = small_signed_values(40, ell - 1, ell, 5), y = small_signed_values(40, ell - 1, ell, 6);
      auto xs = x, ys = y;
      xs.push_back(9), ys.push_back(9);
      const FixArray X = s.fix_in(Entry::Shared, xs, true, ell), Y = s.fix_in(Entry::Bob, ys, true, ell);
      auto [lt, eq] = s.fix_op.LT_and_EQ(X, Y);
      auto [lt_c, eq_c] = s.fix_op.LT_and_EQ(X, 9);
      const auto got_lt = s.reveal(lt), got_eq = s.reveal(eq), got_lt_c = s.reveal(lt_c), got_eq_c = s.reveal(eq_c);
      for (size_t i = 0; i < xs.size(); ++i) {
        ASSERT_EQ(got_lt[i], as_signed(xs[i], ell) < as_signed(ys[i], ell));
        ASSERT_EQ(got_eq[i], xs[i] == ys[i]);
        // At 2 bits the constant 9 does not fit the width, so the reference here is the top bit of
        // the difference and not signed order.
        ASSERT_EQ(got_lt_c[i], msb_of_difference(xs[i], 9, ell));
        ASSERT_EQ(got_eq_c[i], xs[i] == 9);
      }
    }
  });
}

TEST(FixOp, AbsoluteValueKeepsTheMostNegative) {
  with_fp_session([&](FpSession& s) {
    for (int ell : {8, 32, 64}) {
      const uint64_t m = mask_of(ell), half = 1ULL << (ell - 1);
      auto v = small_signed_values(100, ell, ell, ell + 3);
      v.push_back(half);  // -2^(ell-1) stays itself
      for (Entry e : kAllEntries) {
        const FixArray r = s.fix_op.abs(s.fix_in(e, v, true, ell, 3));
        EXPECT_EQ(r.party, e == Entry::Public ? PUBLIC : s.party);
        EXPECT_EQ(r.s, 3);
        const auto got = s.reveal(r);
        for (size_t i = 0; i < v.size(); ++i) {
          const int64_t x = as_signed(v[i], ell);
          // Negation is modulo 2^ell: at 8 bits 0xFD is -3 and becomes 3, while 0x80 negates to
          // itself.
          ASSERT_EQ(got[i], (x < 0 ? 0 - v[i] : v[i]) & m) << ell << " " << entry_name(e) << " value " << x;
        }
        EXPECT_EQ(got.back(), half);
      }
    }
  });
}
