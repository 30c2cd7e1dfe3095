// Pooling, dense and convolution layers of the interface, run by two processes and compared with
// naive loops in double: an output is right when its error stays below 1e-5 of the sum of its
// terms' magnitudes (rounded products and sums at (23, 8)).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "flp_session.h"

using vesk_test::FlpChecker;
using vesk_test::flatten;
using vesk_test::expect_pass;
using vesk_test::shared_bits;
using vesk_test::shared_floats;

namespace {

// Random values of a few binades, no exact zeros.
std::vector<float> values(size_t n, uint64_t seed, float lo = -2.0f, float hi = 2.0f) {
  // Each party calls this in its own process, and the fixed seed gives both the same cleartext
  // values, which the shares and the reference sums rely on.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) {
    x = d(rng);
    if (x == 0.0f) x = 0.5f;
  }
  return v;
}

// A D1 x D2 x D3 x D4 tensor of shared values, row-major from `flat`.
Tensor4 tensor4(int d1, int d2, int d3, int d4, const std::vector<float>& flat, uint64_t seed) {
  // flat needs at least d1 * d2 * d3 * d4 values. The tensor is first built for its shape, then
  // each element is replaced by the next shared value, last index fastest.
  const auto v = shared_floats(flat, seed);
  Tensor4 t = make_vector_float<int>(ALICE, d1, d2, d3, d4);
  size_t p = 0;
  for (auto& a : t)
    for (auto& b : a)
      for (auto& c : b)
        for (auto& x : c) x = v[p++];
  return t;
}

// Keeps the last index fastest, the order in which the reference loops push their results, so
// position k means the same element on both sides.
std::vector<FPArray> flat4(const Tensor4& t) {
  std::vector<FPArray> v;
  for (const auto& a : t)
    for (const auto& b : a)
      for (const auto& c : b) v.insert(v.end(), c.begin(), c.end());
  return v;
}

// got against want where each want[k] has the term magnitude scale[k].
void near(FlpChecker& check, const std::string& what, const std::vector<FPArray>& got, const std::vector<double>& want,
          const std::vector<double>& scale) {
  // The tolerance follows the terms' magnitudes, not the result, so cancellation does not fail a
  // good sum: terms 2 and -2 give 0 with scale 4 and allow an error of 4e-5. The negated
  // comparison makes a NaN fail, and 1e-30 keeps the bound above zero when the scale is 0.
  const auto g = check.reveal(got, static_cast<int>(want.size())).get_native_type<float>();
  for (size_t k = 0; k < want.size(); ++k)
    if (!(std::fabs(g[k] - want[k]) <= 1e-5 * scale[k] + 1e-30)) {
      std::fprintf(stderr, "%s[%zu]: got %.9g, expected %.9g (scale %g)\n", what.c_str(), k, g[k], want[k], scale[k]);
      ++check.failures;
    }
}

// One convolution shape, with the fields in the order the parameter lists below fill them. The
// output extents use truncating division: a width of 6 padded by 0 and 1 under a filter of 2 at
// stride 2 gives (0 + 1 + 6 - 2) / 2 + 1 = 3 positions, and the last padded column is not covered.
struct Conv {
  int N, H, W, CI, FH, FW, CO, pT, pB, pL, pR, sH, sW, G;
  int outH() const { return (pT + pB + H - FH) / sH + 1; }
  int outW() const { return (pL + pR + W - FW) / sW + 1; }
  // x(n, r, q, c) or 0 in the padding.
  static double at(const std::vector<float>& x, const Conv& s, int n, int r, int q, int c) {
    // The callers pass coordinates with the top and left padding already subtracted, so r and q
    // can be negative or run past the image.
    if (r < 0 || r >= s.H || q < 0 || q >= s.W) return 0.0;
    return x[((static_cast<size_t>(n) * s.H + r) * s.W + q) * s.CI + c];
  }
};

// The convolution and its filter gradient by the defining sums, with the terms' magnitudes.
void conv_ref(const Conv& s, const std::vector<float>& x, const std::vector<float>& f, std::vector<double>& y,
              std::vector<double>& ys) {
  // With groups, an output channel reads the input channels of its own group and no others. For CI
  // = CO = 4 and G = 2 both cig and cog are 2, so co = 3 is in group 1 and reads input channels 2
  // and 3.
  const int cig = s.CI / s.G, cog = s.CO / s.G;
  for (int n = 0; n < s.N; ++n)
    for (int oh = 0; oh < s.outH(); ++oh)
      for (int ow = 0; ow < s.outW(); ++ow)
        for (int co = 0; co < s.CO; ++co) {
          const int g = co / cog;
          double sum = 0, mag = 0;
          for (int fh = 0; fh < s.FH; ++fh)
            for (int fw = 0; fw < s.FW; ++fw)
              for (int ci = 0; ci < cig; ++ci) {
                // Subtracting pT and pL turns a position in the padded image into one in x. With
                // pT = 1, the first output row and filter row 0 read row -1, which at() gives as
                // 0. That function returns a double, so the product is formed in double.
                const double t = f[((static_cast<size_t>(fh) * s.FW + fw) * cig + ci) * s.CO + co] *
                                 Conv::at(x, s, n, oh * s.sH - s.pT + fh, ow * s.sW - s.pL + fw, g * cig + ci);
                sum += t, mag += std::fabs(t);
              }
          // One entry per output element, in the order n, oh, ow, co of the output tensor.
          y.push_back(sum), ys.push_back(mag);
        }
}

