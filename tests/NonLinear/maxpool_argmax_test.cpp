/*
 * Checks the shared maximum of each matrix row, and the shared position and value of a vector's
 * maximum, over two primes and two ring widths. Cases are encoded and split into shares before the
 * session. Each party then runs them in the same order through the protocol object that fits the
 * case's algebra, and the sums of the output shares are compared with the plain result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "NonLinear/argmax.h"
#include "NonLinear/maxpool.h"
#include "shares.h"
#include "support/ot_session.h"
#include "utils/prime_table.h"

using vesk_test::Algebra;
using vesk_test::with_ot_packs;

namespace {

const uint64_t kP32 = vesk::default_prime_mod.at(32);
const uint64_t kP41 = vesk::default_prime_mod.at(41);

// Small signed values, so that every pairwise difference stays inside the signed half-range.
std::vector<int64_t> random_values(int n, std::mt19937_64& rng, bool with_ties) {
  // Values lie in -1000..1000, so a difference is at most 2000 in size. With ties, the maximum is
  // copied to the middle and the last position: for n = 5, positions 2 and 4.
  std::vector<int64_t> v(n);
  for (auto& x : v) x = static_cast<int64_t>(rng() % 2001) - 1000;
  if (with_ties && n > 2) v[n - 1] = v[n / 2] = *std::max_element(v.begin(), v.end());
  return v;
}

// A matrix stored row by row, with its shares and the row maxima indexed by party number.
struct PoolCase {
  Algebra alg;
  int rows, cols;
  std::vector<int64_t> values;
  std::vector<uint64_t> share[3], out[3];
};

}  // namespace

TEST(MaxPoolProtocol, RowMaximaForFieldAndRing) {
  std::mt19937_64 rng(7);
  std::vector<PoolCase> cases;
  const Algebra algs[] = {{true, kP41, 41}, {true, kP32, 32}, {false, 0, 32}, {false, 0, 41}};
  for (const auto& alg : algs)
    for (auto [rows, cols] : {std::pair{5, 1}, std::pair{6, 2}, std::pair{9, 9}, std::pair{3, 16}}) {
      PoolCase c{alg, rows, cols, random_values(rows * cols, rng, true), {}, {}};
      // Each value v becomes -|v| - 1, between -1001 and -1, so a maximum that started from 0
      // would be wrong in these rows.
      for (int r = 0; r < rows && cols > 1; r += 2)  // all-negative rows
        for (int j = 0; j < cols; ++j) c.values[r * cols + j] = -std::abs(c.values[r * cols + j]) - 1;
      std::vector<uint64_t> e;
      for (int64_t v : c.values) e.push_back(alg.encode(v));
      vesk_test::share(alg, e, rng, c.share[ALICE], c.share[BOB]);
      cases.push_back(c);
    }
  uint64_t traffic[3] = {0, 0, 0};
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    MaxPoolProtocol<uint64_t> field41(party, FIELD, io, 41, 4, kP41, ot), field32(party, FIELD, io, 32, 4, kP32, ot);
    MaxPoolProtocol<uint64_t> ring32(party, RING, io, 32, 4, 0, ot), ring41(party, RING, io, 41, 4, 0, ot);
    for (auto& c : cases) {
      auto& proto = c.alg.field ? (c.alg.l == 41 ? field41 : field32) : (c.alg.l == 41 ? ring41 : ring32);
      c.out[party].assign(c.rows, 0);
      // Both channels are counted, so traffic in either one would show up in the single-column
      // check.
      const uint64_t before = io->io->bytes_sent + io->io_rev->bytes_sent;
      proto.funcMaxMPC(c.rows, c.cols, c.share[party].data(), c.out[party].data(), nullptr, false);
      if (c.cols == 1) traffic[party] += io->io->bytes_sent + io->io_rev->bytes_sent - before;
    }
  });
  EXPECT_EQ(traffic[ALICE] + traffic[BOB], 0u) << "a single column needs no protocol";
  for (const auto& c : cases) {
    for (int r = 0; r < c.rows; ++r) {
      // Row r covers entries r * cols up to (r + 1) * cols: in the 6x2 case row 2 is entries 4 and
      // 5.
      const int64_t expect = *std::max_element(c.values.begin() + r * c.cols, c.values.begin() + (r + 1) * c.cols);
      // Ring shares are full 64-bit words; add reduces their sum to l bits before the comparison.
      ASSERT_EQ(c.alg.add(c.out[ALICE][r], c.out[BOB][r]), c.alg.encode(expect))
          << (c.alg.field ? "field" : "ring") << c.alg.l << " " << c.rows << "x" << c.cols << " row " << r;
    }
  }
}

TEST(ArgMaxProtocol, PositionAndValueOfTheMaximum) {
  struct Case {
    Algebra alg;
    std::vector<int64_t> values;
    std::vector<uint64_t> share[3];
    uint64_t idx[3], max[3];
  };
  std::mt19937_64 rng(11);
  std::vector<Case> cases;
  const Algebra algs[] = {{true, kP32, 32}, {true, kP41, 41}, {false, 0, 32}, {false, 0, 41}};
  for (const auto& alg : algs) {
    // These cover a single element, all equal, all negative, ties in the interior, and a maximum
    // in the last of nine places. The sizes below add 16 and its successor 17, then 33 and 100.
    std::vector<std::vector<int64_t>> vectors = {{42}, {7, 7}, {-3, -1, -2}, {1, 5, 5, 5, 2}, {-9, -9, -9, -9, -9, -9, -9, -9, -8}};
    for (int n : {16, 17, 33, 100}) vectors.push_back(random_values(n, rng, true));
    for (auto& v : vectors) {
      Case c{alg, v, {}, {}, {}};
      std::vector<uint64_t> e;
      for (int64_t x : v) e.push_back(alg.encode(x));
      vesk_test::share(alg, e, rng, c.share[ALICE], c.share[BOB]);
      cases.push_back(c);
    }
  }
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    ArgMaxProtocol<uint64_t> f32(party, FIELD, io, 32, 4, kP32, ot), f41(party, FIELD, io, 41, 4, kP41, ot);
    ArgMaxProtocol<uint64_t> r32(party, RING, io, 32, 4, 0, ot), r41(party, RING, io, 41, 4, 0, ot);
    for (auto& c : cases) {
      // The case's algebra picks the object on both sides, so the parties agree on modulus and
      // width for each call.
      auto& proto = c.alg.field ? (c.alg.l == 41 ? f41 : f32) : (c.alg.l == 41 ? r41 : r32);
      proto.ArgMaxMPC(static_cast<int>(c.values.size()), c.share[party].data(), &c.idx[party], true, &c.max[party]);
    }
  });
  for (const auto& c : cases) {
    // Ties make the position matter: {1, 5, 5, 5, 2} must give 1, and {7, 7} must give 0.
    const auto best = std::max_element(c.values.begin(), c.values.end());  // first of equal maxima
    const uint64_t pos = static_cast<uint64_t>(best - c.values.begin());
    // The position is shared in the same algebra as the values, so it is reconstructed with the
    // same add.
    EXPECT_EQ(c.alg.add(c.idx[ALICE], c.idx[BOB]), pos)
        << (c.alg.field ? "field" : "ring") << c.alg.l << " size " << c.values.size();
    EXPECT_EQ(c.alg.add(c.max[ALICE], c.max[BOB]), c.alg.encode(*best))
        << (c.alg.field ? "field" : "ring") << c.alg.l << " size " << c.values.size();
  }
}
