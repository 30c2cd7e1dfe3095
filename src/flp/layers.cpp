// Dense and convolution layers. Nothing here computes on secret values: each function rearranges
// and copies elements on the calling thread and hands the arithmetic to MatMul, ElemWiseAdd,
// IfElse or vectorSum2, which split it over the workers. Padding entries are fresh secret zeros
// entered by ALICE, which costs no message.
#include <string>
#include <vector>

#include "flp/flp_api.h"
#include "flp/tensor_shapes.h"
#include "flp/work_split.h"

using flp_detail::check_positive;
using flp_detail::check_shape;
using flp_detail::refuse;

namespace {

// The zero takes the configured widths __m_bits and __e_bits. Since a matrix product takes
// operands of one format, an input that gets padded has to be in those widths too.
FPArray padding_zero() { return __fp_op->input<float>(ALICE, 1, 0.0f, __m_bits, __e_bits, true); }

// The geometry of a grouped convolution, checked once for both wrappers.
struct ConvShape {
  // cig and cog are the input and output channels of one group, outH and outW the window positions
  // down and across. K, the values one window covers within a group, is the inner dimension of the
  // forward product; L counts the windows over all N images.
  int cig, cog, outH, outW, K, L;
};

ConvShape conv_shape(const char* fn, int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL,
                     int pR, int sH, int sW, int G) {
  // This has to come first: G, sH and sW are divisors further down, and a zero would make the
  // remainder or the division undefined.
  check_positive(fn, {{"N", N}, {"H", H}, {"W", W}, {"CI", CI}, {"FH", FH}, {"FW", FW}, {"CO", CO}, {"sH", sH},
                      {"sW", sW}, {"G", G}});
  if (pT < 0 || pB < 0 || pL < 0 || pR < 0) refuse(fn, "negative padding");
  // With exact division the channel numbers g * cig + ci and g * cog + c of the G groups cover
  // each channel once, with none left over.
  if (CI % G != 0 || CO % G != 0)
    refuse(fn, "G = " + std::to_string(G) + " does not divide CI = " + std::to_string(CI) + " and CO = " +
                   std::to_string(CO));
  // This keeps both numerators of the output sizes at zero or above, so outH and outW are at least
  // 1.
  if (FH > H + pT + pB || FW > W + pL + pR) refuse(fn, "the filter is larger than the padded input");
  ConvShape s;
  s.cig = CI / G, s.cog = CO / G;
  // The division rounds down, dropping a last step that would run past the padding. Example: H =
  // 5, FH = 3, pT = pB = 1 and sH = 2 give (1 + 1 + 5 - 3) / 2 + 1 = 3, the windows starting at
  // rows -1, 1 and 3. The loops of for_each_patch_value must visit exactly these positions, or the
  // columns no longer match L.
  s.outH = (pT + pB + H - FH) / sH + 1, s.outW = (pL + pR + W - FW) / sW + 1;
  s.K = FH * FW * s.cig, s.L = N * s.outH * s.outW;
  return s;
}

// One patch value per (row, column) of the patch matrix, in the enumeration both input reshapes
// share: windows image by image, row by row, column by column; within a window fh, fw, ci.
template <typename Put>
void for_each_patch_value(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH, int sW,
                          int g, int G, Tensor4& input, Put&& put) {
  const int cig = CI / G;
  // One zero is made per call and handed to put for every position outside the image.
  const FPArray zero = padding_zero();
  // col advances once per window in the innermost window loop and is not reset between images, so
  // it ends at N * outH * outW.
  int col = 0;
  for (int n = 0; n < N; ++n)
    for (int r0 = -pT; r0 + FH - 1 <= H + pB - 1; r0 += sH)
      for (int q0 = -pL; q0 + FW - 1 <= W + pR - 1; q0 += sW, ++col)
        for (int fh = 0; fh < FH; ++fh)
          for (int fw = 0; fw < FW; ++fw)
            for (int ci = 0; ci < cig; ++ci) {
              // r and q are image coordinates and go negative in the top and left padding. row
              // must equal the column index the filter reshapes use, because the product pairs the
              // two. With FW = 3 and cig = 2, the value at fh = 1, fw = 2, ci = 1 gets row (1 * 3
              // + 2) * 2 + 1 = 11.
              const int r = r0 + fh, q = q0 + fw, row = (fh * FW + fw) * cig + ci;
              // The test depends on sizes and positions alone, never on a secret value, and it
              // keeps padding coordinates from indexing input.
              if (r >= 0 && r < H && q >= 0 && q < W) {
                put(row, col, input[n][r][q][g * cig + ci]);
              } else {
                put(row, col, zero);
              }
            }
}

// Flat copies of A and of the bias element each position selects, added by one ElemWiseAdd and
// copied back into C. each(f) calls f(A element, C element, bias index) in row-major order.
template <typename Each>
void add_bias(int count, std::vector<FPArray>& bias, Each&& each) {
  // each runs twice and must visit the same positions in the same order both times, exactly count
  // of them, because the second pass matches results to elements of C by the counter p alone. No
  // element of C is assigned until the first pass has read all of A.
  std::vector<FPArray> a, b, c = make_vector_float(ALICE, count);
  a.reserve(count), b.reserve(count);
  each([&](const FPArray& x, FPArray&, int k) { a.push_back(x), b.push_back(bias[k]); });
  ElemWiseAdd(count, a, b, c);
  int p = 0;
  each([&](const FPArray&, FPArray& y, int) { y = c[p++]; });
}

}  // namespace