// The gradient of a filter weight sums, over all images and output positions, the output gradient
// times the input value that this weight multiplied in the forward sum. The index arithmetic
// therefore has to stay the same as in conv_ref. Results are pushed in the filter's order fh, fw,
// ci, co.
void conv_der_ref(const Conv& s, const std::vector<float>& x, const std::vector<float>& dy, std::vector<double>& dw,
                  std::vector<double>& ds) {
  const int cig = s.CI / s.G, cog = s.CO / s.G;
  for (int fh = 0; fh < s.FH; ++fh)
    for (int fw = 0; fw < s.FW; ++fw)
      for (int ci = 0; ci < cig; ++ci)
        for (int co = 0; co < s.CO; ++co) {
          const int g = co / cog;
          double sum = 0, mag = 0;
          for (int n = 0; n < s.N; ++n)
            for (int oh = 0; oh < s.outH(); ++oh)
              for (int ow = 0; ow < s.outW(); ++ow) {
                const double t = dy[((static_cast<size_t>(n) * s.outH() + oh) * s.outW() + ow) * s.CO + co] *
                                 Conv::at(x, s, n, oh * s.sH - s.pT + fh, ow * s.sW - s.pL + fw, g * cig + ci);
                sum += t, mag += std::fabs(t);
              }
          dw.push_back(sum), ds.push_back(mag);
        }
}

}  // namespace

// ---- convolution ------------------------------------------------------------------------------------

class FlpConvolution : public testing::TestWithParam<Conv> {};

// Checks the output and the filter gradient on the same shared input x. The clear copies xv, fv
// and dyv feed the reference sums, while the interface sees only the shares made from them.
TEST_P(FlpConvolution, ForwardAndFilterGradientAgainstTheDefiningSums) {
  const Conv s = GetParam();
  {
    expect_pass({"nt=3"}, [&](FlpChecker& check) {
      const auto xv = values(static_cast<size_t>(s.N) * s.H * s.W * s.CI, 1);
      const auto fv = values(static_cast<size_t>(s.FH) * s.FW * (s.CI / s.G) * s.CO, 2);
      auto x = tensor4(s.N, s.H, s.W, s.CI, xv, 3), f = tensor4(s.FH, s.FW, s.CI / s.G, s.CO, fv, 4);
      auto y = make_vector_float<int>(ALICE, s.N, s.outH(), s.outW(), s.CO);
      Conv2DGroupWrapper(s.N, s.H, s.W, s.CI, s.FH, s.FW, s.CO, s.pT, s.pB, s.pL, s.pR, s.sH, s.sW, s.G, x, f, y);
      std::vector<double> want, scale;
      conv_ref(s, xv, fv, want, scale);
      near(check, "conv", flat4(y), want, scale);

      // conv_ref pushed one value per output element, so want.size() is N * outH * outW * CO, the
      // number of values dy needs.
      const auto dyv = values(want.size(), 5);
      auto dy = tensor4(s.N, s.outH(), s.outW(), s.CO, dyv, 6);
      auto dw = make_vector_float<int>(ALICE, s.FH, s.FW, s.CI / s.G, s.CO);
      std::vector<double> dwant, dscale;
      conv_der_ref(s, xv, dyv, dwant, dscale);
      // Twice in a row: the gradient is overwritten, not accumulated.
      for (int rep = 0; rep < 2; ++rep) {
        ConvDerWrapper(s.N, s.H, s.W, s.CI, s.FH, s.FW, s.CO, s.pT, s.pB, s.pL, s.pR, s.sH, s.sW, s.G, x, dw, dy);
        near(check, "conv gradient", flat4(dw), dwant, dscale);
      }
    });
  }
}

