// Linear layers of the uniform interface: the flat share arrays are turned into the HE layers'
// nested vectors (every word reduced into the field), the HE layer runs on thread 0's channel, and
// the result is written back.
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "uniform/layer_frame.h"
#include "uniform/uniform_api.h"
#include "utils/error.h"

using uniform_detail::LayerFrame;
using uniform_detail::signed_reduce;

namespace {

using Tensor4 = std::vector<std::vector<std::vector<std::vector<uint64_t>>>>;

Tensor4 tensor(size_t a, size_t b, size_t c, size_t d) {
  return Tensor4(a, std::vector<std::vector<std::vector<uint64_t>>>(
                        b, std::vector<std::vector<uint64_t>>(c, std::vector<uint64_t>(d, 0))));
}

struct ConvShape {
  int64_t N, H, W, CI, FH, FW, CO, pt, pb, pl, pr, sh, sw;
  int64_t out_h() const { return (H + pt + pb - FH) / sh + 1; }
  int64_t out_w() const { return (W + pl + pr - FW) / sw + 1; }
};

// Convolves image n, input channels [ci0, ci0 + ci) with the filters of output channels
// [co0, co0 + co), whose input-channel index in filterArr is relative to ci0 (grouped filters).
void convolve(const ConvShape& s, int64_t n, int64_t ci0, int64_t ci, int64_t co0, int64_t co, int64_t filter_ci,
              const uint64_t* inputArr, const uint64_t* filterArr, uint64_t* outArr) {
  const int64_t oh = s.out_h(), ow = s.out_w();
  Tensor4 in = tensor(1, s.H, s.W, ci), f = tensor(s.FH, s.FW, ci, co), out = tensor(1, oh, ow, co);
  for (int64_t h = 0; h < s.H; ++h)
    for (int64_t w = 0; w < s.W; ++w)
      for (int64_t c = 0; c < ci; ++c) in[0][h][w][c] = signed_reduce(inputArr[((n * s.H + h) * s.W + w) * s.CI + ci0 + c]);
  for (int64_t fh = 0; fh < s.FH; ++fh)
    for (int64_t fw = 0; fw < s.FW; ++fw)
      for (int64_t c = 0; c < ci; ++c)
        for (int64_t o = 0; o < co; ++o)
          f[fh][fw][c][o] = signed_reduce(filterArr[((fh * s.FW + fw) * filter_ci + c) * s.CO + co0 + o]);
  he_conv->convolution(1, static_cast<int32_t>(s.H), static_cast<int32_t>(s.W), static_cast<int32_t>(ci),
                       static_cast<int32_t>(s.FH), static_cast<int32_t>(s.FW), static_cast<int32_t>(co),
                       static_cast<int32_t>(s.pt), static_cast<int32_t>(s.pb), static_cast<int32_t>(s.pl),
                       static_cast<int32_t>(s.pr), static_cast<int32_t>(s.sh), static_cast<int32_t>(s.sw), in, f, out,
                       false, false);
  for (int64_t h = 0; h < oh; ++h)
    for (int64_t w = 0; w < ow; ++w)
      for (int64_t o = 0; o < co; ++o) outArr[((n * oh + h) * ow + w) * s.CO + co0 + o] = signed_reduce(out[0][h][w][o]);
}

// Sizes, paddings, the output's extent and the filter's layout, before anything is printed or
// sent. Any image is computed, in pieces; a filter only if the HE layer can lay out its window.
void check_shape(const char* layer, const ConvShape& s) {
  vesk::require_positive(layer, {{"N", s.N}, {"H", s.H}, {"W", s.W}, {"CI", s.CI}, {"FH", s.FH}, {"FW", s.FW},
                                 {"CO", s.CO}, {"strideH", s.sh}, {"strideW", s.sw}});
  vesk::require_non_negative(layer, {{"zPadHLeft", s.pt}, {"zPadHRight", s.pb}, {"zPadWLeft", s.pl},
                                     {"zPadWRight", s.pr}});
  // The HE layer takes each extent as an int32 and forms the padded ones from them.
  for (const auto& e : {std::pair<const char*, int64_t>{"H", s.H}, {"W", s.W}, {"CI", s.CI}, {"FH", s.FH}, {"FW", s.FW},
                        {"CO", s.CO}, {"zPadHLeft", s.pt}, {"zPadHRight", s.pb}, {"zPadWLeft", s.pl},
                        {"zPadWRight", s.pr}, {"strideH", s.sh}, {"strideW", s.sw}})
    vesk::require_int_count(layer, e.first, e.second);
  vesk::require_int_count(layer, "H + zPadHLeft + zPadHRight", s.H + s.pt + s.pb);
  vesk::require_int_count(layer, "W + zPadWLeft + zPadWRight", s.W + s.pl + s.pr);
  // The flat arrays' indices are formed in 64 bits.
  vesk::require_count(layer, {{"N", s.N}, {"H", s.H}, {"W", s.W}, {"CI", s.CI}}, INT64_MAX);
  vesk::require_count(layer, {{"FH", s.FH}, {"FW", s.FW}, {"CI", s.CI}, {"CO", s.CO}}, INT64_MAX);
  const std::string filter = std::to_string(s.FH) + "x" + std::to_string(s.FW) + " filter";
  if (s.H + s.pt + s.pb < s.FH || s.W + s.pl + s.pr < s.FW)
    vesk::error_in(layer, "the " + filter + " is larger than the padded " + std::to_string(s.H + s.pt + s.pb) + "x" +
                              std::to_string(s.W + s.pl + s.pr) + " image");
  vesk::require_count(layer, {{"N", s.N}, {"H'", s.out_h()}, {"W'", s.out_w()}, {"CO", s.CO}}, INT64_MAX);
  if (!conv_computable(s.FH, s.FW, s.sh, s.sw))
    vesk::error_in(layer, "the " + filter + " at stride " + std::to_string(s.sh) + "x" + std::to_string(s.sw) +
                              " cannot be laid out: its window of " + std::to_string((s.FH + s.sh - 1) / s.sh) +
                              "x" + std::to_string((s.FW + s.sw - 1) / s.sw) +
                              " taps in one stride phase exceeds the " + std::to_string(kConvKeySetSlots[1] / 2) +
                              " slots of a ciphertext half");
}

[[noreturn]] void not_computed(const char* function) {
  const std::string msg = std::string("error: ") + function + " is not supported by this interface; stopping instead of returning an output that was never computed";
  vesk::error(msg.c_str());
}

}  // namespace