// ---- reshape helpers ------------------------------------------------------------------------------

void Conv2DReshapeFilterGroup(int FH, int FW, int CI, int CO, int g, int G, Tensor4& filter, Tensor2& M) {
  // Row c of M becomes the flattened filter of output channel g * cog + c. M must already hold cog
  // rows of FH * FW * cig entries.
  const vesk::RefusingMemory memory("Conv2DReshapeFilterGroup");
  const int cig = CI / G, cog = CO / G;
  for (int c = 0; c < cog; ++c)
    for (int fh = 0; fh < FH; ++fh)
      for (int fw = 0; fw < FW; ++fw)
        for (int ci = 0; ci < cig; ++ci) M[c][(fh * FW + fw) * cig + ci] = filter[fh][fw][ci][g * cog + c];
}

// The copy runs from M into filter, the reverse of Conv2DReshapeFilterGroup with the same indices.
// One call writes only group g's output channels, so a full gradient takes a call for each g below
// G.
void ConvDerReshapeFilterGroup(int FH, int FW, int CI, int CO, int g, int G, Tensor4& filter, Tensor2& M) {
  const vesk::RefusingMemory memory("ConvDerReshapeFilterGroup");
  const int cig = CI / G, cog = CO / G;
  for (int c = 0; c < cog; ++c)
    for (int fh = 0; fh < FH; ++fh)
      for (int fw = 0; fw < FW; ++fw)
        for (int ci = 0; ci < cig; ++ci) filter[fh][fw][ci][g * cog + c] = M[c][(fh * FW + fw) * cig + ci];
}

// The column index reproduces the window count of for_each_patch_value. With outH = outW = 3,
// window n = 1, oh = 2, ow = 0 is column (1 * 3 + 2) * 3 + 0 = 15.
void Conv2DReshapeMatMulOPGroup(int N, int outH, int outW, int CO, int g, int G, Tensor2& M, Tensor4& out) {
  const vesk::RefusingMemory memory("Conv2DReshapeMatMulOPGroup");
  const int cog = CO / G;
  for (int c = 0; c < cog; ++c)
    for (int n = 0; n < N; ++n)
      for (int oh = 0; oh < outH; ++oh)
        for (int ow = 0; ow < outW; ++ow) out[n][oh][ow][g * cog + c] = M[c][(n * outH + oh) * outW + ow];
}

// Here the 4-D tensor is the source and M the destination, so column l of M is the gradient at the
// window held in column l of the patch matrix.
void ConvDerReshapeMatMulOPGroup(int N, int outH, int outW, int CO, int g, int G, Tensor2& M, Tensor4& grad) {
  const vesk::RefusingMemory memory("ConvDerReshapeMatMulOPGroup");
  const int cog = CO / G;
  for (int c = 0; c < cog; ++c)
    for (int n = 0; n < N; ++n)
      for (int oh = 0; oh < outH; ++oh)
        for (int ow = 0; ow < outW; ++ow) M[c][(n * outH + oh) * outW + ow] = grad[n][oh][ow][g * cog + c];
}

// The two unnamed parameters, where the wrapper passes K and L, are ignored; M must already have K
// rows and L columns.
void Conv2DReshapeInputGroup(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH,
                             int sW, int g, int G, int, int, Tensor4& input, Tensor2& M) {
  const vesk::RefusingMemory memory("Conv2DReshapeInputGroup");
  for_each_patch_value(N, H, W, CI, FH, FW, pT, pB, pL, pR, sH, sW, g, G, input,
                       [&](int row, int col, const FPArray& v) { M[row][col] = v; });
}

// The same values as in Conv2DReshapeInputGroup are stored transposed, one window per row, which
// lets the gradient product sum over windows.
void ConvDerReshapeInputGroup(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH,
                              int sW, int g, int G, int, int, Tensor4& input, Tensor2& Mt) {
  const vesk::RefusingMemory memory("ConvDerReshapeInputGroup");
  for_each_patch_value(N, H, W, CI, FH, FW, pT, pB, pL, pR, sH, sW, g, G, input,
                       [&](int row, int col, const FPArray& v) { Mt[col][row] = v; });
}