// The three shapes give outputs of 3 x 3, 6 x 3 and 3 x 3 positions per image.
INSTANTIATE_TEST_SUITE_P(Shapes, FlpConvolution,
                         testing::Values(Conv{1, 5, 5, 2, 3, 3, 2, 0, 0, 0, 0, 1, 1, 1},   // plain valid cross-correlation
                                         Conv{2, 5, 6, 4, 3, 2, 4, 1, 2, 0, 1, 1, 2, 2},   // G = 2, uneven padding
                                         Conv{1, 7, 7, 2, 2, 2, 3, 1, 0, 1, 0, 3, 3, 1}),  // stride > filter, extent not a multiple
                         [](const testing::TestParamInfo<Conv>& i) { return "shape" + std::to_string(i.index); });

// ---- dense layers and bias additions ----------------------------------------------------------------

TEST(FlpDense, ProductsAndBiasAdditionsByTheirIndices) {
  expect_pass({"nt=2"}, [](FlpChecker& check) {
    // MatMul3 multiplies every A[i] by B[0] only.
    const int d1 = 2, d2 = 2, d3 = 3, d4 = 2;
    // bv holds two different matrices, although the expected product reads the first alone. If
    // A[1] were multiplied by B[1], the second half of C would be wrong.
    const auto av = values(d1 * d2 * d3, 11), bv = values(2 * d3 * d4, 12);
    const auto af = shared_floats(av, 13), bf = shared_floats(bv, 14);
    Tensor3 A(d1, Tensor2(d2)), B(2, Tensor2(d3));
    // Row j of A[i] starts at (i * d2 + j) * d3 in the flat vector; B is cut the same way with
    // rows of d4.
    for (int i = 0; i < d1; ++i)
      for (int j = 0; j < d2; ++j) A[i][j].assign(af.begin() + (i * d2 + j) * d3, af.begin() + (i * d2 + j + 1) * d3);
    for (int b = 0; b < 2; ++b)
      for (int k = 0; k < d3; ++k) B[b][k].assign(bf.begin() + (b * d3 + k) * d4, bf.begin() + (b * d3 + k + 1) * d4);
    Tensor3 C(d1, make_vector_float<int>(ALICE, d2, d4));
    MatMul3(d1, d2, d3, d4, A, B, C);
    std::vector<double> want, scale;
    for (int i = 0; i < d1; ++i)
      for (int j = 0; j < d2; ++j)
        for (int l = 0; l < d4; ++l) {
          double s = 0, m = 0;
          for (int k = 0; k < d3; ++k) {
            // k * d4 + l has no offset for a matrix of B, which is what limits the reference to
            // B[0].
            const double t = double(av[(i * d2 + j) * d3 + k]) * bv[k * d4 + l];
            s += t, m += std::fabs(t);
          }
          want.push_back(s), scale.push_back(m);
        }
    std::vector<FPArray> c;
    for (auto& m : C) for (auto& x : flatten(m)) c.push_back(x);
    near(check, "MatMul3", c, want, scale);

    // GemmAdd3 takes the bias by the middle index, GemmAdd and ConvAdd by the last.
    const std::vector<float> bias = {0.5f, -1.25f, 3.0f};
    // The same three shares serve all three calls below; GemmAdd3 gets a middle extent of 2 and so
    // needs just the first two.
    auto bias_f = shared_floats(bias, 15);
    const auto xv = values(2 * 2 * 3, 16);
    const auto xf = shared_floats(xv, 17);
    Tensor3 X3(2, Tensor2(2)), Y3(2, make_vector_float<int>(ALICE, 2, 3));
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) X3[i][j].assign(xf.begin() + (i * 2 + j) * 3, xf.begin() + (i * 2 + j + 1) * 3);
    GemmAdd3(2, 2, 3, X3, bias_f, Y3);
    // A single addition rounds once, and the float sum here rounds the same way, so these results
    // are compared for equality and not with a tolerance.
    std::vector<float> want3;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 3; ++k) want3.push_back(xv[(i * 2 + j) * 3 + k] + bias[j]);
    std::vector<FPArray> y3;
    for (auto& m : Y3) for (auto& x : flatten(m)) y3.push_back(x);
    check.floats("GemmAdd3", y3, want3);

    // The twelve values of xf are read again, now as 4 rows of 3, so that the bias index is the
    // column.
    Tensor2 X2(4), Y2 = make_vector_float<int>(ALICE, 4, 3);
    for (int i = 0; i < 4; ++i) X2[i].assign(xf.begin() + i * 3, xf.begin() + (i + 1) * 3);
    GemmAdd(4, 3, X2, bias_f, Y2);
    std::vector<float> want2;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 3; ++j) want2.push_back(xv[i * 3 + j] + bias[j]);
    check.floats("GemmAdd", flatten(Y2), want2);

    // A 1 x 2 x 2 x 3 tensor flattened by rows has the layout of the 4 x 3 matrix above, with
    // position (0, i, j) as row 2i + j. That is why want2 serves here too.
    Tensor4 X4 = tensor4(1, 2, 2, 3, xv, 18), Y4 = make_vector_float<int>(ALICE, 1, 2, 2, 3);
    ConvAdd(1, 2, 2, 3, X4, bias_f, Y4);
    check.floats("ConvAdd", flat4(Y4), want2);
  });
}