// C = A B with B the model operand: C^T = B^T A^T, so the HE layer multiplies the model B^T
// (s3 x s2, entry (j, k) at B[k s3 + j]) by the columns of A^T, the rows of A, all in one call,
// reading A and B where they lie and writing C in place.
void MatMul2D(int32_t s1, int32_t s2, int32_t s3, const uint64_t* A, const uint64_t* B, uint64_t* C, bool modelIsA) {
  (void)modelIsA;
  vesk::require_positive("MatMul2D", {{"s1", s1}, {"s2", s2}, {"s3", s3}});
  LayerFrame frame("MatMul2D");
  std::cout << "Matmul called s1,s2,s3 = " << s1 << " " << s2 << " " << s3 << std::endl;
  he_fc->matrix_product(s3, s2, s1, {B, 1, s3}, {A, 1, s2}, {C, 1, s3});
  const uint64_t ms = frame.charge(MatMulTimeInMilliSec, MatMulCommSent);
  std::cout << "Time in sec for current matmul = " << ms / 1000.0 << std::endl;
}

void Conv2DWrapper(int64_t N, int64_t H, int64_t W, int64_t CI, int64_t FH, int64_t FW, int64_t CO, int64_t zPadHLeft,
                   int64_t zPadHRight, int64_t zPadWLeft, int64_t zPadWRight, int64_t strideH, int64_t strideW,
                   uint64_t* inputArr, uint64_t* filterArr, uint64_t* outArr) {
  const ConvShape s{N, H, W, CI, FH, FW, CO, zPadHLeft, zPadHRight, zPadWLeft, zPadWRight, strideH, strideW};
  check_shape("Conv2DWrapper", s);
  static int ctr = 1;
  LayerFrame frame("Conv2DWrapper");
  std::cout << "Conv2DCSF " << ctr << " called N=" << N << ", H=" << H << ", W=" << W << ", CI=" << CI
            << ", FH=" << FH << ", FW=" << FW << ", CO=" << CO << ", S=" << strideH << std::endl;
  ++ctr;
  for (int64_t n = 0; n < N; ++n) convolve(s, n, 0, CI, 0, CO, CI, inputArr, filterArr, outArr);
  const uint64_t ms = frame.charge(ConvTimeInMilliSec, ConvCommSent);
  std::cout << "Time in sec for current conv = " << ms / 1000.0 << std::endl;
}