// ---- convolutions -----------------------------------------------------------------------------------

void Conv2DGroupWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                        int sW, int G, Tensor4& input, Tensor4& filter, Tensor4& output) {
  const vesk::RefusingMemory memory("Conv2DGroupWrapper");
  const char* fn = "Conv2DGroupWrapper";
  const ConvShape s = conv_shape(fn, N, H, W, CI, FH, FW, CO, pT, pB, pL, pR, sH, sW, G);
  check_shape(fn, "input", input, {N, H, W, CI});
  check_shape(fn, "filter", filter, {FH, FW, s.cig, CO});
  check_shape(fn, "output", output, {N, s.outH, s.outW, CO});
  // Groups share no channels, so each gets its own matrices and its own product, one after the
  // other.
  for (int g = 0; g < G; ++g) {
    auto patches = make_vector_float<int>(ALICE, s.K, s.L);
    auto weights = make_vector_float<int>(ALICE, s.cog, s.K);
    auto product = make_vector_float<int>(ALICE, s.cog, s.L);
    Conv2DReshapeFilterGroup(FH, FW, CI, CO, g, G, filter, weights);
    Conv2DReshapeInputGroup(N, H, W, CI, FH, FW, pT, pB, pL, pR, sH, sW, g, G, s.K, s.L, input, patches);
    // (cog x K) * (K x L) gives one row per output channel and one column per window, so a single
    // product covers all images and positions of the group.
    MatMul(s.cog, s.K, s.L, weights, patches, product);
    Conv2DReshapeMatMulOPGroup(N, s.outH, s.outW, CO, g, G, product, output);
  }
}

void ConvDerWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                    int sW, int G, Tensor4& input, Tensor4& filter_grad, Tensor4& output_grad) {
  const vesk::RefusingMemory memory("ConvDerWrapper");
  const char* fn = "ConvDerWrapper";
  const ConvShape s = conv_shape(fn, N, H, W, CI, FH, FW, CO, pT, pB, pL, pR, sH, sW, G);
  check_shape(fn, "input", input, {N, H, W, CI});
  check_shape(fn, "filter gradient", filter_grad, {FH, FW, s.cig, CO});
  check_shape(fn, "output gradient", output_grad, {N, s.outH, s.outW, CO});
  for (int g = 0; g < G; ++g) {
    auto grad = make_vector_float<int>(ALICE, s.cog, s.L);
    ConvDerReshapeMatMulOPGroup(N, s.outH, s.outW, CO, g, G, grad, output_grad);
    auto patches_t = make_vector_float<int>(ALICE, s.L, s.K);
    ConvDerReshapeInputGroup(N, H, W, CI, FH, FW, pT, pB, pL, pR, sH, sW, g, G, s.K, s.L, input, patches_t);
    auto dw = make_vector_float<int>(ALICE, s.cog, s.K);
    // (cog x L) * (L x K): entry (c, k) sums, over every window of every image, the output
    // gradient times the input value that weight k met there. The sum is not divided by N.
    MatMul(s.cog, s.L, s.K, grad, patches_t, dw);
    ConvDerReshapeFilterGroup(FH, FW, CI, CO, g, G, filter_grad, dw);
  }
}

// ---- dense layers and bias additions -----------------------------------------------------------------

void MatMul3(int d1, int d2, int d3, int d4, Tensor3& A, Tensor3& B, Tensor3& C) {
  const vesk::RefusingMemory memory("MatMul3");
  const char* fn = "MatMul3";
  check_positive(fn, {{"d1", d1}, {"d2", d2}, {"d3", d3}, {"d4", d4}});
  check_shape(fn, "A", A, {d1, d2, d3});
  check_shape(fn, "B", B, {1, d3, d4});
  check_shape(fn, "C", C, {d1, d2, d4});
  // The d1 matrices all multiply the same B[0], so their rows are stacked and one MatMul does the
  // work. With d2 = 3, row A[1][2] becomes row 1 * 3 + 2 = 5, and the loop after the product
  // undoes this.
  auto a = make_vector_float<int>(ALICE, d1 * d2, d3);
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d2; ++j) a[i * d2 + j] = A[i][j];
  auto c = make_vector_float<int>(ALICE, d1 * d2, d4);
  MatMul(d1 * d2, d3, d4, a, B[0], c);
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d2; ++j) C[i][j] = c[i * d2 + j];
}