TEST(FlpDense, MaskedRowSumsWithNoneAndAllSelected) {
  expect_pass({"nt=3"}, [](FlpChecker& check) {
    // Four rows on three threads do not split evenly, so an implementation that shares out the
    // rows has to place the extra one.
    const int s1 = 4, s2 = 5;
    const auto xv = values(s1 * s2, 21);
    const auto xf = shared_floats(xv, 22);
    Tensor2 X(s1);
    for (int i = 0; i < s1; ++i) X[i].assign(xf.begin() + i * s2, xf.begin() + (i + 1) * s2);
    for (uint8_t bit : {0, 1}) {
      // All s1 * s2 selection bits have the same clear value, but their shares are masked with
      // random bits and differ from element to element.
      const auto bf = shared_bits(std::vector<uint8_t>(s1 * s2, bit), 23);
      BoolTensor2 cond(s1);
      for (int i = 0; i < s1; ++i) cond[i].assign(bf.begin() + i * s2, bf.begin() + (i + 1) * s2);
      auto out = make_vector_float(ALICE, s1);
      vsumIfElse(s1, s2, X, cond, out);
      std::vector<double> want, scale;
      for (int i = 0; i < s1; ++i) {
        double s = 0, m = 0;
        // The scale counts the magnitudes of unselected elements as well. With bit = 0 the
        // expected sum is 0, and a scale of 0 would leave a tolerance of just 1e-30.
        for (int j = 0; j < s2; ++j) s += bit ? xv[i * s2 + j] : 0.0, m += std::fabs(xv[i * s2 + j]);
        want.push_back(s), scale.push_back(m);
      }
      near(check, bit ? "vsumIfElse all" : "vsumIfElse none", out, want, scale);
    }
  });
}

// ---- max pooling ------------------------------------------------------------------------------------

namespace {

// The result of one pooling call in the clear. Each window has its own FH x FW block in the mask,
// so windows that overlap in the image still have separate marks.
struct Pooled {
  std::vector<float> out;
  std::vector<uint8_t> mask;  // B flattened, N x oH FH x oW FW x C
};

// MaxPool of an N x H x W x C image of clear values, revealed.
Pooled pool(FlpChecker& check, int N, int H, int W, int C, int FH, int FW, int sH, int sW, int oH, int oW,
            const std::vector<float>& img) {
  auto I = tensor4(N, H, W, C, img, 31);
  auto O = make_vector_float<int>(ALICE, N, oH, oW, C);
  // Window (a, b) owns the rows from a * FH and the columns from b * FW, so the extents depend on
  // the number of windows and not on H and W. The loop below then gives each cell its C channels.
  BoolTensor4 B(N, BoolTensor4::value_type(oH * FH, BoolTensor2(oW * FW)));
  for (auto& a : B)
    for (auto& b : a)
      for (auto& c : b) c = make_vector_bool(ALICE, C);
  MaxPool(N, H, W, C, FH, FW, sH, sW, oH, oW, I, B, O);
  Pooled p;
  // Both reveals are joint steps, so the parties must open the maxima first and the mask second.
  p.out = check.reveal(flat4(O), N * oH * oW * C).get_native_type<float>();
  std::vector<BoolArray> bits;
  for (auto& a : B)
    for (auto& b : a)
      for (auto& c : b) bits.insert(bits.end(), c.begin(), c.end());
  p.mask = check.reveal(bits, static_cast<int>(bits.size()));
  return p;
}

}  // namespace

