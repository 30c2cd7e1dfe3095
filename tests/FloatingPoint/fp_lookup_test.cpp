#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fp_values.h"

using vesk_test::Entry;
using vesk_test::FpOpSession;
using vesk_test::mask_of;
using vesk_test::with_fp_op;

namespace {

std::vector<uint64_t> random_words(int n, int mb, int eb, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> w(n);
  for (auto& v : w) v = rng() & mask_of(fp_word_bits(mb, eb));
  return w;
}

// The piece holding v by counting the knots at or below it; -1 for none.
int piece_of(uint64_t v, const std::vector<uint64_t>& t, int P) {
  const int L = static_cast<int>(t.size());
  int below = 0;
  for (uint64_t k : t) below += k <= v;
  if (L == P - 1) return below;
  if (L == P) return below == 0 ? -1 : below - 1;
  if (L == P + 1) return below == 0 || below == L ? -1 : below - 1;
  return -1;
}

// Every result row against the clear piece search, for every index value of `bits` bits.
void check_coeffs(int P, const std::vector<uint64_t>& knots, int rows, int bits, int mb, int eb) {
  std::vector<std::vector<uint64_t>> coeffs;
  for (int r = 0; r < rows; ++r) coeffs.push_back(random_words(P, mb, eb, 100 + r));
  std::vector<uint64_t> idx;
  for (uint64_t v = 0; v < (1u << bits); ++v) idx.push_back(v);
  with_fp_op([&](FpOpSession& f) {
    const FixArray I = f.s.fix_in(Entry::Shared, idx, false, bits);
    // Only ALICE's knots are read.
    const std::vector<uint64_t> mine = f.party() == ALICE ? knots : std::vector<uint64_t>{};
    const std::vector<FPArray> got = f.fp.GetCoeffs(coeffs, mine, I, P, mb, eb);
    ASSERT_EQ(got.size(), static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      EXPECT_EQ(got[r].m_bits, mb);
      const auto w = f.reveal(got[r]);
      for (size_t i = 0; i < idx.size(); ++i) {
        const int p = piece_of(idx[i], knots, P);
        const uint64_t want = p < 0 ? 0 : coeffs[r][p];
        ASSERT_EQ(pack_fp_word(w[i], mb, eb), want) << "P " << P << " knots " << knots.size() << " row " << r
                                                    << " index " << idx[i] << " piece " << p;
      }
    }
  });
}

std::vector<uint64_t> spaced_knots(int count, int first, int step) {
  std::vector<uint64_t> t;
  for (int k = 0; k < count; ++k) t.push_back(first + step * k);
  return t;
}

}  // namespace

TEST(FPOpLookup, LutReadsEveryIndexBitExactAndZeroBeyondTheTable) {
  for (const auto& format : {std::pair{23, 8}, std::pair{27, 8}}) {
    const int mb = format.first, eb = format.second;
    // Sign and zero flags in every combination among the words.
    std::vector<uint64_t> table = random_words(11, mb, eb, 3);
    table[0] |= 3ULL << (mb + eb + 3);
    table[1] &= ~(3ULL << (mb + eb + 3));
    std::vector<uint64_t> idx;
    for (int rep = 0; rep < 3; ++rep)
      for (uint64_t v = 0; v < 16; ++v) idx.push_back(v);
    with_fp_op([&](FpOpSession& f) {
      const FPArray R = f.fp.LUT(table, f.s.fix_in(Entry::Shared, idx, false, 4), mb, eb);
      EXPECT_EQ(R.party, f.party());
      const auto w = f.reveal(R);
      for (size_t i = 0; i < idx.size(); ++i)
        ASSERT_EQ(pack_fp_word(w[i], mb, eb), idx[i] < table.size() ? table[idx[i]] : 0) << "index " << idx[i];
      // An index held whole by one party reads the same; BOB's table is never read.
      const std::vector<uint64_t> mine = f.party() == ALICE ? table : std::vector<uint64_t>{};
      const auto a = f.reveal(f.fp.LUT(mine, f.s.fix_in(Entry::Bob, idx, false, 4), mb, eb));
      for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(a[i], w[i]);
    });
  }
}

TEST(FPOpLookup, CoeffsInTheThreeLayoutsAtTheirBoundaries) {
  // Five pieces over 5-bit indices: knots 4, 9, 17, 25 (interior), plus ends 2 and 30.
  check_coeffs(5, {4, 9, 17, 25}, 3, 5, 23, 8);
  check_coeffs(5, {2, 4, 9, 17, 25}, 2, 5, 23, 8);
  check_coeffs(5, {2, 4, 9, 17, 25, 30}, 2, 5, 27, 8);
  // Any other count of knots selects nothing.
  check_coeffs(5, {4, 9, 17}, 2, 5, 23, 8);
  check_coeffs(5, {1, 2, 4, 9, 17, 25, 30}, 1, 5, 23, 8);
}

TEST(FPOpLookup, CoeffsWithOnePieceAndWithNoRows) {
  check_coeffs(1, {}, 2, 3, 23, 8);
  check_coeffs(1, {3}, 2, 3, 23, 8);
  check_coeffs(1, {3, 6}, 1, 3, 23, 8);
  with_fp_op([&](FpOpSession& f) {
    const FixArray I = f.s.fix_in(Entry::Shared, {1, 2, 3}, false, 3);
    EXPECT_TRUE(f.fp.GetCoeffs({}, {2, 5}, I, 3, 23, 8).empty());
  });
}

TEST(FPOpLookup, CoeffsWithManyPiecesAgainstThePieceSearch) {
  // 64 pieces in one indicator word; 100 and 129 pieces in chunks of 64 (the last one a single
  // piece), in each layout.
  for (int P : {64, 100, 129}) {
    const std::vector<uint64_t> interior = spaced_knots(P - 1, 1, 1);
    check_coeffs(P, interior, 2, 8, 27, 8);
    std::vector<uint64_t> lower = spaced_knots(P, 0, 1), both = spaced_knots(P + 1, 0, 1);
    for (auto& k : lower) k = k * 255 / P + 1;  // strictly increasing below 256
    for (auto& k : both) k = k * 254 / (P + 1) + 1;
    check_coeffs(P, lower, 1, 8, 23, 8);
    check_coeffs(P, both, 1, 8, 23, 8);
  }
}