// The bias is chosen by column: bias[j] is added to A[i][j] in every row i.
void GemmAdd(int s1, int s2, Tensor2& A, std::vector<FPArray>& bias, Tensor2& C) {
  const vesk::RefusingMemory memory("GemmAdd");
  const char* fn = "GemmAdd";
  check_positive(fn, {{"s1", s1}, {"s2", s2}});
  check_shape(fn, "A", A, {s1, s2});
  check_shape(fn, "bias", bias, {s2});
  check_shape(fn, "C", C, {s1, s2});
  add_bias(s1 * s2, bias, [&](auto&& f) {
    for (int i = 0; i < s1; ++i)
      for (int j = 0; j < s2; ++j) f(A[i][j], C[i][j], j);
  });
}

// The bias index is the middle dimension j, not the last, so bias holds s2 entries and bias[j] is
// repeated over all k.
void GemmAdd3(int s1, int s2, int s3, Tensor3& A, std::vector<FPArray>& bias, Tensor3& C) {
  const vesk::RefusingMemory memory("GemmAdd3");
  const char* fn = "GemmAdd3";
  check_positive(fn, {{"s1", s1}, {"s2", s2}, {"s3", s3}});
  check_shape(fn, "A", A, {s1, s2, s3});
  check_shape(fn, "bias", bias, {s2});
  check_shape(fn, "C", C, {s1, s2, s3});
  add_bias(s1 * s2 * s3, bias, [&](auto&& f) {
    for (int i = 0; i < s1; ++i)
      for (int j = 0; j < s2; ++j)
        for (int k = 0; k < s3; ++k) f(A[i][j][k], C[i][j][k], j);
  });
}

// The bias follows the last dimension, the channel, and is repeated over the other three.
void ConvAdd(int s1, int s2, int s3, int s4, Tensor4& A, std::vector<FPArray>& bias, Tensor4& C) {
  const vesk::RefusingMemory memory("ConvAdd");
  const char* fn = "ConvAdd";
  check_positive(fn, {{"s1", s1}, {"s2", s2}, {"s3", s3}, {"s4", s4}});
  check_shape(fn, "A", A, {s1, s2, s3, s4});
  check_shape(fn, "bias", bias, {s4});
  check_shape(fn, "C", C, {s1, s2, s3, s4});
  add_bias(s1 * s2 * s3 * s4, bias, [&](auto&& f) {
    for (int i = 0; i < s1; ++i)
      for (int j = 0; j < s2; ++j)
        for (int k = 0; k < s3; ++k)
          for (int l = 0; l < s4; ++l) f(A[i][j][k][l], C[i][j][k][l], l);
  });
}

void vsumIfElse(int s1, int s2, Tensor2& X, BoolTensor2& cond, std::vector<FPArray>& out) {
  const vesk::RefusingMemory memory("vsumIfElse");
  const char* fn = "vsumIfElse";
  if (s1 < 0 || s2 < 0) refuse(fn, "negative size");
  check_shape(fn, "X", X, {s1, s2});
  check_shape(fn, "cond", cond, {s1, s2});
  check_shape(fn, "out", out, {s1});
  // Only s1 = 0 returns early, as there is no output to write. With s2 = 0 each out[i] still needs
  // a value, which vectorSum2 defines as ALICE's secret 0.0.
  if (s1 == 0) return;
  // Only element 0 is copied into flat arrays made in the configured widths, which keep their own
  // party: X must be secret and in those widths.
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) {
      const FPArray& x = X[i][j];
      if (x.party == PUBLIC) refuse(fn, "X holds a PUBLIC element; it takes secret-shared values");
      // The check covers all elements before any flat array is made, so a refusal leaves out
      // untouched.
      if (x.m_bits != __m_bits || x.e_bits != __e_bits)
        refuse(fn, "X holds an element of widths " + flp_detail::format_name(x.m_bits, x.e_bits) +
                       ", not the configured " + flp_detail::format_name(__m_bits, __e_bits));
    }
  const int n = s1 * s2;
  // Flattening turns the s1 rows into one IfElse call over n elements instead of one call per row.
  auto flat_x = make_vector_float(ALICE, n), flat_y = make_vector_float(ALICE, n);
  auto flat_c = make_vector_bool(ALICE, n);
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) {
      flp_detail::copy_element(flat_x[i * s2 + j], X[i][j]);
      flat_c[i * s2 + j].data[0] = cond[i][j].data[0];
    }
  IfElse(n, flat_x, flat_c, flat_y, false);
  // IfElse leaves its results in flat_y; they go back into rows because vectorSum2 forms one sum
  // per row, giving out[i] from row i.
  auto Y = make_vector_float<int>(ALICE, s1, s2);
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) flp_detail::copy_element(Y[i][j], flat_y[i * s2 + j]);
  vectorSum2(s1, s2, Y, out);
}
