/*
 * Checks the exact operations of FixOp: table lookups, digit splitting, leading-bit marking,
 * maxima and sums. The tests enter words as shares through fix_in, call fix_op, open the result
 * and compare it without tolerance against a cleartext computation on the same words. Both parties
 * build tables and inputs separately, so generators are seeded to make them agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fixed_values.h"
#include "fp_session.h"

using vesk_test::as_signed;
using vesk_test::Entry;
using vesk_test::FpSession;
using vesk_test::mask_of;
using vesk_test::small_signed_values;
using vesk_test::with_fp_session;

namespace {

std::vector<uint64_t> random_words(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  for (auto& w : v) w = rng();
  return v;
}

// The leading-zero builtin is undefined for 0, so 0 is mapped to position 0, which is also where
// the one-hot test expects its mark. For 12 the builtin gives 60, hence bit 3.
int top_bit(uint64_t v) { return v == 0 ? 0 : 63 - __builtin_clzll(v); }

}  // namespace

TEST(FixOpLut, EveryIndexOnTheDirectAndTheSplitPath) {
  // 1 and 8 bits take one lookup, 9 the split into two sub-tables, 12 sixteen, 14 the limit of 64.
  struct Case {
    int ell_in, ell_out, extra;  // extra: index bits above ell_in that the lookup must ignore
    bool signed_;
  } cases[] = {{1, 5, 2, true}, {8, 13, 3, true}, {9, 64, 1, false}, {12, 10, 4, true}, {14, 7, 2, false}};
  with_fp_session([&](FpSession& s) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ell_in);
      // Entries of 64 bits, cut to ell_out.
      const std::vector<uint64_t> table = random_words(size_t{1} << c.ell_in, 100 + c.ell_in);
      const int ell = c.ell_in + c.extra;
      std::mt19937_64 rng(c.ell_in);
      std::vector<uint64_t> x;
      const uint64_t count = uint64_t{1} << c.ell_in;
      // Up to 12 bits every index is looked up, with random bits added above it; these cannot
      // change the low ell_in bits.
      if (c.ell_in <= 12) {
        for (uint64_t j = 0; j < count; ++j) x.push_back((j + (rng() << c.ell_in)) & mask_of(ell));
      } else {
        // The 14-bit table is sampled: both ends, the two indices at the 8-bit border, and random
        // ones.
        for (uint64_t j : {uint64_t{0}, uint64_t{255}, uint64_t{256}, count - 1}) x.push_back(j);
        for (int i = 0; i < 600; ++i) x.push_back(rng() & mask_of(ell));
      }
      // x and x + 2^ell_in give one entry.
      x.push_back((x[1] + count) & mask_of(ell));
      // The input's scale 3 must not show in the result, whose scale 7 is the one passed to LUT.
      const FixArray X = s.fix_in(Entry::Shared, x, false, ell, 3);
      const FixArray r = s.fix_op.LUT(table, X, c.signed_, c.ell_out, 7, c.ell_in);
      EXPECT_EQ(r.party, s.party);
      EXPECT_EQ(r.signed_, c.signed_);
      EXPECT_EQ(r.ell, c.ell_out);
      EXPECT_EQ(r.s, 7);
      EXPECT_EQ(r.modulus, 0u);
      const auto got = s.reveal(r);
      ASSERT_EQ(got.size(), x.size());
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(got[i], table[x[i] & (count - 1)] & mask_of(c.ell_out)) << "index " << x[i];
    }
  });
}

TEST(FixOpLut, ResultsReadSignedAndAlicesShareIsFreshEachCall) {
  std::vector<uint64_t> alice_shares[2];
  with_fp_session([&](FpSession& s) {
    // -1, -128 and 127 at 8 bits, held in a table of 16-bit entries.
    const std::vector<uint64_t> table = {0xFFFF, 0x1280, 0x7F, 5};
    const FixArray X = s.fix_in(Entry::Shared, {0, 1, 2, 3}, false, 6);
    for (int call = 0; call < 2; ++call) {
      const FixArray r = s.fix_op.LUT(table, X, true, 8, 0, 2);
      // Both parties run this body on the same captured arrays, so only ALICE writes. The shares
      // are copied because r ends with the round.
      if (s.party == ALICE) alice_shares[call].assign(r.data, r.data + r.size);
      const FixArray p = s.fix_op.output(PUBLIC, r);
      // Only the low 8 bits of an entry count: 0xFFFF is cut to 0xFF and reads -1, 0x1280 to 0x80
      // and reads -128.
      EXPECT_EQ(p.integer(0), -1);
      EXPECT_EQ(p.integer(1), -128);
      EXPECT_EQ(p.integer(2), 127);
      EXPECT_EQ(p.integer(3), 5);
    }
  });
  // Both calls use the same table and indices, so equal shares would mean a repeated mask. Four
  // uniform 8-bit shares agree by chance once in 2^32.
  EXPECT_NE(alice_shares[0], alice_shares[1]);
}

TEST(FixOpDigits, WidthsScalesAndTheReassembledValue) {
  struct Case {
    int ell, d;
    // Listed from the lowest digit up. The top digit takes what is left, so 20 bits in digits of 8
    // give 8, 8 and 4.
    std::vector<int> widths;
  } cases[] = {{16, 8, {8, 8}}, {20, 8, {8, 8, 4}}, {5, 8, {5}}};
  with_fp_session([&](FpSession& s) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.ell);
      auto x = vesk_test::ring_values(200, c.ell, c.ell);
      // Low digits of all ones: a carry out of ALICE's and BOB's digit sums ripples through.
      x.push_back(mask_of(c.ell) >> 1);
      const FixArray X = s.fix_in(Entry::Shared, x, true, c.ell, 10);
      const std::vector<FixArray> digits = s.fix_op.digit_decomposition(X, c.d);
      ASSERT_EQ(digits.size(), c.widths.size());
      std::vector<uint64_t> sum(x.size(), 0);
      for (size_t k = 0; k < digits.size(); ++k) {
        EXPECT_EQ(digits[k].ell, c.widths[k]);
        // Digit k counts units of 2^(k * d), so the scale falls by d each time: 10, 2 and -6 for
        // 20 bits.
        EXPECT_EQ(digits[k].s, 10 - static_cast<int>(k) * c.d);
        EXPECT_FALSE(digits[k].signed_);
        EXPECT_EQ(digits[k].party, s.party);
        const auto v = s.reveal(digits[k]);
        for (size_t i = 0; i < x.size(); ++i) {
          // As an example, 0xABCDE in 20 bits splits into 0xDE, 0xBC and 0xA.
          EXPECT_EQ(v[i], (x[i] >> (k * c.d)) & mask_of(c.widths[k]));
          sum[i] += v[i] << (k * c.d);
        }
      }
      EXPECT_EQ(sum, x);
    }
  });
}

TEST(FixOpLeadingBit, OneHotMarksTheTopSetBitAndPositionZeroForZero) {
  const int ell = 18;
  with_fp_session([&](FpSession& s) {
    auto x = vesk_test::ring_values(150, ell, 7);
    for (int b = 0; b < ell; ++b) x.push_back(uint64_t{1} << b);
    x.push_back(0);
    const FixArray X = s.fix_in(Entry::Shared, x, false, ell, 5);
    // The result is one array per bit position, holding that bit for all elements, so v is indexed
    // by position first and by element second.
    const std::vector<FixArray> oh = s.fix_op.msnzb_one_hot(X, 9);
    ASSERT_EQ(static_cast<int>(oh.size()), ell);
    std::vector<std::vector<uint64_t>> v;
    for (const FixArray& a : oh) {
      EXPECT_EQ(a.ell, 9);
      EXPECT_EQ(a.s, 0);
      EXPECT_FALSE(a.signed_);
      v.push_back(s.reveal(a));
    }
    for (size_t i = 0; i < x.size(); ++i) {
      // Values of at most 1 that sum to 1 leave one marked position; the last check shows that it
      // is the right one.
      int set = 0;
      for (int j = 0; j < ell; ++j) {
        EXPECT_LE(v[j][i], 1u);
        set += static_cast<int>(v[j][i]);
      }
      EXPECT_EQ(set, 1) << x[i];
      EXPECT_EQ(v[top_bit(x[i])][i], 1u) << x[i];  // 0 and 1 both mark position 0
    }
  });
}

// ---- maximum and tree sum ----------------------------------------------------------------------------

namespace {

struct Rows {
  int N, L, ell;
  std::vector<std::vector<uint64_t>> v;  // N rows of L words
};

// Values of magnitude below 2^(ell-2), so that any two differ by less than 2^(ell-1); every third
// row repeats its first value to make ties.
Rows random_rows(int N, int L, int ell, uint64_t seed) {
  Rows r{N, L, ell, {}};
  const auto flat = small_signed_values(N * L, ell - 1, ell, seed);
  for (int j = 0; j < N; ++j) {
    r.v.emplace_back(flat.begin() + j * L, flat.begin() + (j + 1) * L);
    // For L = 5 positions 2 to 4 repeat position 0. With L = 1 the fill writes the value onto
    // itself.
    if (j % 3 == 0) std::fill(r.v[j].begin() + L / 2, r.v[j].end(), r.v[j][0]);
  }
  return r;
}

std::vector<FixArray> enter_rows(FpSession& s, const Rows& r, bool signed_) {
  std::vector<FixArray> x;
  // Each row becomes its own array, and the reductions return one element per array, so results
  // have N elements.
  for (const auto& row : r.v) x.push_back(s.fix_in(Entry::Shared, row, signed_, r.ell, 6));
  return x;
}

}  // namespace

TEST(FixOpReduce, MaximaAndSumsOfRandomRows) {
  with_fp_session([&](FpSession& s) {
    // A length of 1 leaves nothing to compare, and 5 leaves one value without a partner in the
    // first round.
    for (int L : {1, 2, 5, 8, 16}) {
      SCOPED_TRACE(L);
      const Rows r = random_rows(7, L, 20, 30 + L);
      const std::vector<FixArray> x = enter_rows(s, r, true);
      const FixArray mx = s.fix_op.max(x), mg = s.fix_op.max_galder(x), sum = s.fix_op.tree_sum(x);
      for (const FixArray* a : {&mx, &mg, &sum}) {
        EXPECT_EQ(a->size, r.N);
        EXPECT_EQ(a->party, s.party);
        EXPECT_TRUE(a->signed_);
        EXPECT_EQ(a->ell, 20);
        EXPECT_EQ(a->s, 6);
      }
      const auto vm = s.reveal(mx), vg = s.reveal(mg), vs = s.reveal(sum);
      for (int j = 0; j < r.N; ++j) {
        int64_t best = as_signed(r.v[j][0], 20);
        // Raw words may be added although they stand for signed values, since only the sum modulo
        // 2^20 is compared.
        uint64_t total = 0;
        for (uint64_t w : r.v[j]) {
          best = std::max(best, as_signed(w, 20));
          total += w;
        }
        EXPECT_EQ(as_signed(vm[j], 20), best) << "row " << j;
        EXPECT_EQ(as_signed(vg[j], 20), best) << "row " << j;
        EXPECT_EQ(vs[j], total & mask_of(20)) << "row " << j;
      }
    }
  });
}

TEST(FixOpReduce, OnlyTheSignOfTheDifferenceOrdersAndSumsWrap) {
  with_fp_session([&](FpSession& s) {
    const int ell = 8;
    // As 8-bit words these are 253, 2 and 249. In unsigned order 253 would win, but 253 - 2 = 251
    // reads as -5, so 2 is the maximum under either mark.
    const std::vector<uint64_t> row = {static_cast<uint64_t>(-3) & 0xFF, 2, static_cast<uint64_t>(-7) & 0xFF};
    for (bool signed_ : {true, false}) {
      const std::vector<FixArray> x = {s.fix_in(Entry::Shared, row, signed_, ell)};
      EXPECT_EQ(s.reveal(s.fix_op.max(x))[0], 2u) << signed_;
      EXPECT_EQ(s.reveal(s.fix_op.max_galder(x))[0], 2u) << signed_;
    }
    const std::vector<FixArray> y = {s.fix_in(Entry::Shared, {200, 100, 50, 7}, false, ell)};
    // The sum 357 wraps to 101.
    EXPECT_EQ(s.reveal(s.fix_op.tree_sum(y))[0], (200u + 100 + 50 + 7) % 256);
  });
}