TEST(FlpMaxPool, WindowsMasksPaddingAndTies) {
  expect_pass({"nt=4"}, [](FlpChecker& check) {
    // 2 x 2 windows, stride 2, on 4 x 4: one marked position per block, B in the input's shape.
    std::vector<float> img = {1, 5, -2, 0.5f, 3, -1, 4, 4, -3, -3, 2, 7, 6, -3, 2, 1};
    // The maxima 5, 4, 6 and 7 lie at (0, 1), (1, 2), (3, 0) and (2, 3), which are the mask
    // indices 1, 6, 12 and 11. The second block holds 4 twice, and its left one is marked.
    Pooled p = pool(check, 1, 4, 4, 1, 2, 2, 2, 2, 2, 2, img);
    check.local("tiled maxima", p.out == std::vector<float>({5, 4, 6, 7}));
    check.local("tiled mask", p.mask == std::vector<uint8_t>({0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0}));

    // A window over the border whose inside values are all negative: +0.0 wins, an outside cell
    // is marked (the first of the three padding cells).
    p = pool(check, 1, 3, 3, 1, 2, 2, 2, 2, 2, 2, std::vector<float>(9, -1.0f));
    // Window (0, 0) lies wholly inside and keeps its -1; the other three reach into row 3 or
    // column 3, where the padding's 0 is larger.
    check.local("border maxima", p.out == std::vector<float>({-1, 0, 0, 0}));
    check.local("border window (0, 1) marks its first padding cell", p.mask[0 * 4 + 3] == 1 && p.mask[0 * 4 + 2] == 0);
    // The corner window has a single inside cell, (2, 2). Its first padding cell is (2, 3),
    // position 1 of the window, and the two padding cells of row 3 stay unmarked although they
    // hold an equal 0.
    check.local("border window (1, 1) marks (3, 3)'s window position 1",
                p.mask[2 * 4 + 2] == 0 && p.mask[2 * 4 + 3] == 1 && p.mask[3 * 4 + 2] == 0 && p.mask[3 * 4 + 3] == 0);

    // 3 x 3 windows, stride 1, on 4 x 4: B is 6 x 6 and window (1, 0) owns rows 3..5, columns 0..2.
    std::vector<float> ramp(16);
    for (int k = 0; k < 16; ++k) ramp[k] = static_cast<float>(k);
    p = pool(check, 1, 4, 4, 1, 3, 3, 1, 1, 2, 2, ramp);
    // The values grow along the rows, so each window has its maximum in its bottom right cell:
    // image cells (2, 2), (2, 3), (3, 2) and (3, 3), which hold 10, 11, 14 and 15.
    check.local("overlapping maxima", p.out == std::vector<float>({10, 11, 14, 15}));
    // The marked position is (2, 2) inside the block, and the block starts at row 1 * 3 and column
    // 0, which gives row 5, column 2.
    check.local("window (1, 0) marks row 5, column 2", p.mask[5 * 6 + 2] == 1);
    int ones = 0;
    for (uint8_t b : p.mask) ones += b;
    check.local("one mark per window", ones == 4);

    // Ties: an all-equal window marks position 0, two equal maxima the first of them.
    p = pool(check, 1, 2, 4, 1, 2, 2, 2, 2, 1, 2, {2, 2, 1, 3, 2, 2, 3, 0});
    // The left window covers columns 0 and 1 of both rows, mask indices 0, 1, 4 and 5, and holds 2
    // in all of them.
    check.local("all-equal window marks position 0", p.mask[0] == 1 && p.mask[1] == 0 && p.mask[4] == 0 && p.mask[5] == 0);
    // The right window holds 1, 3 in row 0 and 3, 0 in row 1. The two 3s are at indices 3 and 6,
    // and the one met first row by row gets the mark.
    check.local("equal maxima mark the first", p.mask[3] == 1 && p.mask[6] == 0);
  });
}

// A single window leaves fewer pieces of work than threads. The output array is made with three
// elements where one would do, so the test notices if MaxPool puts a new array in its place
// instead of writing element 0.
TEST(FlpMaxPool, OneWindowOnSixteenThreadsKeepsTheOutputsFields) {
  expect_pass({"nt=16"}, [](FlpChecker& check) {
    auto I = tensor4(1, 2, 2, 1, {0.25f, -4, 3.5f, 1}, 41);
    Tensor4 O(1, Tensor3(1, Tensor2(1, {__fp_op->input<float>(ALICE, 3, 0.0f, __m_bits, __e_bits)})));
    BoolTensor4 B(1, BoolTensor4::value_type(2, BoolTensor2(2, make_vector_bool(ALICE, 1))));
    // Read before the call, because MaxPool writes to this same element.
    const int party = O[0][0][0][0].party;
    MaxPool(1, 2, 2, 1, 2, 2, 2, 2, 1, 1, I, B, O);
    check.local("size kept", O[0][0][0][0].size == 3);
    check.local("party kept", O[0][0][0][0].party == party);
    check.floats("maximum", O[0][0][0], {3.5f});
  });
}

// ---- max-pooling back-propagation -------------------------------------------------------------------

