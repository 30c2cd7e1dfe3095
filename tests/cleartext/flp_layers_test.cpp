/*
 * Checks the cleartext convolution, its filter, bias and input gradients, and the helpers around
 * them, mostly against direct loops over the defining sums. A Geometry carries one set of shapes
 * both to the wrappers under test, through conv and conv_der, and to the naive versions, which
 * read the input through tap so that padding counts as zero. Inputs come from seeded generators
 * and results are compared exactly. The last tests cover refusals: a filter larger than the input
 * throws, while bad strides, groups or buffer shapes end the process.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "cleartext/plain_flp_api.h"
#include "flp_tensors.h"

using flp_test::fill;
using flp_test::tensor;

namespace {

// The tests fill this by position, so the order of the fields matters. The output sizes round
// down: H = 5, FH = 3, a padding of 1 on both sides and sH = 2 give (7 - 3) / 2 + 1 = 3 rows. The
// strides must be nonzero before outH or outW is called.
struct Geometry {
  int N, H, W, CI, FH, FW, CO, pT, pB, pL, pR, sH, sW, G;
  int outH() const { return (pT + pB + H - FH) / sH + 1; }
  int outW() const { return (pL + pR + W - FW) / sW + 1; }
};

// The input value seen by a window tap, 0.0 in the padding.
float tap(const FlpTensor4& x, const Geometry& g, int n, int r, int q, int ch) {
  // r and q are input coordinates and can be negative or past the edge, so the range test has to
  // guard the indexing.
  return (r >= 0 && r < g.H && q >= 0 && q < g.W) ? x[n][r][q][ch] : 0.0f;
}

// Direct loops over the defining sums (exact for the seeded values, whatever the order).
FlpTensor4 naive_conv(const Geometry& g, const FlpTensor4& x, const FlpTensor4& f) {
  FlpTensor4 out = tensor(g.N, g.outH(), g.outW(), g.CO);
  const int CIG = g.CI / g.G, COG = g.CO / g.G;
  for (int n = 0; n < g.N; ++n)
    for (int oh = 0; oh < g.outH(); ++oh)
      for (int ow = 0; ow < g.outW(); ++ow)
        for (int co = 0; co < g.CO; ++co) {
          // With CI = 4, CO = 6 and G = 2 a group has 2 input and 3 output channels, so output
          // channel 4 is in group 1 and reads input channels 2 and 3. The filter's ci index counts
          // within the group.
          const int grp = co / COG;
          float s = 0.0f;
          for (int fh = 0; fh < g.FH; ++fh)
            for (int fw = 0; fw < g.FW; ++fw)
              for (int ci = 0; ci < CIG; ++ci)
                s += f[fh][fw][ci][co] * tap(x, g, n, oh * g.sH - g.pT + fh, ow * g.sW - g.pL + fw, grp * CIG + ci);
          // With pT = 1 and sH = 2, window row 0 starts at input row -1 and window row 1 at input
          // row 1.
          out[n][oh][ow][co] = s;
        }
  return out;
}

FlpTensor4 naive_filter_gradient(const Geometry& g, const FlpTensor4& x, const FlpTensor4& dY) {
  const int CIG = g.CI / g.G, COG = g.CO / g.G;
  FlpTensor4 dW = tensor(g.FH, g.FW, CIG, g.CO);
  for (int fh = 0; fh < g.FH; ++fh)
    for (int fw = 0; fw < g.FW; ++fw)
      for (int ci = 0; ci < CIG; ++ci)
        for (int co = 0; co < g.CO; ++co) {
          // A weight's gradient gathers, over all images and windows, the output gradient times
          // the input value that weight touched. The coordinates passed to tap must therefore
          // match those in naive_conv.
          float s = 0.0f;
          for (int n = 0; n < g.N; ++n)
            for (int oh = 0; oh < g.outH(); ++oh)
              for (int ow = 0; ow < g.outW(); ++ow)
                s += dY[n][oh][ow][co] *
                     tap(x, g, n, oh * g.sH - g.pT + fh, ow * g.sW - g.pL + fw, (co / COG) * CIG + ci);
          dW[fh][fw][ci][co] = s;
        }
  return dW;
}

void conv(const Geometry& g, FlpTensor4& x, FlpTensor4& f, FlpTensor4& out) {
  Conv2DGroupWrapper(g.N, g.H, g.W, g.CI, g.FH, g.FW, g.CO, g.pT, g.pB, g.pL, g.pR, g.sH, g.sW, g.G, x, f, out);
}

void conv_der(const Geometry& g, FlpTensor4& x, FlpTensor4& dW, FlpTensor4& dY) {
  // dW, the result, goes before dY, the input. Both have the same type, so the compiler would not
  // notice a swap.
  ConvDerWrapper(g.N, g.H, g.W, g.CI, g.FH, g.FW, g.CO, g.pT, g.pB, g.pL, g.pR, g.sH, g.sW, g.G, x, dW, dY);
}

}  // namespace

TEST(PlainFlpConvolution, GroupedPaddedStridedConvolutionAndFilterGradientMatchDirectSums) {
  const struct {
    const char* why;
    Geometry g;
  } cases[] = {
      {"valid convolution: outH = H - FH + 1", {1, 4, 5, 2, 3, 3, 2, 0, 0, 0, 0, 1, 1, 1}},
      {"two groups, uneven padding, row stride 2", {2, 5, 5, 4, 3, 2, 6, 1, 1, 0, 1, 2, 1, 2}},
      {"strides larger than the filter skip rows and columns", {1, 6, 7, 2, 2, 3, 4, 1, 0, 2, 1, 3, 2, 2}},
      {"windows mostly in the padding", {1, 3, 2, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1}},
      {"rows after the last window are never read", {2, 4, 4, 2, 3, 3, 2, 0, 0, 0, 0, 2, 2, 1}},
      {"one-by-one filter, four groups", {1, 3, 3, 4, 1, 1, 8, 0, 0, 0, 0, 1, 1, 4}},
  };
  // One generator runs through the whole table, so adding or moving a case changes the values the
  // later ones draw.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    const Geometry& g = c.g;
    // In the third case the windows start at rows -1 and 2 and span 2 rows, so input rows 1, 4 and
    // 5 are not read. In the fifth, (4 - 3) / 2 + 1 = 1 window covers rows 0 to 2 and leaves row 3
    // out.
    FlpTensor4 x = tensor(g.N, g.H, g.W, g.CI), f = tensor(g.FH, g.FW, g.CI / g.G, g.CO);
    FlpTensor4 dY = tensor(g.N, g.outH(), g.outW(), g.CO);
    fill(x, rng);
    fill(f, rng);
    fill(dY, rng);
    // Starting from 99 shows a convolution that adds to its output instead of overwriting it.
    FlpTensor4 out = tensor(g.N, g.outH(), g.outW(), g.CO, 99.0f);
    conv(g, x, f, out);
    EXPECT_EQ(out, naive_conv(g, x, f)) << c.why;

    FlpTensor4 dW = tensor(g.FH, g.FW, g.CI / g.G, g.CO, 99.0f);
    conv_der(g, x, dW, dY);
    const FlpTensor4 want = naive_filter_gradient(g, x, dY);
    EXPECT_EQ(dW, want) << c.why;
    conv_der(g, x, dW, dY);
    EXPECT_EQ(dW, want) << c.why << ": a second call overwrites, it does not accumulate";
  }
}

TEST(PlainFlpConvolution, GroupsReadOnlyTheirOwnInputChannels) {
  const Geometry g{1, 4, 4, 4, 3, 3, 4, 1, 1, 1, 1, 1, 1, 2};
  std::mt19937 rng(3);
  FlpTensor4 x = tensor(1, 4, 4, 4), f = tensor(3, 3, 2, 4);
  fill(x, rng);
  fill(f, rng);
  FlpTensor4 before = tensor(1, 4, 4, 4), after = tensor(1, 4, 4, 4);
  conv(g, x, f, before);
  for (auto& row : x[0])
    for (auto& px : row) px[3] += 1.0f;  // the second group's input only
  conv(g, x, f, after);
  for (int oh = 0; oh < 4; ++oh)
    for (int ow = 0; ow < 4; ++ow) {
      // With 4 channels in 2 groups, input channel 3 feeds outputs 2 and 3 alone, so outputs 0 and
      // 1 must stay exactly equal.
      EXPECT_EQ(before[0][oh][ow][0], after[0][oh][ow][0]);
      EXPECT_EQ(before[0][oh][ow][1], after[0][oh][ow][1]);
    }
  // The window at (1, 1) lies wholly inside the input, so this output shifts by the sum of nine
  // weights. The check relies on the seed giving a sum that is not zero.
  EXPECT_NE(before[0][1][1][2], after[0][1][1][2]);
}

TEST(PlainFlpConvolution, BiasAdditionAndBiasGradientPerChannel) {
  FlpTensor4 D = tensor(2, 3, 4, 5, 1.0f);
  FlpVec out(5, -1.0f);
  ConvBiasDer(2, 3, 4, 5, D, out);
  // Each channel sums 2 * 3 * 4 = 24 ones; adding onto the initial -1 would give 23.
  EXPECT_EQ(out, FlpVec(5, 24.0f));

  FlpTensor4 A = tensor(1, 2, 2, 3, 1.0f), C = tensor(1, 2, 2, 3);
  FlpVec bias = {0.5f, -1.0f, 2.0f};
  ConvAdd(1, 2, 2, 3, A, bias, C);
  for (const auto& row : C[0])
    for (const auto& px : row) EXPECT_EQ(px, (FlpVec{1.5f, 0.0f, 3.0f}));
}

TEST(PlainFlpInputGradient, PositionsSumTheTermsOfTheWindowsCoveringThem) {
  // 3 x 3 input, 2 x 2 filter of ones, dY of ones: each position counts its covering windows.
  FlpTensor4 Wt = tensor(2, 2, 2, 1, 1.0f), dY = tensor(2, 2, 2, 1, 1.0f), dX = tensor(2, 3, 3, 2, -1.0f);
  GetPooledDer(2, 3, 3, 2, 1, 0, 0, 2, 2, Wt, dY, dX);
  // Along one side the two window positions cover the three rows 1, 2 and 1 times, and the table
  // is the product of the two directions, with 2 * 2 = 4 in the centre.
  const float want[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
  for (int n = 0; n < 2; ++n)
    for (int u = 0; u < 3; ++u)
      for (int v = 0; v < 3; ++v)
        for (int ci = 0; ci < 2; ++ci) EXPECT_EQ(dX[n][u][v][ci], want[u][v]) << n << u << v << ci;

  // Random values against the formula dX = sum of dY[r][c][co] · Wt[u - r][v - c][ci][co].
  const int N = 2, H = 5, W = 4, CI = 3, CO = 2, FH = 3, FW = 2;
  std::mt19937 rng(11);
  FlpTensor4 Wr = tensor(FH, FW, CI, CO), dYr = tensor(N, H - FH + 1, W - FW + 1, CO), dXr = tensor(N, H, W, CI);
  fill(Wr, rng);
  fill(dYr, rng);
  GetPooledDer(N, H, W, CI, CO, 0, 0, FH, FW, Wr, dYr, dXr);
  for (int n = 0; n < N; ++n)
    for (int u = 0; u < H; ++u)
      for (int v = 0; v < W; ++v)
        for (int ci = 0; ci < CI; ++ci) {
          // With H = 5 and FH = 3 windows start at rows 0 to 2. For u = 4 the test on u - r leaves
          // r = 2 alone, which uses filter row 2.
          float s = 0.0f;
          for (int r = 0; r <= H - FH; ++r)
            for (int c = 0; c <= W - FW; ++c)
              if (u - r >= 0 && u - r < FH && v - c >= 0 && v - c < FW)
                for (int co = 0; co < CO; ++co) s += dYr[n][r][c][co] * Wr[u - r][v - c][ci][co];
          EXPECT_EQ(dXr[n][u][v][ci], s) << n << u << v << ci;
        }
}

TEST(PlainFlpInputGradient, TermCountsAndTheirMaps) {
  const int CO = 2;
  FlpTensor4 dY = tensor(1, 3, 3, CO, 1.0f), Wt = tensor(3, 3, 1, CO, 1.0f);
  // The three calls add to the same maps, which group positions by their number of terms: 1 * CO =
  // 2 for the corners, 9 * CO = 18 for the interior.
  FlpTermMap ops, wts;
  FlpTermIndex index;
  get_mul_terms(1, 0, 0, 0, 5, 5, 3, 3, CO, dY, Wt, ops, wts, index);  // corner: one window
  get_mul_terms(1, 0, 2, 2, 5, 5, 3, 3, CO, dY, Wt, ops, wts, index);  // interior: all nine
  get_mul_terms(1, 0, 4, 4, 5, 5, 3, 3, CO, dY, Wt, ops, wts, index);  // the other corner
  ASSERT_EQ(ops.count(CO), 1u);
  ASSERT_EQ(ops.count(9 * CO), 1u);
  EXPECT_EQ(ops[CO].size(), 2u);
  EXPECT_EQ(ops[CO][0][0].size(), static_cast<size_t>(CO));
  // An ops entry lays its terms along its first row, while a wts entry has one outer element per
  // term.
  EXPECT_EQ(wts[9 * CO][0].size(), static_cast<size_t>(9 * CO));
  EXPECT_EQ(index[std::make_tuple(0, 0, 0)], 0);
  EXPECT_EQ(index[std::make_tuple(0, 4, 4)], 1);
  // The index is a place within the group of one term count, so (0, 0, 0) and (0, 2, 2) can both
  // be 0. It identifies a position's entry only together with that count.
  EXPECT_EQ(index[std::make_tuple(0, 2, 2)], 0);

  const struct {
    int args[8], want;
  } counts[] = {{{0, 0, 0, 5, 5, 3, 3, 2}, 2}, {{0, 2, 2, 5, 5, 3, 3, 2}, 18}, {{0, 4, 1, 5, 5, 3, 3, 1}, 2}};
  // In the third row, u = 4 is covered by one window row and v = 1 by two window columns, which
  // with one output channel makes 2 terms.
  for (const auto& c : counts) {
    const int* a = c.args;
    EXPECT_EQ(num_mul_terms(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]), c.want);
  }
}

TEST(PlainFlpHelpers, VectorsOfZerosConversionsAndBatchedProducts) {
  const auto zeros = [](size_t n, int m) { return make_vector<float, int>(n, m); };
  EXPECT_TRUE(zeros(0, 5).empty());
  EXPECT_EQ(zeros(3, 0), FlpMat(3));
  EXPECT_EQ(zeros(2, 3), FlpMat(2, FlpVec(3, 0.0f)));
  EXPECT_THROW(zeros(2, -1), std::length_error);

  // Above 2^24 floats are 2 apart, so odd integers fall halfway between two of them.
  EXPECT_EQ(intToFloat((1 << 24) + 1), 16777216.0f);  // the tie goes to the even neighbour
  EXPECT_EQ(intToFloat((1 << 24) + 3), 16777220.0f);
  EXPECT_EQ(intToFloat(-3), -3.0f);

  // The two pairs differ in shape on purpose: 1 x 2 by 2 x 1 gives the single value 3 + 8 = 11,
  // and 2 x 1 by 1 x 2 gives a 2 x 2 result.
  FlpMatList A = {{{1.0f, 2.0f}}, {{1.0f}, {2.0f}}}, B = {{{3.0f}, {4.0f}}, {{5.0f, 6.0f}}};
  const FlpMatList R = batched_matrix_multiplication(A, B);
  ASSERT_EQ(R.size(), 2u);
  EXPECT_EQ(R[0], (FlpMat{{11.0f}}));
  EXPECT_EQ(R[1], (FlpMat{{5.0f, 6.0f}, {10.0f, 12.0f}}));
  FlpMatList none;
  EXPECT_TRUE(batched_matrix_multiplication(none, none).empty());
}

TEST(PlainFlpInputGradient, FilterLargerThanTheInputThrowsLengthError) {
  // FH = H + 1 gives a term count of 0, FH = H + 2 and FW = W + 2 two negative counts whose
  // product is positive: neither is a gradient, both are refused.
  const struct {
    int H, W, FH, FW;
  } cases[] = {{3, 3, 4, 2}, {3, 3, 5, 5}, {2, 3, 2, 4}};
  for (const auto& c : cases) {
    FlpTensor4 Wt = tensor(c.FH, c.FW, 1, 1, 1.0f), dY = tensor(1, 1, 1, 1, 1.0f), dX = tensor(1, c.H, c.W, 1);
    // This refusal is an exception the caller can catch, unlike the shape checks in the death test
    // below.
    EXPECT_THROW(GetPooledDer(1, c.H, c.W, 1, 1, 0, 0, c.FH, c.FW, Wt, dY, dX), std::length_error)
        << c.H << "x" << c.W << " by " << c.FH << "x" << c.FW;
  }
}

TEST(PlainFlpConvolutionDeath, StridesGroupsAndOutputShapesAreAsserted) {
  const Geometry ok{1, 4, 4, 2, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1};
  // conv runs first and its output then serves as conv_der's gradient. Too few output rows
  // therefore stop in conv, while a short dW gets through conv and stops in conv_der.
  auto run = [](Geometry g, int out_rows, int dW_rows) {
    FlpTensor4 x = tensor(g.N, g.H, g.W, g.CI, 1.0f), f = tensor(g.FH, g.FW, g.CI, g.CO, 1.0f);
    FlpTensor4 out = tensor(g.N, out_rows, 4, g.CO), dW = tensor(dW_rows, g.FW, g.CI, g.CO);
    conv(g, x, f, out);
    conv_der(g, x, dW, out);
  };
  Geometry zero_row_stride = ok, zero_col_stride = ok, no_groups = ok, uneven = ok;
  zero_row_stride.sH = 0;
  zero_col_stride.sW = 0;
  no_groups.G = 0;
  uneven.G = 2;
  // CI = 2 still divides by 2, so CO = 3 is the one count that breaks the grouping.
  uneven.CO = 3;
  run(ok, 4, 3);  // the shapes below differ from this one in one thing each
  // EXPECT_DEATH runs the statement in a child process and matches its error output, so these
  // patterns depend on the wording of the asserted conditions and on assertions being compiled in.
  EXPECT_DEATH(run(zero_row_stride, 4, 3), "sH >= 1 && sW >= 1");
  EXPECT_DEATH(run(zero_col_stride, 4, 3), "sH >= 1 && sW >= 1");
  EXPECT_DEATH(run(no_groups, 4, 3), "G >= 1");
  EXPECT_DEATH(run(uneven, 4, 3), "CO % G == 0");
  EXPECT_DEATH(run(ok, 3, 3), "plain_flp_api.cpp.*holds\\(output");
  EXPECT_DEATH(run(ok, 4, 2), "holds\\(dW");

  FlpTensor4 x = tensor(1, 4, 4, 2, 1.0f);
  // The matrix has 3 * 3 * 2 = 18 rows, one per filter tap and channel, and 4 * 4 = 16 columns,
  // one per window; the later version is one column short.
  FlpMat M = flp_test::matrix(18, 16);
  EXPECT_DEATH(Conv2DReshapeInputGroup(1, 4, 4, 2, 3, 3, 1, 1, 1, 1, 0, 1, 0, 1, 18, 16, x, M), "sH >= 1");
  FlpMat short_patches = flp_test::matrix(18, 15);
  EXPECT_DEATH(Conv2DReshapeInputGroup(1, 4, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, 0, 1, 18, 16, x, short_patches),
               "holds\\(M");
  // dX has 2 columns where the call states W = 3.
  FlpTensor4 Wt = tensor(2, 2, 1, 1), dY = tensor(1, 2, 2, 1), dX = tensor(1, 3, 2, 1);
  EXPECT_DEATH(GetPooledDer(1, 3, 3, 1, 1, 0, 0, 2, 2, Wt, dY, dX), "holds\\(dX");
  FlpTensor4 D = tensor(1, 1, 1, 3);
  FlpVec short_bias(2);
  EXPECT_DEATH(ConvBiasDer(1, 1, 1, 3, D, short_bias), "holds\\(out");
}
