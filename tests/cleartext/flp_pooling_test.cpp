/*
 * Exercises the cleartext max pooling and its gradient on small tensors whose results are worked
 * out by hand or recomputed in the test. MaxPool writes the window maxima and a mask with a
 * separate k by k block per window; PoolProp uses such a mask to send output gradients back to
 * input positions. The random test chains the two, so MaxPool has to fill the mask before PoolProp
 * reads it. The death test passes tensors one column too narrow and matches the assertion's text.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "cleartext/plain_flp_api.h"
#include "flp_tensors.h"

using flp_test::mask4;
using flp_test::tensor;

namespace {

// The positions of the set bits of one image and channel, as (row, column) pairs.
std::vector<std::pair<int, int>> set_bits(const FlpMask4& mask, int n = 0, int c = 0) {
  // Pairs come out by row, then by column, so an expected list must be written in that order to
  // compare equal.
  std::vector<std::pair<int, int>> out;
  for (size_t r = 0; r < mask[n].size(); ++r)
    for (size_t q = 0; q < mask[n][r].size(); ++q)
      if (mask[n][r][q][c]) out.emplace_back(static_cast<int>(r), static_cast<int>(q));
  return out;
}

// The width is taken from the first row, so rows must not be empty and no later row may be longer
// than the first.
FlpTensor4 image(const std::vector<std::vector<float>>& rows) {
  FlpTensor4 t = tensor(1, static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), 1);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t q = 0; q < rows[r].size(); ++q) t[0][r][q][0] = rows[r][q];
  return t;
}

}  // namespace

TEST(PlainFlpMaxPool, FirstOfEqualMaximaWinsAndPaddingWinnersSetNoBit) {
  const struct {
    const char* why;
    std::vector<std::vector<float>> in;
    int k, s, out;
    std::vector<float> maxima;
    std::vector<std::pair<int, int>> bits;
  } cases[] = {
      {"two equal maxima: the first in scan order", {{1, 3}, {2, 3}}, 2, 2, 1, {3}, {{0, 1}}},
      {"negative image: three windows reach past it and take the padding's 0.0",
       {{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}}, 2, 2, 2, {-1, 0, 0, 0}, {{0, 0}}},
      {"a zero inside ties with the padding and comes first",
       {{-1, -2, 0}, {-3, -4, -5}, {-6, -7, -8}}, 2, 2, 2, {-1, 0, 0, 0}, {{0, 0}, {0, 2}}},
      {"overlapping windows keep one block each", {{1, 5, 2}, {4, 0, 3}, {9, 8, 7}}, 2, 1, 2,
       {5, 5, 9, 8}, {{0, 1}, {0, 2}, {3, 0}, {3, 2}}},
  };
  for (const auto& c : cases) {
    // The 99.0 fill exposes an output cell that MaxPool leaves unwritten.
    FlpTensor4 in = image(c.in), out = tensor(1, c.out, c.out, 1, 99.0f);
    // The mask's side is out·k, not the image's. In the overlapping case it is 4 for a 3 by 3
    // image: the window of output (1, 0) has its 9 in its second row and first column, which is
    // mask bit (1·2 + 1, 0·2 + 0) = (3, 0).
    FlpMask4 mask = mask4(1, c.out * c.k, c.out * c.k, 1);
    const int H = static_cast<int>(c.in.size());
    MaxPool(1, H, H, 1, c.k, c.k, c.s, c.s, c.out, c.out, in, mask, out);
    std::vector<float> maxima;
    for (const auto& row : out[0])
      for (const auto& px : row) maxima.push_back(px[0]);
    EXPECT_EQ(maxima, c.maxima) << c.why;
    EXPECT_EQ(set_bits(mask), c.bits) << c.why;
  }
}

TEST(PlainFlpPoolProp, GradientsReturnThroughTheMaskToCoveredPositions) {
  // k = 2, s = 1, P = 2, every bit set: each position sums the windows covering it.
  FlpTensor4 dY = tensor(1, 2, 2, 1);
  dY[0][0][0][0] = 1;
  dY[0][0][1][0] = 2;
  dY[0][1][0][0] = 4;
  dY[0][1][1][0] = 8;
  FlpMask4 all = mask4(1, 4, 4, 1, true);
  FlpTensor4 dX = tensor(1, 4, 4, 1, 7.0f);  // one row and column more than A = 3
  // Position (0, 1) lies in the two upper windows and gets 1 + 2 = 3; the centre lies in four and
  // gets 15. The 7.0 that dX held there is replaced, not added to.
  PoolProp(1, 1, 2, 0, 0, 2, 1, dY, all, dX, false);
  const float want[3][3] = {{1, 3, 2}, {5, 15, 10}, {4, 12, 8}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(dX[0][r][c][0], (r < 3 && c < 3) ? want[r][c] : 7.0f) << r << "," << c << ": from A on untouched";

  // s = 3, k = 2: row and column 2 lie between the windows and get 0.0.
  FlpTensor4 dX3 = tensor(1, 5, 5, 1, 7.0f);
  // The covered side is now (2 - 1)·3 + 2 = 5, which is the whole of dX3.
  PoolProp(1, 1, 2, 0, 0, 2, 3, dY, all, dX3, true);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) {
      // r / 3 maps rows 0 and 1 to the first window and rows 3 and 4 to the second; columns work
      // alike.
      const float expect = (r == 2 || c == 2) ? 0.0f : dY[0][r / 3][c / 3][0];
      EXPECT_EQ(dX3[0][r][c][0], expect) << r << "," << c;
    }
}

TEST(PlainFlpPoolProp, RoutesEachGradientToItsWindowsMaximum) {
  // Random images and channels through MaxPool and back: with s = k every gradient lands on its
  // window's winner, and every other position gets 0.0.
  const int N = 2, C = 3, P = 3, k = 2, A = P * k;
  std::mt19937 rng(5);
  FlpTensor4 in = tensor(N, A, A, C), dY = tensor(N, P, P, C);
  flp_test::fill(in, rng);
  flp_test::fill(dY, rng);
  FlpTensor4 out = tensor(N, P, P, C), dX = tensor(N, A, A, C);
  FlpMask4 mask = mask4(N, A, A, C);
  MaxPool(N, A, A, C, k, k, k, k, P, P, in, mask, out);
  const FlpTensor4 dY_before = dY;
  PoolProp(N, C, P, 0, 0, k, k, dY, mask, dX, false);
  EXPECT_EQ(dY, dY_before);  // taken by value
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int r = 0; r < A; ++r)
        for (int q = 0; q < A; ++q) {
          const int wi = r / k, wj = q / k;
          EXPECT_EQ(dX[n][r][q][c], mask[n][r][q][c] ? dY[n][wi][wj][c] : 0.0f);
          // Values this coarse can tie inside a window, so the winner is read from the mask and
          // its value is compared with the maximum.
          if (mask[n][r][q][c]) {
            EXPECT_EQ(in[n][r][q][c], out[n][wi][wj][c]);
          }
        }
}

TEST(PlainFlpPoolingDeath, ShortMaskOutputOrGradientIsAsserted) {
  FlpTensor4 in = tensor(1, 4, 4, 1, 1.0f), out = tensor(1, 2, 2, 1), short_out = tensor(1, 2, 1, 1);
  FlpMask4 mask = mask4(1, 4, 4, 1), short_mask = mask4(1, 4, 3, 1);
  EXPECT_DEATH(MaxPool(1, 4, 4, 1, 2, 2, 2, 2, 2, 2, in, short_mask, out), "plain_flp_api.cpp.*holds\\(mask");
  EXPECT_DEATH(MaxPool(1, 4, 4, 1, 2, 2, 2, 2, 2, 2, in, mask, short_out), "holds\\(output");
  FlpTensor4 dY = tensor(1, 2, 2, 1), short_dX = tensor(1, 3, 2, 1);
  // With s = 1 the gradient needs (2 - 1)·1 + 2 = 3 columns, and short_dX has 2.
  EXPECT_DEATH(PoolProp(1, 1, 2, 0, 0, 2, 1, dY, mask, short_dX, false), "holds\\(dX");
}