namespace {

// PoolProp's definition in the clear.
std::vector<float> pool_prop_ref(int N, int C, int P, int F, int S, const std::vector<float>& dy,
                                 const std::vector<uint8_t>& m) {
  // P windows of size F at stride S span this extent: P = 2, F = 3, S = 2 gives 5.
  const int E = (P - 1) * S + F;
  // Starts at zero and accumulates, since overlapping windows add to the same position and
  // positions outside all windows must stay 0.
  std::vector<double> dx(static_cast<size_t>(N) * E * E * C, 0.0);
  for (int n = 0; n < N; ++n)
    for (int a = 0; a < P; ++a)
      for (int b = 0; b < P; ++b)
        for (int dr = 0; dr < F; ++dr)
          for (int dc = 0; dc < F; ++dc)
            for (int ch = 0; ch < C; ++ch)
              if (m[((static_cast<size_t>(n) * P * F + a * F + dr) * P * F + b * F + dc) * C + ch])
                dx[((static_cast<size_t>(n) * E + a * S + dr) * E + b * S + dc) * C + ch] +=
                    dy[((static_cast<size_t>(n) * P + a) * P + b) * C + ch];
  return std::vector<float>(dx.begin(), dx.end());
}

// Runs PoolProp on one shape and compares with pool_prop_ref for equality. The gradients are
// multiples of 1/4 between -2 and 1.75, and a position sums only a few of them, so the float
// results are exact in whatever order they are added.
void check_pool_prop(FlpChecker& check, int N, int C, int P, int F, int S, uint64_t seed) {
  const int E = (P - 1) * S + F;
  std::mt19937_64 rng(seed);
  std::vector<float> dy(static_cast<size_t>(N) * P * P * C);
  // The cast to int comes before the subtraction because rng() is unsigned: 3 - 8 would wrap
  // around instead of giving -5.
  for (auto& v : dy) v = static_cast<float>(static_cast<int>(rng() % 16) - 8) / 4.0f;  // exact sums
  std::vector<uint8_t> m(static_cast<size_t>(N) * P * F * P * F * C);
  // Bits are drawn independently, so a window may have several marks or none, unlike a mask made
  // by max pooling.
  for (auto& b : m) b = rng() & 1;
  auto dY = tensor4(N, P, P, C, dy, seed + 1);
  const auto bits = shared_bits(m, seed + 2);
  BoolTensor4 M(N, BoolTensor4::value_type(P * F, BoolTensor2(P * F)));
  size_t k = 0;
  for (auto& a : M)
    for (auto& b : a)
      for (auto& c : b) c.assign(bits.begin() + k, bits.begin() + k + C), k += C;
  auto dX = make_vector_float<int>(ALICE, N, E, E, C);
  PoolProp(N, C, P, 123, -7, F, S, dY, M, dX, true);  // the unused arguments have no effect
  check.floats("PoolProp F" + std::to_string(F) + " S" + std::to_string(S), flat4(dX), pool_prop_ref(N, C, P, F, S, dy, m));
}

}  // namespace

TEST(FlpPoolProp, TiledOverlappingAndGappedWindows) {
  expect_pass({"nt=3"}, [](FlpChecker& check) {
    check_pool_prop(check, 2, 2, 2, 2, 2, 51);  // S = F: every position in one window
    // The windows cover indices 0 to 2 and 2 to 4 on each axis. Index 2 is in both, so the centre
    // position can receive four gradients and the rest of that row and column two.
    check_pool_prop(check, 1, 2, 2, 3, 2, 52);  // E = 5, groups 1, 2 and 4
    // The windows cover indices 0 to 1 and 3 to 4, so nothing is added at index 2.
    check_pool_prop(check, 1, 1, 2, 2, 3, 53);  // S > F: a gap row and column of zeros
  });
}

// ---- the input gradient of a valid convolution ------------------------------------------------------

TEST(FlpPooledDer, TermCounts) {
  // A 3 x 3 filter on 5 x 5 has 3 output positions per axis, and input index 0, 1, 2, 3 or 4 is
  // covered by 1, 2, 3, 2 or 1 of them. The count is the product over both axes times the
  // channels: 1 * 1 * 2 = 2 at the corner, 3 * 3 * 2 = 18 at the centre and 1 * 2 * 1 = 2 at (4,
  // 1).
  EXPECT_EQ(num_mul_terms(0, 0, 0, 5, 5, 3, 3, 2), 2);
  EXPECT_EQ(num_mul_terms(0, 2, 2, 5, 5, 3, 3, 2), 18);
  EXPECT_EQ(num_mul_terms(0, 4, 1, 5, 5, 3, 3, 1), 2);
}

// The shape of one input-gradient case; the output extents follow as H - FH + 1 and W - FW + 1,
// for stride 1 without padding.
struct DerShape {
  int N, H, W, Cin, C, FH, FW;
};

class FlpPooledDer : public testing::TestWithParam<DerShape> {};

