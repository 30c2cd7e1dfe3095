/*
 * Runs LinearOT's products in both roles over one loopback session and compares the opened sum of
 * the two output shares with a product worked out in the clear. A table case goes from `prepare`,
 * which fixes inputs and expected result from a seed, through `run` in each role, to `check` once
 * the session has ended. The later tests call the cross terms, the multiplexer, the size checks
 * and `reconstruct` directly. Both roles must make the same calls in the same order, and each
 * writes just the output slot of its own role. Some tests also read the text the products print,
 * so they depend on its exact wording.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "product_session.h"

using vesk_test::as_signed;
using vesk_test::mask_bits;
using vesk_test::Shared;
using vesk_test::SharedBits;
using vesk_test::with_linear_ot;

namespace {

// A is d1 x d2 and B is d2 x d3, with entries of bwA and bwB bits. With `acc` the d2 terms of an
// entry are summed; without it they stay separate results. `sgnB` counts only when `sgn` is set
// too.
struct Case {
  int d1, d2, d3, bwA, bwB, bwC;
  bool sgn, sgnB, acc, hints;
  MultMode mode;
};

// Smallest e with 2^e >= d2, the room a sum of d2 terms needs beyond bwC. For d2 = 5 the loop
// passes 1, 2 and 4 and stops at 8, giving 3; d2 of 0 or 1 gives 0, as does an unsummed product.
int extra_bits(const Case& c) {
  int e = 0;
  while (c.acc && (1LL << e) < c.d2) ++e;
  return e;
}

std::string describe(const Case& c) {
  return std::to_string(c.d1) + "x" + std::to_string(c.d2) + "x" + std::to_string(c.d3) + " widths " +
         std::to_string(c.bwA) + "," + std::to_string(c.bwB) + "," + std::to_string(c.bwC) + " signed " +
         std::to_string(c.sgn) + std::to_string(c.sgnB) + " acc " + std::to_string(c.acc) + " hints " +
         std::to_string(c.hints) + " mode " + std::to_string(static_cast<int>(c.mode));
}

// Values with the extremes first (0, all ones, the top bit alone), then random ones.
std::vector<uint64_t> values(size_t n, int bw, std::mt19937_64& rng) {
  std::vector<uint64_t> v(n);
  // For 8 bits these are 0, 255 and 128. At 1 bit the last two are both 1, and a vector shorter
  // than three gets only the first of them.
  const uint64_t edge[3] = {0, mask_bits(bw), uint64_t{1} << (bw - 1)};
  for (size_t i = 0; i < n; ++i) v[i] = i < 3 ? edge[i] : rng() & mask_bits(bw);
  return v;
}

// XOR shares of the top bit of the value itself, not of either additive share: 0x80 at 8 bits
// gives 1, however the value is split.
SharedBits top_bits(const std::vector<uint64_t>& v, int bw, std::mt19937_64& rng) {
  std::vector<uint8_t> b(v.size());
  for (size_t i = 0; i < v.size(); ++i) b[i] = (v[i] >> (bw - 1)) & 1;
  return SharedBits(b, rng);
}

// One product's inputs for both roles, and what it must give.
struct Prepared {
  Case c;
  // Additive shares modulo 2^bwA and 2^bwB, unless the mode names a holder, whose share is then
  // the whole value.
  Shared A, B;
  SharedBits msbA, msbB;
  std::vector<uint64_t> expected;
  // Indexed by role, so the two sides never write to the same vector.
  std::vector<uint64_t> out[3];
};

// Depends only on the case and the seed, so equal arguments give the same values and the same
// shares.
Prepared prepare(const Case& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Prepared p{c, {}, {}, {}, {}, {}, {}};
  const size_t sizeA = size_t(c.d1) * c.d2, sizeB = size_t(c.d2) * c.d3;
  const std::vector<uint64_t> a = values(sizeA, c.bwA, rng), b = values(sizeB, c.bwB, rng);
  const bool sB = c.sgn && c.sgnB;
  // A mode that names who knows A must find zeros at the partner, since the product may leave out
  // the terms that the partner's share would bring in.
  p.A = c.mode == MultMode::AliceKnowsA ? Shared::held_by(1, a)
        : c.mode == MultMode::BobKnowsA ? Shared::held_by(2, a)
                                        : Shared(a, c.bwA, rng);
  p.B = c.mode == MultMode::AliceKnowsB ? Shared::held_by(1, b)
        : c.mode == MultMode::BobKnowsB ? Shared::held_by(2, b)
                                        : Shared(b, c.bwB, rng);
  p.msbA = top_bits(a, c.bwA, rng);
  p.msbB = top_bits(b, c.bwB, rng);
  // The modulus of the result: bwC = 16 summed over d2 = 3 gives 18 bits, while the same case
  // unsummed stays at 16.
  const int d = c.bwC + extra_bits(c);
  const size_t sizeC = c.acc ? size_t(c.d1) * c.d3 : size_t(c.d1) * c.d2 * c.d3;
  p.expected.assign(sizeC, 0);
  for (int i = 0; i < c.d1; ++i)
    for (int j = 0; j < c.d3; ++j)
      for (int k = 0; k < c.d2; ++k) {
        // Sign extension to 64 bits lets the wrapping unsigned product serve signed inputs: 0xFD
        // becomes 2^64 - 3, and times 5 its low 16 bits are 0xFFF1, which is -15.
        const uint64_t x = c.sgn ? uint64_t(as_signed(a[i * c.d2 + k], c.bwA)) : a[i * c.d2 + k];
        const uint64_t y = sB ? uint64_t(as_signed(b[k * c.d3 + j], c.bwB)) : b[k * c.d3 + j];
        // Unsummed terms of one entry lie next to each other. In a 2x3x2 product, i = 1, j = 0, k
        // = 2 lands at (1 * 2 + 0) * 3 + 2 = 8; summed, all three k share slot 2.
        const size_t t = c.acc ? size_t(i) * c.d3 + j : (size_t(i) * c.d3 + j) * c.d2 + k;
        p.expected[t] = (p.expected[t] + x * y) & mask_bits(d);
      }
  return p;
}

// Called once per role on the same `Prepared`. It reads the common inputs through copies and
// changes nothing but `out[role]`.
void run(LinearOT& lin, int role, Prepared& p) {
  const Case& c = p.c;
  Shared A = p.A, B = p.B;  // the product must not depend on its inputs surviving
  SharedBits mA = p.msbA, mB = p.msbB;
  // The filler exposes entries the product leaves unwritten. Where zeros are due, two untouched
  // shares would open to 0x1BD5A, or 0xBD5A modulo 2^16, and fail the check.
  p.out[role].assign(p.expected.size(), 0xdead);
  lin.matrix_multiplication(c.d1, c.d2, c.d3, A.s[role].data(), B.s[role].data(), p.out[role].data(), c.bwA, c.bwB,
                            c.bwC, c.sgn, c.sgnB, c.acc, c.mode, c.hints ? mA.s[role].data() : nullptr,
                            c.hints ? mB.s[role].data() : nullptr);
}

// Each share must already be below 2^d by itself; a right sum of unreduced shares is not enough. A
// failed assertion leaves only this function, so `run_table` still checks the remaining cases.
void check(const Prepared& p) {
  const int d = p.c.bwC + extra_bits(p.c);
  for (size_t t = 0; t < p.expected.size(); ++t) {
    ASSERT_EQ(p.out[1][t] & ~mask_bits(d), 0u) << describe(p.c) << ": shares reduced to " << d << " bits";
    ASSERT_EQ(p.out[2][t] & ~mask_bits(d), 0u) << describe(p.c);
    ASSERT_EQ((p.out[1][t] + p.out[2][t]) & mask_bits(d), p.expected[t]) << describe(p.c) << " entry " << t;
  }
}

void run_table(const std::vector<Case>& cases, bool swapped) {
  std::vector<Prepared> ps;
  // Seeds follow the position in the table, so the plain and the swapped run of one table work on
  // identical inputs.
  for (size_t i = 0; i < cases.size(); ++i) ps.push_back(prepare(cases[i], 1000 + i));
  // All cases go through one session, so a product that left the two sides out of step would also
  // upset the cases after it.
  with_linear_ot(swapped, [&](int role, LinearOT& lin) {
    for (Prepared& p : ps) run(lin, role, p);
  });
  // The shares can be added only here, when both roles have finished.
  for (const Prepared& p : ps) check(p);
}

// Every mode with every signedness, summed or not, with and without hints; the shapes and widths
// rotate so that each meets several combinations.
std::vector<Case> mode_table() {
  struct Shape {
    int d1, d2, d3;
  };
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 4}, {2, 2, 3}, {2, 3, 2}, {2, 17, 3}, {3, 1, 2}};
  const int widths[][3] = {{8, 8, 16}, {16, 8, 24}, {12, 2, 14}, {32, 32, 64}};
  std::vector<Case> cases;
  int idx = 0;
  for (int mode = 0; mode <= 4; ++mode)
    for (int sign = 0; sign < 3; ++sign)  // unsigned, both signed, A signed and B unsigned
      for (int acc = 0; acc < 2; ++acc)
        for (int hints = 0; hints < 2; ++hints, ++idx) {
          // `idx` advances with the innermost loop. At idx = 4 (mode 0, both signed, unsummed, no
          // hints) this picks shape 2x17x3 and widths 8, 8, 16.
          const Shape s = shapes[idx % 6];
          const int* w = widths[idx % 4];
          if (acc && w[2] == 64) w = widths[1];  // no room for the sum's extra bits
          cases.push_back({s.d1, s.d2, s.d3, w[0], w[1], w[2], sign > 0, sign == 1, acc == 1, hints == 1,
                           static_cast<MultMode>(mode)});
        }
  return cases;
}

TEST(MatrixMultiplication, EveryModeSignednessAndHintMatchesTheClearProduct) { run_table(mode_table(), false); }

// Inputs and outputs are indexed by role, not by party, so the expected results stay the same when
// the roles trade places.
TEST(MatrixMultiplication, RolesSwappedAsOnOddThreads) { run_table(mode_table(), true); }

TEST(MatrixMultiplication, EdgeCases) {
  using M = MultMode;
  // The 2x0x3 case still has six result entries, which must be overwritten with zeros. The 0x4x3
  // case has none, so it shows only that both roles return and the session can carry on with the
  // next case.
  run_table(
      {
          {1, 1, 1, 8, 8, 16, true, true, false, false, M::None},   // -3 * 5 = -15 (values below)
          {2, 3, 2, 8, 8, 16, false, false, true, false, M::None},  // dim2 = 3: modulo 2^(16 + 2)
          {2, 1, 3, 8, 8, 16, true, true, true, true, M::None},     // dim2 = 1: no widening
          {2, 4, 2, 16, 8, 16, true, true, false, false, M::None},  // bwA = bwC: no wrap for A
          {2, 4, 2, 16, 8, 16, false, false, false, true, M::AliceKnowsB},
          {1, 4, 1, 32, 32, 64, true, true, false, true, M::BobKnowsA},  // 64-bit results
          {1, 4, 1, 1, 8, 8, false, false, true, false, M::None},        // a 1-bit A
          {2, 3, 2, 16, 8, 12, true, true, true, false, M::None},        // bwC < bwA: A has no room to wrap
          {2, 0, 3, 8, 8, 16, true, true, true, false, M::None},         // empty inner dimension: zeros
          {0, 4, 3, 8, 8, 16, true, true, false, false, M::AliceKnowsB},  // no rows: nothing
          {2, 3, 2, 16, 8, 12, false, false, false, true, M::AliceKnowsB},  // B goes bitwise
      },
      false);
}

// The shares of y add to 0x105, which is 5 only after the carry out of 8 bits is dropped. A 16-bit
// product has to correct for that lost 256, or it would be off by 256 times x.
TEST(HadamardProduct, MinusThreeTimesFiveIsMinusFifteen) {
  uint64_t z[3] = {};
  with_linear_ot(false, [&](int role, LinearOT& lin) {
    // x = -3 = 0xFD, y = 5, shared unevenly so that both shares wrap.
    uint64_t x = role == ALICE ? 0x80 : 0x7D, y = role == ALICE ? 0xFE : 0x07;
    lin.hadamard_product(1, &x, &y, &z[role], 8, 8, 16, true, true, MultMode::None, nullptr, nullptr);
  });
  EXPECT_EQ((z[1] + z[2]) & 0xFFFF, uint64_t(-15) & 0xFFFF);
}

TEST(MatrixMultiplication, EqualExtensionCostsWidenB) {
  // Same shapes and widths for A and B: B takes the extra bits, so A stays narrower than the result.
  testing::internal::CaptureStdout();
  // Summing three terms adds 2 bits, so the result has 10 while both operands have 8. One operand
  // must therefore be widened, and the equal costs leave the choice to the tie rule.
  run_table({{3, 3, 3, 8, 8, 8, false, false, true, false, MultMode::None}}, false);
  // Ends the capture begun above; by now both roles have finished, so the text holds what each of
  // them printed.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("bwC > bwA1mode0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("bwC > bwA0mode0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("extend ok \n"), std::string::npos);
  EXPECT_NE(out.find("matmul_cross_terms ok \n"), std::string::npos);
  // A (8 bits, 9 entries of 3 messages) goes bitwise: 9 * ceil(2^24 / 27) OTs per batch at most.
  EXPECT_NE(out.find("num_ot:72 max_num_ot:5592411 batch_size:72\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mul ot ok\n"), std::string::npos);
}

TEST(MatrixMultiplication, SplitBatchesGiveTheSameProducts) {
  // A cap of a few words forces sub-plane parts in the cross terms and the multiplexer products.
  const Case c{3, 5, 4, 8, 8, 16, true, true, true, false, MultMode::None};
  for (int64_t cap : {int64_t{1} << 24, int64_t{8}, int64_t{1}, int64_t{64}}) {
    // The same seed for each cap means the same inputs and the same expected products, so only the
    // batching differs.
    Prepared p = prepare(c, 77);
    testing::internal::CaptureStdout();
    with_linear_ot(false, [&](int role, LinearOT& lin) {
      // Set in both roles before the product starts, so both sides work with the same cap.
      lin.max_batch_words = cap;
      run(lin, role, p);
    });
    // With the capture ended first, a mismatch found by `check` is printed to the real output and
    // not swallowed into `out`.
    const std::string out = testing::internal::GetCapturedStdout();
    check(p);
    // Both roles print to the same stdout, so the count covers the two sides together.
    size_t batches = 0;
    for (size_t at = out.find("mul ot ok\n"); at != std::string::npos; at = out.find("mul ot ok\n", at + 1)) ++batches;
    if (cap == (int64_t{1} << 24))
      EXPECT_EQ(batches, 2u);  // one batch on each side
    else
      EXPECT_GT(batches, 2u) << cap;
  }
}

// The cross terms alone, on shares that are not zero anywhere: a direction the mode does not
// need must add nothing.
TEST(CrossTerms, EachModeAddsOnlyItsDirections) {
  const int d1 = 3, d2 = 4, d3 = 2, bwA = 8, bwB = 6, bwC = 14;
  std::mt19937_64 rng(5);
  const Shared A(values(d1 * d2, bwA, rng), bwA, rng), B(values(d2 * d3, bwB, rng), bwB, rng);
  // Indexed by mode, then `acc`, then role.
  std::vector<uint64_t> K[5][2][3];
  for (bool acc : {true, false})
    with_linear_ot(false, [&](int role, LinearOT& lin) {
      for (int mode = 0; mode <= 4; ++mode) {
        // Fresh copies for each mode: whatever a call does to its inputs reaches neither the next
        // mode nor the expected values computed below.
        Shared a = A, b = B;
        std::vector<uint64_t>& k = K[mode][acc][role];
        // Starts from zero so that what is opened later is the cross terms alone: 6 entries
        // summed, 24 not.
        k.assign(acc ? d1 * d3 : d1 * d2 * d3, 0);
        lin.matmul_cross_terms(d1, d2, d3, a.s[role].data(), b.s[role].data(), k.data(), bwA, bwB, bwC, acc,
                               static_cast<MultMode>(mode));
      }
    });
  for (bool acc : {true, false})
    for (int mode = 0; mode <= 4; ++mode) {
      // ALICE's A with BOB's B, and BOB's A with ALICE's B, as the mode asks.
      const bool ab = mode == 0 || mode == 1 || mode == 4, ba = mode == 0 || mode == 2 || mode == 3;
      for (int i = 0; i < d1; ++i)
        for (int j = 0; j < d3; ++j)
          for (int k = 0; k < d2; ++k) {
            const size_t t = acc ? size_t(i) * d3 + j : (size_t(i) * d3 + j) * d2 + k;
            // When summed, t does not depend on k, so one pass at k = 0 covers the entry.
            if (acc && k > 0) continue;
            uint64_t want = 0;
            for (int kk = acc ? 0 : k; kk < (acc ? d2 : k + 1); ++kk) {
              if (ab) want += A.s[1][i * d2 + kk] * B.s[2][kk * d3 + j];
              if (ba) want += A.s[2][i * d2 + kk] * B.s[1][kk * d3 + j];
            }
            // The comparison is modulo 2^bwC even when summed: four terms can reach 4 * 255 * 63 =
            // 64260, past 14 bits, and no extra bits are added at this level.
            ASSERT_EQ((K[mode][acc][1][t] + K[mode][acc][2][t]) & mask_bits(bwC), want & mask_bits(bwC))
                << "mode " << mode << " acc " << acc << " entry " << t;
          }
    }
}

TEST(CrossTerms, ElementWiseTwinMatchesTheShareProducts) {
  const int n = 37;
  // The narrower operand is x in the first row and y in the second; the third has equal widths and
  // lets the products wrap modulo 2^64.
  for (auto w : {std::vector<int>{8, 16, 24}, std::vector<int>{16, 4, 20}, std::vector<int>{64, 64, 64}}) {
    std::mt19937_64 rng(w[0]);
    const Shared x(values(n, w[0], rng), w[0], rng), y(values(n, w[1], rng), w[1], rng);
    std::vector<uint64_t> z[3];
    with_linear_ot(false, [&](int role, LinearOT& lin) {
      Shared a = x, b = y;
      z[role].assign(n, 0);
      lin.hadamard_cross_terms(n, a.s[role].data(), b.s[role].data(), z[role].data(), w[0], w[1], w[2],
                               MultMode::None);
    });
    // Only the mixed products are expected. Each role can form the product of its own two shares
    // locally, and those are not part of this call's result.
    for (int i = 0; i < n; ++i)
      ASSERT_EQ((z[1][i] + z[2][i]) & mask_bits(w[2]),
                (x.s[1][i] * y.s[2][i] + x.s[2][i] * y.s[1][i]) & mask_bits(w[2]))
          << "widths " << w[0] << "," << w[1] << " element " << i;
  }
}

// Bit matrix times a shared matrix: bits all 0 give 0, ALICE's bits 1 the value product, random
// bits their product; with 64-bit results too.
TEST(Multiplexer, SharedBitsTimesSharedValues) {
  const int d1 = 2, d2 = 3, d3 = 4;
  struct Run {
    bool b_bits;
    int bwC, kind;  // kind 0: all-zero bits, 1: ALICE's bits 1, 2: random
    bool acc;
  };
  const std::vector<Run> runs = {{false, 16, 0, true}, {false, 16, 1, true}, {false, 64, 2, false},
                                 {true, 12, 0, false}, {true, 12, 1, true},  {true, 64, 2, true}};
  for (const Run& r : runs) {
    std::mt19937_64 rng(r.bwC + r.kind);
    // The values are as wide as the result, so their shares wrap at the same modulus and need no
    // extension.
    const int bwV = r.bwC;
    const size_t nbits = r.b_bits ? d2 * d3 : d1 * d2, nvals = r.b_bits ? d1 * d2 : d2 * d3;
    Shared bits, vals(values(nvals, bwV, rng), bwV, rng);
    std::vector<uint64_t> bit(nbits);
    for (int role = 1; role <= 2; ++role) bits.s[role].assign(nbits, 0);
    for (size_t i = 0; i < nbits; ++i) {
      if (r.kind == 1) bits.s[1][i] = 1;
      // Bits are shared by XOR while values are shared by addition. Where both roles hold 1 the
      // bit is 0, so the value must drop out although the two shares sum to 2.
      if (r.kind == 2) bits.s[1][i] = rng() & 1, bits.s[2][i] = rng() & 1;
      bit[i] = bits.s[1][i] ^ bits.s[2][i];
    }
    const std::vector<uint64_t> v = vals.open(bwV);
    std::vector<uint64_t> C[5][3];
    Shared held[5];
    for (int mode = 0; mode <= 4; ++mode) {
      // A mode drops the direction whose sender holds zero shares: give it zeros.
      const MultMode m = static_cast<MultMode>(mode);
      // The role whose value share must be zero in this mode; 0 means that the ordinary shares
      // stay.
      int zero_role = 0;
      if (r.b_bits ? m == MultMode::AliceKnowsA : m == MultMode::AliceKnowsB) zero_role = 2;
      if (r.b_bits ? m == MultMode::BobKnowsA : m == MultMode::BobKnowsB) zero_role = 1;
      // The other role then holds the opened value itself, so each mode multiplies the same v and
      // one expected result serves all five.
      held[mode] = zero_role ? Shared::held_by(3 - zero_role, v) : vals;
    }
    with_linear_ot(false, [&](int role, LinearOT& lin) {
      for (int mode = 0; mode <= 4; ++mode) {
        Shared b = bits, x = held[mode];
        std::vector<uint64_t>& c = C[mode][role];
        c.assign(r.acc ? d1 * d3 : d1 * d2 * d3, 0);
        const MultMode m = static_cast<MultMode>(mode);
        // The bit matrix is passed with width 1 on whichever side it stands, and the value matrix
        // takes the other place.
        if (r.b_bits)
          lin.matmul_multiplexer(d1, d2, d3, x.s[role].data(), b.s[role].data(), c.data(), bwV, 1, r.bwC, r.acc, m);
        else
          lin.matmul_multiplexer(d1, d2, d3, b.s[role].data(), x.s[role].data(), c.data(), 1, bwV, r.bwC, r.acc, m);
      }
    });
    for (int mode = 0; mode <= 4; ++mode)
      for (int i = 0; i < d1; ++i)
        for (int j = 0; j < d3; ++j)
          for (int k = 0; k < (r.acc ? 1 : d2); ++k) {
            const size_t t = r.acc ? size_t(i) * d3 + j : (size_t(i) * d3 + j) * d2 + k;
            uint64_t want = 0;
            // Covers all d2 terms when summed, otherwise just the term k.
            for (int kk = r.acc ? 0 : k; kk < (r.acc ? d2 : k + 1); ++kk)
              want += r.b_bits ? v[i * d2 + kk] * bit[kk * d3 + j] : bit[i * d2 + kk] * v[kk * d3 + j];
            ASSERT_EQ((C[mode][1][t] + C[mode][2][t]) & mask_bits(r.bwC), want & mask_bits(r.bwC))
                << "B bits " << r.b_bits << " kind " << r.kind << " mode " << mode << " entry " << t;
          }
  }
}

// Each operation checks its dimensions before it allocates or sends anything.
TEST(Products, NegativeSizesThrowTheArrayLengthErrorBeforeAnythingIsSent) {
  using Op = std::function<void(LinearOT&, uint64_t*)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"matrix_multiplication dim1", [](LinearOT& l, uint64_t* w) {
         l.matrix_multiplication(-1, 2, 2, w, w, w, 8, 8, 16, true, true, true, MultMode::None, nullptr, nullptr);
       }},
      // Two negative dimensions make a positive product: each is checked on its own.
      {"matrix_multiplication dim2 and dim3", [](LinearOT& l, uint64_t* w) {
         l.matrix_multiplication(1, -2, -2, w, w, w, 8, 8, 16, false, false, false, MultMode::None, nullptr, nullptr);
       }},
      {"hadamard_product", [](LinearOT& l, uint64_t* w) {
         l.hadamard_product(-3, w, w, w, 8, 8, 16, false, false, MultMode::None, nullptr, nullptr);
       }},
      {"matmul_cross_terms", [](LinearOT& l, uint64_t* w) {
         l.matmul_cross_terms(2, 2, -1, w, w, w, 8, 8, 16, true, MultMode::None);
       }},
      {"hadamard_cross_terms", [](LinearOT& l, uint64_t* w) {
         l.hadamard_cross_terms(-1, w, w, w, 8, 8, 16, MultMode::None);
       }},
      {"matmul_multiplexer", [](LinearOT& l, uint64_t* w) {
         l.matmul_multiplexer(-2, 2, 2, w, w, w, 8, 1, 8, true, MultMode::None);
       }},
      {"matmul_cleartext", [](LinearOT& l, uint64_t* w) { l.matmul_cleartext(2, -2, 2, w, w, w, true); }},
      {"matrix_transpose", [](LinearOT&, uint64_t* w) { matrix_transpose(w, 2, -2, 1); }},
  };
  // Filled per role inside the session and compared after it, so a call that fails to throw is
  // reported by name.
  std::string not_thrown[3];
  uint64_t sent[3] = {};
  with_linear_ot(false, [&](int role, LinearOT& lin) {
    uint64_t words[16] = {};
    // Setting up the session has its own traffic, so only the growth from here on counts.
    const uint64_t before = lin.iopack->get_comm();
    for (const auto& op : ops) {
      try {
        op.second(lin, words);
        // Reached only when the call returned normally. An exception of another type is not caught
        // here and leaves the body.
        not_thrown[role] += std::string(" ") + op.first;
      } catch (const std::bad_array_new_length&) {
      }
    }
    sent[role] = lin.iopack->get_comm() - before;
  });
  for (int role : {ALICE, BOB}) {
    EXPECT_EQ(not_thrown[role], "") << "role " << role;
    EXPECT_EQ(sent[role], 0u) << "role " << role;
  }
}

// The sums are taken modulo 2^8: 5 + 7 = 12, 0xFF + 1 = 0x100 opens to 0, and 1 + 2 = 3.
TEST(Reconstruct, OpensToBobOnly) {
  uint64_t y[3][3] = {};
  with_linear_ot(false, [&](int role, LinearOT& lin) {
    uint64_t x[3] = {role == ALICE ? 5u : 7u, role == ALICE ? 0xFFu : 1u, role == ALICE ? 1u : 2u};
    // A nonzero start shows that ALICE's output is really overwritten with zeros and not merely
    // left alone.
    y[role][0] = y[role][1] = y[role][2] = 99;
    reconstruct(&lin, 3, x, y[role], 8);
  });
  EXPECT_EQ(y[1][0] | y[1][1] | y[1][2], 0u);
  EXPECT_EQ(y[2][0], 12u);
  EXPECT_EQ(y[2][1], 0u);
  EXPECT_EQ(y[2][2], 3u);
}

}  // namespace
