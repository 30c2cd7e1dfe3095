#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "ot-products/cost-model.h"
#include "ot-products/linear-ot.h"

using ot_products::plan_cross_terms;

namespace {

TEST(CostModel, CrossTermCost) {
  struct Row {
    int d1, d2, d3, bw, bwC;
    double want;
  } rows[] = {
      {1, 1, 1, 1, 1, 129},                       // one bit, one message of one bit
      {64, 64, 64, 16, 38, 136314880},            // 4096 * (64 * (136 + 352) + 2048)
      {3, 5, 4, 8, 8, 15 * (4 * 36 + 1024.0)},    // bwC = bw: only the triangle of widths
      {65536, 65536, 1, 8, 16, 4827543240704.0},  // 2^32 entries: past 32-bit products
  };
  for (const Row& r : rows) EXPECT_EQ(cross_term_cost(r.d1, r.d2, r.d3, r.bw, 99, r.bwC), r.want) << r.d1 << "x" << r.d2;
  // bw_other does not enter.
  EXPECT_EQ(cross_term_cost(4, 4, 4, 8, 1, 16), cross_term_cost(4, 4, 4, 8, 64, 16));
}

TEST(CostModel, ExtensionCost) {
  uint8_t hint = 0;
  struct Row {
    int d1, d2, bw, bw_out;
    bool msb;
    uint64_t want;
  } rows[] = {
      {3, 5, 8, 11, false, 15 * 261},
      {3, 5, 8, 11, true, 15 * (9 * 128 + 104 + 11)},         // a hint costs more in this model
      {100000, 100000, 16, 20, false, 2620000000000ULL},       // 10^10 entries: past 32-bit products
      {2147483647, 1 << 24, 16, 20, false, 9439544814572929024ULL},  // above 2^63
      {2147483647, 2147483647, 64, 64, true, UINT64_MAX},            // beyond 2^64: saturates
      {0, 7, 8, 8, false, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(extension_cost(r.d1, r.d2, r.bw, r.bw_out, r.msb ? &hint : nullptr), r.want) << r.d1 << "x" << r.d2;
}

TEST(CostModel, HadamardBitwiseOperand) {
  EXPECT_FALSE(ot_products::hadamard_y_bitwise(100, 8, 16, 24));  // the narrower x goes bitwise
  EXPECT_TRUE(ot_products::hadamard_y_bitwise(100, 16, 8, 24));
  EXPECT_FALSE(ot_products::hadamard_y_bitwise(100, 12, 12, 24));  // equal: x
  EXPECT_TRUE(ot_products::hadamard_y_bitwise(int64_t{1} << 40, 16, 8, 24));
}

// Every (plane, entry) exactly once, no batch above the cap, parts only when a plane is too big.
void expect_cover(int64_t E, int64_t o, int bw, int64_t cap) {
  const ot_products::CrossTermPlan p = plan_cross_terms(E, o, bw, cap);
  std::set<std::pair<int, int64_t>> seen;
  for (const ot_products::OTBatch& b : p.batches) {
    EXPECT_TRUE(b.ots() * o <= cap || b.entries == 1) << E << " " << o;
    EXPECT_TRUE(b.planes == 1 || b.entries == E);
    for (int pl = b.plane; pl < b.plane + b.planes; ++pl)
      for (int64_t e = b.entry; e < b.entry + b.entries; ++e) EXPECT_TRUE(seen.insert({pl, e}).second);
  }
  EXPECT_EQ(static_cast<int64_t>(seen.size()), E * bw);
}

TEST(CostModel, CrossTermBatches) {
  // 1 x 2048 by 2048 x 2048 with an 8-bit bitwise A: 2^22 words per plane, two batches of four.
  auto p = plan_cross_terms(2048, 2048, 8);
  EXPECT_EQ(p.num_ot, 16384);
  EXPECT_EQ(p.max_num_ot, 8192);
  EXPECT_EQ(p.batch_size, 8192);
  ASSERT_EQ(p.batches.size(), 2u);
  EXPECT_EQ(p.batches[1].plane, 4);
  EXPECT_EQ(p.batches[1].planes, 4);

  p = plan_cross_terms(15, 4, 11);  // small: one batch
  EXPECT_EQ(p.max_num_ot, 4194315);
  EXPECT_EQ(p.batch_size, 165);
  EXPECT_EQ(p.batches.size(), 1u);

  // A plane of 5 * 2^21 words: the formula rounds up to two planes, the cap keeps one.
  p = plan_cross_terms(5, int64_t{1} << 21, 3);
  EXPECT_EQ(p.max_num_ot, 10);
  EXPECT_EQ(p.batches.size(), 3u);

  // A 3x3x64 convolution on a 56 x 56 image: a plane of 576 entries by 50176 messages is cut
  // into parts of 334 entries.
  p = plan_cross_terms(576, 50176, 8);
  EXPECT_EQ(p.max_num_ot, 576);
  EXPECT_EQ(p.batches.size(), 16u);
  EXPECT_EQ(p.batches[0].entries, 334);

  for (auto c : {std::vector<int64_t>{15, 4, 11, 8}, {15, 4, 11, 1}, {15, 4, 11, 64}, {7, 100, 5, 99},
                 {2048, 2048, 8, int64_t{1} << 24}, {1, 1, 64, 1}})
    expect_cover(c[0], c[1], static_cast<int>(c[2]), c[3]);
}

TEST(LocalProducts, TransposeTwiceRestores) {
  for (int block : {1, 3}) {
    const int rows = 3, cols = 5;
    std::vector<uint64_t> m(rows * cols * block);
    for (size_t i = 0; i < m.size(); ++i) m[i] = i * 7 + 1;
    std::vector<uint64_t> t = m;
    matrix_transpose(t.data(), rows, cols, block);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j)
        for (int w = 0; w < block; ++w) EXPECT_EQ(t[(j * rows + i) * block + w], m[(i * cols + j) * block + w]);
    matrix_transpose(t.data(), cols, rows, block);
    EXPECT_EQ(t, m);
  }
}

TEST(LocalProducts, EigenProductWrapsModulo2To64) {
  const int d1 = 4, d2 = 33, d3 = 5;
  std::mt19937_64 rng(3);
  std::vector<uint64_t> A(d1 * d2), B(d2 * d3), C(d1 * d3), S(d1 * d2 * d3);
  for (auto& v : A) v = rng();
  for (auto& v : B) v = rng();
  matmul_cleartext_eigen(d1, d2, d3, A.data(), B.data(), C.data());
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d3; ++j) {
      uint64_t s = 0;
      for (int k = 0; k < d2; ++k) s += A[i * d2 + k] * B[k * d3 + j];
      EXPECT_EQ(C[i * d3 + j], s);
    }
}

}  // namespace