// 1 x 1 is a channel dot product; a 5 x 5 input under a 3 x 3 filter has six term counts.
TEST_P(FlpPooledDer, ValuesAgainstTheDefiningSums) {
  // Q and dO are the inputs, the filter and the output gradient, and dI receives the input
  // gradient.
  const DerShape s = GetParam();
  {
    expect_pass({"nt=2"}, [&](FlpChecker& check) {
      const int oh = s.H - s.FH + 1, ow = s.W - s.FW + 1;
      const auto qv = values(static_cast<size_t>(s.FH) * s.FW * s.Cin * s.C, 61);
      const auto dv = values(static_cast<size_t>(s.N) * oh * ow * s.C, 62);
      auto Q = tensor4(s.FH, s.FW, s.Cin, s.C, qv, 63), dO = tensor4(s.N, oh, ow, s.C, dv, 64);
      auto dI = make_vector_float<int>(ALICE, s.N, s.H, s.W, s.Cin);
      GetPooledDer(s.N, s.H, s.W, s.Cin, s.C, 0, 0, s.FH, s.FW, Q, dO, dI);
      std::vector<double> want, scale;
      for (int n = 0; n < s.N; ++n)
        for (int i = 0; i < s.H; ++i)
          for (int j = 0; j < s.W; ++j)
            for (int e = 0; e < s.Cin; ++e) {
              // Input cell (i, j) reaches output (y, x) through filter cell (i - y, j - x), so an
              // output counts only when both differences fall inside the filter. Each such pair
              // adds one product per output channel c.
              double sum = 0, mag = 0;
              for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x)
                  for (int c = 0; c < s.C; ++c)
                    if (i - y >= 0 && i - y < s.FH && j - x >= 0 && j - x < s.FW) {
                      const double t = double(dv[((static_cast<size_t>(n) * oh + y) * ow + x) * s.C + c]) *
                                       qv[((static_cast<size_t>(i - y) * s.FW + (j - x)) * s.Cin + e) * s.C + c];
                      sum += t, mag += std::fabs(t);
                    }
              want.push_back(sum), scale.push_back(mag);
            }
      near(check, "GetPooledDer", flat4(dI), want, scale);
      // Among the listed shapes only the 5 x 5 one gets here, which is why the extents below can
      // be written as constants.
      if (s.H == 5) {
        // A 5 x 5 input under a 3 x 3 filter: products of C, 2C, 3C, 4C, 6C and 9C terms only.
        std::map<int, std::vector<FPMatrix>> left, right;
        std::map<std::tuple<int, int, int>, int> index;
        // The counts per axis are 1, 2, 3, 2 and 1, and their pairwise products are 1, 2, 3, 4, 6
        // and 9. The calls for all 25 cells collect into the same maps, keyed by the number of
        // terms.
        for (int i = 0; i < 5; ++i)
          for (int j = 0; j < 5; ++j) get_mul_terms(s.N, 0, i, j, 5, 5, 3, 3, s.C, dO, Q, left, right, index);
        std::vector<int> counts;
        // std::map iterates in ascending key order, so the counts come out sorted and can be
        // compared with a fixed list.
        for (const auto& kv : left) counts.push_back(kv.first / s.C);
        check.local("term counts", counts == std::vector<int>({1, 2, 3, 4, 6, 9}));
      }
    });
  }
}

// The last shape is not square: 4 x 3 under a 2 x 3 filter gives 3 x 1 outputs, so mixing up rows
// and columns would change the result.
INSTANTIATE_TEST_SUITE_P(Shapes, FlpPooledDer,
                         testing::Values(DerShape{2, 1, 1, 2, 3, 1, 1}, DerShape{1, 5, 5, 1, 2, 3, 3},
                                         DerShape{2, 4, 3, 2, 1, 2, 3}),
                         [](const testing::TestParamInfo<DerShape>& i) { return "shape" + std::to_string(i.index); });

// ---- refusals ---------------------------------------------------------------------------------------