// Grouped convolution: group g maps input channels [g CI/G, (g+1) CI/G) to output channels
// [g CO/G, (g+1) CO/G); the filter is FH x FW x (CI/G) x CO.
void Conv2DGroupWrapper(int64_t N, int64_t H, int64_t W, int64_t CI, int64_t FH, int64_t FW, int64_t CO,
                        int64_t zPadHLeft, int64_t zPadHRight, int64_t zPadWLeft, int64_t zPadWRight, int64_t strideH,
                        int64_t strideW, int64_t G, uint64_t* inputArr, uint64_t* filterArr, uint64_t* outArr) {
  const ConvShape s{N, H, W, CI, FH, FW, CO, zPadHLeft, zPadHRight, zPadWLeft, zPadWRight, strideH, strideW};
  check_shape("Conv2DGroupWrapper", s);
  vesk::require_positive("Conv2DGroupWrapper", {{"G", G}});
  if (CI % G != 0 || CO % G != 0) vesk::error("error: Conv2DGroupWrapper: the group count must divide CI and CO");
  static int ctr = 1;
  LayerFrame frame("Conv2DGroupWrapper");
  std::cout << "Conv2DGroupCSF " << ctr << " called N=" << N << ", H=" << H << ", W=" << W << ", CI=" << CI
            << ", FH=" << FH << ", FW=" << FW << ", CO=" << CO << ", S=" << strideH << ",G=" << G << std::endl;
  ++ctr;
  if (G == 1) {
    // The inner call charges the convolution counters itself.
    Conv2DWrapper(N, H, W, CI, FH, FW, CO, zPadHLeft, zPadHRight, zPadWLeft, zPadWRight, strideH, strideW, inputArr,
                  filterArr, outArr);
    std::cout << "Time in sec for current conv = " << frame.elapsed_ms() / 1000.0 << std::endl;
    return;
  }
  const int64_t ci = CI / G, co = CO / G;
  for (int64_t n = 0; n < N; ++n)
    for (int64_t g = 0; g < G; ++g) convolve(s, n, g * ci, ci, g * co, co, ci, inputArr, filterArr, outArr);
  const uint64_t ms = frame.charge(ConvTimeInMilliSec, ConvCommSent);
  std::cout << "Time in sec for current conv = " << ms / 1000.0 << std::endl;
}

void ConvTranspose2DWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int H_prime, int W_prime,
                            int zPadHLeft, int zPadHRight, int zPadWLeft, int zPadWRight, int strideH, int strideW,
                            uint64_t*, uint64_t*, uint64_t*) {
  (void)H;
  (void)W;
  (void)zPadHLeft;
  (void)zPadHRight;
  (void)zPadWLeft;
  (void)zPadWRight;
  (void)strideW;
  static int ctr = 1;
  std::cout << "ConvTranspose2DCSF " << ctr << " called N=" << N << ", H=" << H_prime << ", W=" << W_prime
            << ", CI=" << CI << ", FH=" << FH << ", FW=" << FW << ", CO=" << CO << ", S=" << strideH << std::endl;
  ++ctr;
  not_computed("ConvTranspose2DWrapper");
}

void ElemWiseActModelVectorMult(int32_t size, uint64_t* inArr, uint64_t* multArr, uint64_t* outArr) {
  vesk::require_positive("ElemWiseActModelVectorMult", {{"size", size}});
  static int batchNormCtr = 1;
  LayerFrame frame("ElemWiseActModelVectorMult");
  std::cout << "Starting fused batchNorm #" << batchNormCtr << std::endl;
  ++batchNormCtr;
  std::vector<uint64_t> in(static_cast<size_t>(size)), mult(static_cast<size_t>(size)), out(static_cast<size_t>(size), 0);
  for (int32_t i = 0; i < size; ++i) {
    in[i] = signed_reduce(inArr[i]);
    mult[i] = signed_reduce(multArr[i]);
  }
  he_prod->elemwise_product(size, in, mult, out, false, false);
  for (int32_t i = 0; i < size; ++i) outArr[i] = signed_reduce(out[i]);
  frame.charge(BatchNormInMilliSec, BatchNormCommSent);
}

void ElemWiseSecretSharedVectorMult(int32_t, uint64_t*, uint64_t*, uint64_t*) {
  static int batchNormCtr = 1;
  std::cout << "Starting fused batchNorm #" << batchNormCtr << std::endl;
  ++batchNormCtr;
  not_computed("ElemWiseSecretSharedVectorMult");
}
