/*
 * Checks the bit matrix transpose sse_trans against a bit-by-bit reading of its input and output.
 * Matrices are packed row by row, with column 0 in the lowest bit of a row's first byte, and both
 * dimensions must be multiples of eight.
 */
#include <gtest/gtest.h>

#include <vector>

#include "utils/block.h"
#include "utils/prg128.h"

using namespace vesk;

namespace {
// ncols is the width of the matrix being read, so for a transposed matrix the caller passes the
// original nrows.
bool bit(const std::vector<uint8_t>& m, uint64_t ncols, uint64_t r, uint64_t c) {
  return (m[r * (ncols / 8) + c / 8] >> (c % 8)) & 1;
}
}  // namespace

TEST(SseTrans, MatchesNaiveTransposeAcrossShapes) {
  PRG128 prg;
  const std::pair<uint64_t, uint64_t> shapes[] = {
      {8, 8},   {8, 16},  {8, 24},  {24, 8},   {16, 8},   {16, 16},   {40, 72},
      {72, 40}, {136, 8}, {8, 136}, {128, 16384}, {256, 1024}, {16384, 256}, {24, 1032}};
  for (auto [nrows, ncols] : shapes) {
    std::vector<uint8_t> in(nrows * ncols / 8), out(nrows * ncols / 8, 0), back(nrows * ncols / 8, 0);
    prg.random_data(in.data(), static_cast<int>(in.size()));
    sse_trans(out.data(), in.data(), nrows, ncols);
    for (uint64_t r = 0; r < nrows; ++r)
      for (uint64_t c = 0; c < ncols; ++c)
        ASSERT_EQ(bit(out, nrows, c, r), bit(in, ncols, r, c)) << nrows << "x" << ncols << " at " << r << "," << c;
    // Transposing again with the dimensions swapped must restore the input.
    sse_trans(back.data(), out.data(), ncols, nrows);
    EXPECT_EQ(back, in) << nrows << "x" << ncols;
  }
}

TEST(SseTrans, SingleBitLandsWhereTheLayoutSays) {
  const uint64_t nrows = 24, ncols = 40;
  for (auto [r, c] : {std::pair<uint64_t, uint64_t>{0, 0}, {23, 39}, {17, 5}, {9, 33}}) {
    std::vector<uint8_t> in(nrows * ncols / 8, 0), out(nrows * ncols / 8, 0);
    in[r * ncols / 8 + c / 8] = static_cast<uint8_t>(1u << (c % 8));
    sse_trans(out.data(), in.data(), nrows, ncols);
    // Every output byte is checked, so stray bits fail too. For (17, 5) the input bit is bit 5 of
    // byte 85, and it must land in byte 5 * 24 / 8 + 17 / 8 = 17 as bit 1, value 2.
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i], i == c * nrows / 8 + r / 8 ? (1u << (r % 8)) : 0u) << r << "," << c << " byte " << i;
  }
}

TEST(SseTransDeathTest, RejectsShapesNotMultipleOfEight) {
  std::vector<uint8_t> in(64), out(64);
  // 12 rows break the rule while 8 columns keep it; the pattern is matched against what the dying
  // child prints to stderr.
  EXPECT_DEATH(sse_trans(out.data(), in.data(), 12, 8), "nrows % 8 == 0 && ncols % 8 == 0");
}
