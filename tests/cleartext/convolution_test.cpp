/*
 * Checks cleartext_Convolution and cleartext_MBConv against direct loops that trade speed for
 * obviousness, and against a few values worked by hand. A shape struct describes one geometry and
 * feeds both sides: the reference and the run helper size their outputs from the same formulas, so
 * the two vectors can be compared whole. Images are stored with the channel index running fastest,
 * then column, row and image. Inputs come from generators with fixed seeds, so a failure repeats.
 * The last test expects bad geometry to end the process with the failed condition in its message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cleartext/plain_mixed_api.h"

namespace {

using Vec = std::vector<int64_t>;

// Smallest L with 2^L >= n, which is the base-2 logarithm rounded up: 9 gives 4, 8 gives 3 and 1
// gives 0.
int levels(int64_t n) {
  int L = 0;
  while ((int64_t{1} << L) < n) ++L;
  return L;
}

// The two roundings differ for negative sums: the shift by L rounds down, while the division by
// 2^(T-L) truncates toward zero. A sum of -40 with L = 4 and T = 5 becomes -3 and then -1, whereas
// one division by 32 rounding down would give -2. When T is below L the value is multiplied back
// up, so the bits lost in the shift stay lost.
int64_t finish(int64_t sum, int L, int T) {
  const int64_t t = sum >> L;
  return static_cast<int32_t>(T >= L ? t / (int64_t{1} << (T - L)) : t * (int64_t{1} << (L - T)));
}

// CIG and COG count channels per group, so the whole image has G * CIG input and G * COG output
// channels. A dilated filter spans dH * (FH - 1) + 1 rows, and the output size counts the strides
// that keep this span inside the padded image: H = 7 with pt = 0, pb = 1, FH = 3 and sH = 2 gives
// 5 / 2 + 1 = 3 rows.
struct ConvShape {
  const char* what;
  int N, H, W, G, CIG, COG, FH, FW, pt, pb, pl, pr, sH, sW, dH, dW;
  int HOUT() const { return (H + pt + pb - dH * (FH - 1) - 1) / sH + 1; }
  int WOUT() const { return (W + pl + pr - dW * (FW - 1) - 1) / sW + 1; }
};

// Zero-pads the image, then slides the dilated filter over it with the strides.
Vec reference_conv(const ConvShape& s, const Vec& A, const Vec& F, int T) {
  const int CI = s.G * s.CIG, CO = s.G * s.COG, HP = s.H + s.pt + s.pb, WP = s.W + s.pl + s.pr;
  Vec padded(static_cast<size_t>(s.N) * HP * WP * CI, 0);
  for (int n = 0; n < s.N; ++n)
    for (int h = 0; h < s.H; ++h)
      for (int w = 0; w < s.W; ++w)
        for (int c = 0; c < CI; ++c)
          padded[((n * HP + h + s.pt) * WP + w + s.pl) * CI + c] = A[((n * s.H + h) * s.W + w) * CI + c];
  // L comes from the full tap count, not from the taps that land on real pixels, so windows at the
  // border are scaled like those in the middle.
  const int L = levels(static_cast<int64_t>(s.FH) * s.FW * s.CIG);
  Vec out(static_cast<size_t>(s.N) * s.HOUT() * s.WOUT() * CO);
  for (int n = 0; n < s.N; ++n)
    for (int r = 0; r < s.HOUT(); ++r)
      for (int c = 0; c < s.WOUT(); ++c)
        for (int g = 0; g < s.G; ++g)
          for (int k = 0; k < s.COG; ++k) {
            // A group reads only its own CIG input channels, starting at g * CIG. The filter is
            // laid out as group, row, column, input channel, output channel, and the sum is kept
            // in 64 bits until finish cuts it to 32.
            int64_t sum = 0;
            for (int fy = 0; fy < s.FH; ++fy)
              for (int fx = 0; fx < s.FW; ++fx)
                for (int ci = 0; ci < s.CIG; ++ci)
                  sum += padded[((n * HP + r * s.sH + fy * s.dH) * WP + c * s.sW + fx * s.dW) * CI + g * s.CIG + ci] *
                         F[(((g * s.FH + fy) * s.FW + fx) * s.CIG + ci) * s.COG + k];
            out[((n * s.HOUT() + r) * s.WOUT() + c) * CO + g * s.COG + k] = finish(sum, L, T);
          }
  return out;
}

// The output starts out as 12345 rather than 0, so an element the call fails to write shows up as
// a mismatch even where the expected value is 0.
Vec run_conv(const ConvShape& s, Vec& A, Vec& F, int32_t sa, int32_t sb, int32_t e, int32_t f) {
  Vec out(static_cast<size_t>(s.N) * s.HOUT() * s.WOUT() * s.G * s.COG, 12345);
  cleartext_Convolution(A.data(), F.data(), out.data(), nullptr, s.N, s.H, s.W, s.G * s.CIG, s.FH, s.FW, s.CIG, s.COG,
                        s.HOUT(), s.WOUT(), s.pt, s.pb, s.pl, s.pr, s.sH, s.sW, s.dH, s.dW, s.G, sa, sb, e, 0, f);
  return out;
}

// Draws from [-range, range] with both ends included: a range of 4 takes a remainder from 0 to 8
// and subtracts 4.
Vec random_vec(size_t n, int64_t range, std::mt19937_64& rng) {
  Vec v(n);
  for (auto& x : v) x = static_cast<int64_t>(rng() % (2 * range + 1)) - range;
  return v;
}

}  // namespace

TEST(PlainMixedConvolution, PaddingTapsContributeNothingAndNineTapsShiftByFour) {
  // 3x3 filter of ones on a 3x3 image of 16s, padding 1: P = 9 gives L = 4, and with T = 4 the
  // sum is only shifted. The corner sees 4 taps, an edge 6, the centre 9.
  const ConvShape s{"", 1, 3, 3, 1, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
  Vec A(9, 16), F(9, 1);
  // With sa, sb and f at 1, T is just e = 4, equal to L. A corner is then 4 * 16 >> 4 = 4 and the
  // centre 9 * 16 >> 4 = 9.
  const Vec out = run_conv(s, A, F, 1, 1, 4, 1);
  EXPECT_EQ(out, (Vec{4, 6, 4, 6, 9, 6, 4, 6, 4}));
}

TEST(PlainMixedConvolution, MatchesAPaddedSlidingWindowReference) {
  const ConvShape shapes[] = {
      {"1x1 filter, no padding", 2, 4, 5, 1, 3, 2, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1},
      {"3x3 same padding", 1, 6, 6, 1, 4, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"stride 2, uneven padding", 1, 7, 8, 1, 2, 2, 3, 3, 0, 1, 1, 0, 2, 2, 1, 1},
      {"groups", 2, 5, 5, 3, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
      {"depthwise, dilation 2", 1, 9, 9, 4, 1, 1, 3, 3, 2, 2, 2, 2, 1, 1, 2, 2},
      {"5x3 filter, strides 2 and 3", 1, 9, 10, 1, 3, 2, 5, 3, 2, 2, 1, 1, 2, 3, 1, 1},
  };
  // One generator serves all shapes in turn, so adding or reordering shapes changes the data of
  // those that follow.
  std::mt19937_64 rng(11);
  for (const auto& s : shapes) {
    Vec A = random_vec(static_cast<size_t>(s.N) * s.H * s.W * s.G * s.CIG, 500, rng);
    Vec F = random_vec(static_cast<size_t>(s.G) * s.FH * s.FW * s.CIG * s.COG, 60, rng);
    // L lies between 2 and 6 for these shapes. The first call below has T = 7, which is e = 3 plus
    // the base-2 logarithms of sa = 4, sb = 2 and f = 2, so it divides; the second has T = 0 and
    // multiplies by 2^L.
    const int L = levels(static_cast<int64_t>(s.FH) * s.FW * s.CIG);
    // Scales with T above L (division) and T below L (left shift).
    EXPECT_EQ(run_conv(s, A, F, 4, 2, 3, 2), reference_conv(s, A, F, 3 + 2 + 1 + 1)) << s.what;
    // With L = 0, T = 0 would take the dividing branch of finish and no left shift would be
    // tested.
    if (L > 0) {
      EXPECT_EQ(run_conv(s, A, F, 1, 1, 0, 1), reference_conv(s, A, F, 0)) << s.what << ", shifted left";
    }
  }
}

namespace {

struct BlockShape {
  const char* what;
  int N, H, W, Cin, Ct, Cout, FH, FW, pt, pb, pl, pr, sH, sW;
  int Hout() const { return (H + pt + pb - FH) / sH + 1; }
  int Wout() const { return (W + pl + pr - FW) / sW + 1; }
};

// Each stage shifts its sum by r, then scales with fractions u / d, three per stage in array
// order: the sum, the bias B, and the stage's result. M is a multiplier per channel, and c1 and c2
// are the upper clips of the first two stages.
struct BlockParams {
  Vec F1, M1, B1, F2, M2, B2, F3, M3, B3;
  int32_t r1 = 2, r2 = 1, r3 = 3;
  int64_t c1 = 300, c2 = 400;
  int64_t d[9] = {2, 4, 2, 8, 2, 4, 2, 4, 8};
  int64_t u[9] = {3, 1, 2, 1, 2, 1, 5, 1, 3};
};

int64_t clip(int64_t v, int64_t top) { return v < 0 ? 0 : (v > top ? top : v); }

// Expansion of every input row, then the depthwise window on the padded expansion, then the
// projection: no ring of rows.
Vec reference_block(const BlockShape& s, const Vec& A, const BlockParams& p) {
  const int64_t* d = p.d - 1;  // d[1]..d[9]
  const int64_t* u = p.u - 1;
  Vec out(static_cast<size_t>(s.N) * s.Hout() * s.Wout() * s.Cout);
  for (int n = 0; n < s.N; ++n) {
    Vec E(static_cast<size_t>(s.H) * s.W * s.Ct);
    for (int h = 0; h < s.H; ++h)
      for (int w = 0; w < s.W; ++w)
        for (int l = 0; l < s.Ct; ++l) {
          int64_t s1 = 0;
          for (int ci = 0; ci < s.Cin; ++ci) s1 += A[((n * s.H + h) * s.W + w) * s.Cin + ci] * p.F1[ci * s.Ct + l];
          // The sum and the bias are divided separately, each truncating toward zero, so merging
          // the fractions would change results. With the default scales, s1 = -5 and B1 = 7 give
          // -5 >> 2 = -2, then -6 / 2 = -3, plus 7 / 4 = 1, so -2. An M1 of -2 makes that 4, which
          // passes the clip; since the clip follows M1, a negative multiplier decides which sums
          // survive.
          const int64_t v = (((s1 >> p.r1) * u[1]) / d[1] + (u[2] * p.B1[l]) / d[2]) * p.M1[l];
          E[(h * s.W + w) * s.Ct + l] = static_cast<int32_t>((u[3] * clip(v, p.c1)) / d[3]);
        }
    for (int r = 0; r < s.Hout(); ++r)
      for (int q = 0; q < s.Wout(); ++q) {
        Vec T(s.Ct);
        for (int l = 0; l < s.Ct; ++l) {
          int64_t s2 = 0;
          for (int fy = 0; fy < s.FH; ++fy)
            for (int fx = 0; fx < s.FW; ++fx) {
              const int h = r * s.sH - s.pt + fy, w = q * s.sW - s.pl + fx;
              // Skipping a tap outside the image equals reading a zero from padding.
              if (h < 0 || h >= s.H || w < 0 || w >= s.W) continue;
              // The depthwise filter is stored with the channel first, unlike F1 and F3, where the
              // output channel runs fastest.
              s2 += E[(h * s.W + w) * s.Ct + l] * p.F2[(l * s.FH + fy) * s.FW + fx];
            }
          const int64_t v = (((s2 >> p.r2) * u[4]) / d[4] + (u[5] * p.B2[l]) / d[5]) * p.M2[l];
          T[l] = static_cast<int32_t>((u[6] * clip(v, p.c2)) / d[6]);
        }
        for (int o = 0; o < s.Cout; ++o) {
          int64_t s3 = 0;
          for (int l = 0; l < s.Ct; ++l) s3 += T[l] * p.F3[l * s.Cout + o];
          const int64_t v = ((s3 >> p.r3) * u[7]) / d[7] + (u[8] * p.B3[o]) / d[8];
          // M3 and u[9] are multiplied in before the single division: v = 5, M3 = -1, u[9] = 3 and
          // d[9] = 8 give -15 / 8 = -1.
          out[((n * s.Hout() + r) * s.Wout() + q) * s.Cout + o] = static_cast<int32_t>((v * p.M3[o] * u[9]) / d[9]);
        }
      }
  }
  return out;
}

// X and T may be null; otherwise X holds FH rows of W * Ct expanded values and T holds Ct values.
Vec run_block(const BlockShape& s, Vec& A, BlockParams& p, int64_t* X, int64_t* T) {
  Vec out(static_cast<size_t>(s.N) * s.Hout() * s.Wout() * s.Cout, 12345);
  const int64_t* d = p.d;
  const int64_t* u = p.u;
  cleartext_MBConv(A.data(), p.F1.data(), p.M1.data(), p.B1.data(), p.F2.data(), p.M2.data(), p.B2.data(), p.F3.data(),
                   p.M3.data(), p.B3.data(), out.data(), X, T, nullptr, s.N, s.H, s.W, s.Cin, s.Ct, s.FH, s.FW, s.Cout,
                   s.Hout(), s.Wout(), s.pt, s.pb, s.pl, s.pr, s.sH, s.sW, p.r1, p.r2, p.r3, p.c1, p.c2, d[0], d[1],
                   d[2], d[3], d[4], d[5], d[6], d[7], d[8], u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8]);
  return out;
}

// Only weights, multipliers and biases are random; shifts, clips and scales keep their defaults. M
// values from -4 to 4 include 0 and both signs.
BlockParams random_params(const BlockShape& s, std::mt19937_64& rng) {
  BlockParams p;
  p.F1 = random_vec(static_cast<size_t>(s.Cin) * s.Ct, 20, rng);
  p.M1 = random_vec(s.Ct, 4, rng);
  p.B1 = random_vec(s.Ct, 200, rng);
  p.F2 = random_vec(static_cast<size_t>(s.Ct) * s.FH * s.FW, 8, rng);
  p.M2 = random_vec(s.Ct, 4, rng);
  p.B2 = random_vec(s.Ct, 200, rng);
  p.F3 = random_vec(static_cast<size_t>(s.Ct) * s.Cout, 10, rng);
  p.M3 = random_vec(s.Cout, 4, rng);
  p.B3 = random_vec(s.Cout, 200, rng);
  return p;
}

}  // namespace

TEST(PlainMixedBlock, MatchesStageByStageReferenceWithCallersRing) {
  const BlockShape shapes[] = {
      {"stride 1, padding 1", 1, 6, 5, 3, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1},
      {"stride 2: two expansion rows per output row", 2, 8, 8, 2, 3, 3, 3, 3, 1, 1, 1, 1, 2, 2},
      {"stride 2, no padding", 1, 9, 7, 2, 2, 2, 3, 3, 0, 0, 0, 0, 2, 2},
      {"5x5 window, padding 2", 1, 7, 6, 2, 3, 2, 5, 5, 2, 2, 2, 2, 1, 1},
      {"uneven padding", 1, 6, 6, 3, 2, 2, 3, 3, 0, 2, 2, 0, 1, 1},
      {"1x1 window", 1, 4, 4, 2, 2, 2, 1, 1, 0, 0, 0, 0, 1, 1},
      {"stride above the window's reach", 1, 10, 7, 2, 2, 2, 3, 3, 1, 1, 1, 1, 3, 3},
      {"padding 2 with stride 2", 1, 9, 9, 2, 3, 2, 3, 3, 2, 2, 2, 2, 2, 2},
  };
  std::mt19937_64 rng(23);
  for (const auto& s : shapes) {
    Vec A = random_vec(static_cast<size_t>(s.N) * s.H * s.W * s.Cin, 100, rng);
    BlockParams p = random_params(s, rng);
    const Vec expected = reference_block(s, A, p);
    EXPECT_EQ(run_block(s, A, p, nullptr, nullptr), expected) << s.what;
    // A caller's ring of exactly FH rows, with a guard behind it that must stay untouched.
    const size_t ring = static_cast<size_t>(s.FH) * s.W * s.Ct;
    // Each shape has more input rows than FH, so a ring of this size has to reuse its rows. The -7
    // fill also makes a slot that is read before it is written likely to spoil the result.
    Vec X(ring + 16, -7), T(s.Ct + 16, -7);
    EXPECT_EQ(run_block(s, A, p, X.data(), T.data()), expected) << s.what << ", caller's buffers";
    for (size_t i = ring; i < X.size(); ++i) ASSERT_EQ(X[i], -7) << s.what;
    for (size_t i = s.Ct; i < T.size(); ++i) ASSERT_EQ(T[i], -7) << s.what;
  }
}

TEST(PlainMixedBlock, RectifiersClipBothWaysAndTheProjectionDoesNot) {
  // One pixel, one channel everywhere, a 1x1 window: each stage's value is visible.
  const BlockShape s{"", 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
  BlockParams p;
  p.F1 = {1}, p.M1 = {1}, p.B1 = {0}, p.F2 = {1}, p.M2 = {1}, p.B2 = {0}, p.F3 = {1}, p.M3 = {1}, p.B3 = {0};
  // Zero shifts and biases with unit scales and multipliers turn each stage into the identity,
  // leaving just the two clips to act.
  p.r1 = p.r2 = p.r3 = 0;
  p.c1 = 50, p.c2 = 30;
  for (auto& d : p.d) d = 1;
  for (auto& u : p.u) u = 1;
  struct Case {
    int64_t in, m3, expected;
    const char* what;
  };
  const Case cases[] = {
      {20, 1, 20, "inside both clips"},
      {-20, 1, 0, "negative after the first normalisation"},
      {40, 1, 30, "above the second clip"},
      {90, 1, 30, "above the first clip, then the second"},
      {20, -1, -20, "the projection keeps its sign"},
  };
  // The parameters are shared between cases, so M3 must be set again each time.
  for (const auto& c : cases) {
    Vec A = {c.in};
    p.M3 = {c.m3};
    EXPECT_EQ(run_block(s, A, p, nullptr, nullptr), (Vec{c.expected})) << c.what;
  }
}

TEST(PlainMixedConvolutionDeath, EvenFiltersAndEmptyProductsStop) {
  Vec A(64, 1), F(64, 1), Out(64);
  struct Case {
    int FH, FW, CIG, HOUT;
    const char* condition;
  };
  // The third case makes P = 3 * 3 * 0 = 0. In the last, 4 rows with padding 1 on both sides and a
  // 3-row filter need 4 output rows, but only 3 are offered. The condition strings are matched
  // against the death message, so rewording those checks breaks this test.
  const Case cases[] = {
      {2, 3, 1, 4, "FH % 2 == 1"},
      {3, 4, 1, 4, "FW % 2 == 1"},
      {3, 3, 0, 4, "P >= 1"},
      {3, 3, 1, 3, "rows <= HOUT"},  // an output too small for the visited windows: written past its end
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(cleartext_Convolution(A.data(), F.data(), Out.data(), nullptr, 1, 4, 4, c.CIG, c.FH, c.FW, c.CIG, 1,
                                       c.HOUT, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1),
                 c.condition);
  }
  const BlockShape even{"", 1, 4, 4, 1, 1, 1, 2, 3, 1, 1, 1, 1, 1, 1};
  std::mt19937_64 rng(1);
  // The parameters are sized for the even window, so the buffers fit the shape and its parity is
  // what stops the call.
  BlockParams p = random_params(even, rng);
  Vec In(16, 1);
  EXPECT_DEATH(run_block(even, In, p, nullptr, nullptr), "FH % 2 == 1");
}