TEST(FlpLayers, BadShapesEndTheRunNamingTheFunction) {
  // Each case departs from a valid call in the one point its message names, so that another check
  // is not met first.
  struct Case {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"MaxPool: B is smaller than 1 x 4 x 4 x 1",
       [] {
         // Two output rows of windows of height 2 need 4 mask rows, and B has 3.
         auto I = make_vector_float<int>(ALICE, 1, 4, 4, 1), O = make_vector_float<int>(ALICE, 1, 2, 2, 1);
         BoolTensor4 B(1, BoolTensor4::value_type(3, BoolTensor2(4, make_vector_bool(ALICE, 1))));
         MaxPool(1, 4, 4, 1, 2, 2, 2, 2, 2, 2, I, B, O);
       }},
      {"MaxPool: sH = 0, must be at least 1",
       [] {
         auto I = make_vector_float<int>(ALICE, 1, 2, 2, 1), O = make_vector_float<int>(ALICE, 1, 1, 1, 1);
         BoolTensor4 B(1, BoolTensor4::value_type(2, BoolTensor2(2, make_vector_bool(ALICE, 1))));
         MaxPool(1, 2, 2, 1, 2, 2, 0, 2, 1, 1, I, B, O);
       }},
      {"PoolProp: dX is smaller than 1 x 5 x 5 x 1",
       [] {
         // P = 2, F = 3 and S = 2 need an extent of (2 - 1) * 2 + 3 = 5, while dX is 4 x 4. M has
         // the right 2 * 3 = 6 rows and columns.
         auto dY = make_vector_float<int>(ALICE, 1, 2, 2, 1), dX = make_vector_float<int>(ALICE, 1, 4, 4, 1);
         BoolTensor4 M(1, BoolTensor4::value_type(6, BoolTensor2(6, make_vector_bool(ALICE, 1))));
         PoolProp(1, 1, 2, 0, 0, 3, 2, dY, M, dX, false);
       }},
      {"GetPooledDer: a 3 x 3 filter does not fit a 2 x 4 input",
       [] {
         // The filter fits the 4 columns but not the 2 rows.
         auto Q = make_vector_float<int>(ALICE, 3, 3, 1, 1), dO = make_vector_float<int>(ALICE, 1, 1, 1, 1);
         auto dI = make_vector_float<int>(ALICE, 1, 2, 4, 1);
         GetPooledDer(1, 2, 4, 1, 1, 0, 0, 3, 3, Q, dO, dI);
       }},
      {"Conv2DGroupWrapper: G = 2 does not divide CI = 3 and CO = 2",
       [] {
         // CO = 2 is divisible by G = 2; CI = 3 is not, and the message names both.
         auto x = make_vector_float<int>(ALICE, 1, 3, 3, 3), f = make_vector_float<int>(ALICE, 1, 1, 1, 2);
         auto y = make_vector_float<int>(ALICE, 1, 3, 3, 2);
         Conv2DGroupWrapper(1, 3, 3, 3, 1, 1, 2, 0, 0, 0, 0, 1, 1, 2, x, f, y);
       }},
      {"ConvDerWrapper: the filter is larger than the padded input",
       [] {
         // Padding of 1 at the top and left makes the 2 x 2 input 3 x 3, still smaller than the 4
         // x 4 filter.
         auto x = make_vector_float<int>(ALICE, 1, 2, 2, 1), f = make_vector_float<int>(ALICE, 4, 4, 1, 1);
         auto y = make_vector_float<int>(ALICE, 1, 1, 1, 1);
         ConvDerWrapper(1, 2, 2, 1, 4, 4, 1, 1, 0, 1, 0, 1, 1, 1, x, f, y);
       }},
      {"Conv2DGroupWrapper: output is smaller than 1 x 3 x 3 x 1",
       [] {
         // A 1 x 1 filter at stride 1 keeps the 3 x 3 extent, and y is one column short.
         auto x = make_vector_float<int>(ALICE, 1, 3, 3, 1), f = make_vector_float<int>(ALICE, 1, 1, 1, 1);
         auto y = make_vector_float<int>(ALICE, 1, 3, 2, 1);
         Conv2DGroupWrapper(1, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, x, f, y);
       }},
      {"MatMul3: B is smaller than 1 x 2 x 2",
       [] {
         // B is left empty while A and C have the right shape.
         Tensor3 A(1, make_vector_float<int>(ALICE, 2, 2)), B, C(1, make_vector_float<int>(ALICE, 2, 2));
         MatMul3(1, 2, 2, 2, A, B, C);
       }},
      {"GemmAdd3: bias is smaller than 2",
       [] {
         // The bias goes by the middle index, whose extent is 2, so one element is not enough.
         Tensor3 A(1, make_vector_float<int>(ALICE, 2, 2)), C(1, make_vector_float<int>(ALICE, 2, 2));
         auto bias = make_vector_float(ALICE, 1);
         GemmAdd3(1, 2, 2, A, bias, C);
       }},
      {"vsumIfElse: X holds a PUBLIC element",
       [] {
         Tensor2 X = make_vector_float<int>(ALICE, 1, 2);
         // The PUBLIC element is the second one, so looking at the first element alone would miss
         // it.
         X[0][1] = __public_float_to_fp(1.0f, PUBLIC);
         BoolTensor2 c(1, make_vector_bool(ALICE, 2));
         auto out = make_vector_float(ALICE, 1);
         vsumIfElse(1, 2, X, c, out);
       }},
      {"vsumIfElse: X holds an element of widths (7, 8), not the configured (23, 8)",
       [] {
         Tensor2 X = make_vector_float<int>(ALICE, 1, 2);
         X[0][0] = __fp_op->input<float>(ALICE, 1, 1.0f, 7, 8);
         BoolTensor2 c(1, make_vector_bool(ALICE, 2));
         auto out = make_vector_float(ALICE, 1);
         vsumIfElse(1, 2, X, c, out);
       }},
  };
  // A refusal ends both processes, so each case gets a freshly forked pair.
  for (const auto& c : cases) vesk_test::expect_refusal({"nt=2"}, c.message, c.call);
}
