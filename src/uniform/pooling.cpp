// Max pooling, average pooling and argmax layers of the uniform interface (NHWC activations).
#include <iostream>
#include <vector>

#include "uniform/layer_frame.h"
#include "uniform/uniform_api.h"
#include "utils/error.h"

using uniform_detail::LayerFrame;
using uniform_detail::signed_reduce;
using uniform_detail::split_over_threads;

namespace {

struct PoolGeometry {
  int64_t N, H, W, C, kh, kw, pad_top, pad_bottom, pad_left, pad_right, sh, sw, imgH, imgW;
};

// Sizes, paddings and the window count, which must match the output size the arrays are sized
// from, in 64 bits, so that no padding wraps the sums; checked before anything is printed or sent.
// Returns the number of windows, N*H*W*C, which the threads split as an int.
int64_t check_geometry(const char* layer, const PoolGeometry& g) {
  vesk::require_positive(layer, {{"N", g.N}, {"H", g.H}, {"W", g.W}, {"C", g.C}, {"ksizeH", g.kh}, {"ksizeW", g.kw},
                                 {"strideH", g.sh}, {"strideW", g.sw}, {"imgH", g.imgH}, {"imgW", g.imgW}});
  vesk::require_non_negative(layer, {{"zPadHLeft", g.pad_top}, {"zPadHRight", g.pad_bottom},
                                     {"zPadWLeft", g.pad_left}, {"zPadWRight", g.pad_right}});
  // A window larger than the padded image fits nowhere (the division would round -1 / 2 up to 0).
  const int64_t span_h = g.imgH + g.pad_top + g.pad_bottom - g.kh, span_w = g.imgW + g.pad_left + g.pad_right - g.kw;
  const int64_t pos_h = span_h < 0 ? 0 : span_h / g.sh + 1, pos_w = span_w < 0 ? 0 : span_w / g.sw + 1;
  if (pos_h != g.H || pos_w != g.W)
    vesk::error_in(layer, "the window geometry gives " + std::to_string(pos_h) + "x" + std::to_string(pos_w) +
                              " positions, not the output's " + std::to_string(g.H) + "x" + std::to_string(g.W));
  // The input's indices are formed in 64 bits.
  vesk::require_count(layer, {{"N", g.N}, {"imgH", g.imgH}, {"imgW", g.imgW}, {"C", g.C}}, INT64_MAX);
  return vesk::require_count(layer, {{"N", g.N}, {"H", g.H}, {"W", g.W}, {"C", g.C}});
}

// Calls cell(row, col, image index or -1 for padding) for every window in channel-major row order.
template <typename Cell>
void for_each_window(const PoolGeometry& g, Cell cell) {
  int64_t row = 0;
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t c = 0; c < g.C; ++c)
      for (int64_t t = -g.pad_top; t + g.kh - 1 <= g.imgH - 1 + g.pad_bottom; t += g.sh)
        for (int64_t l = -g.pad_left; l + g.kw - 1 <= g.imgW - 1 + g.pad_right; l += g.sw, ++row)
          for (int64_t fh = 0; fh < g.kh; ++fh)
            for (int64_t fw = 0; fw < g.kw; ++fw) {
              const int64_t h = t + fh, w = l + fw;
              const bool inside = h >= 0 && h < g.imgH && w >= 0 && w < g.imgW;
              cell(row, fh * g.kw + fw, inside ? ((n * g.imgH + h) * g.imgW + w) * g.C + c : -1);
            }
}

// Window row r = ((n C + c) H + h) W + w goes to ((n H + h) W + w) C + c.
int64_t output_index(const PoolGeometry& g, int64_t r) {
  const int64_t w = r % g.W, h = (r / g.W) % g.H, c = (r / (g.W * g.H)) % g.C, n = r / (g.W * g.H * g.C);
  return ((n * g.H + h) * g.W + w) * g.C + c;
}

// Prints the layer's numbered line and advances its counter.
void announce(const char* name, int& ctr, const PoolGeometry& g) {
  std::cout << name << " " << ctr << " called N=" << g.N << ", H=" << g.H << ", W=" << g.W << ", C=" << g.C
            << ", ksizeH=" << g.kh << ", ksizeW=" << g.kw << std::endl;
  ++ctr;
}

}  // namespace

void funcMaxpoolThread(int tid, int rows, int cols, uint64_t* in, uint64_t* max, uint64_t* maxIdx) {
  maxpoolArr[tid]->funcMaxMPC(rows, cols, in, max, maxIdx, false);
}

void MaxPool(int N, int H, int W, int C, int ksizeH, int ksizeW, int zPadHLeft, int zPadHRight, int zPadWLeft,
             int zPadWRight, int strideH, int strideW, int N1, int imgH, int imgW, int C1, uint64_t* inArr,
             uint64_t* outArr) {
  (void)N1;
  (void)C1;
  const PoolGeometry g{N, H, W, C, ksizeH, ksizeW, zPadHLeft, zPadHRight, zPadWLeft, zPadWRight, strideH, strideW,
                       imgH, imgW};
  const int64_t rows = check_geometry("MaxPool", g);
  // The protocol takes a window's cells as an int.
  const int64_t cols = vesk::require_count("MaxPool", {{"ksizeH", g.kh}, {"ksizeW", g.kw}});
  static int ctr = 1;
  LayerFrame frame("MaxPool");
  announce("Maxpool", ctr, g);
  std::vector<uint64_t> windows(static_cast<size_t>(rows * cols)), maxima(static_cast<size_t>(rows)),
      index(static_cast<size_t>(rows));
  for_each_window(g, [&](int64_t r, int64_t col, int64_t src) { windows[r * cols + col] = src < 0 ? 0 : inArr[src]; });
  split_over_threads(static_cast<int>(rows), [&](int i, int start, int count) {
    const size_t s = static_cast<size_t>(start);
    funcMaxpoolThread(i, count, static_cast<int>(cols), windows.data() + s * cols, maxima.data() + s,
                      index.data() + s);
  });
  for (int64_t r = 0; r < rows; ++r) outArr[output_index(g, r)] = signed_reduce(maxima[r]);
  const uint64_t ms = frame.charge(MaxpoolTimeInMilliSec, MaxpoolCommSent);
  std::cout << "Time in sec for current maxpool = " << ms / 1000.0 << std::endl;
}

void AvgPool(int N, int H, int W, int C, int ksizeH, int ksizeW, int zPadHLeft, int zPadHRight, int zPadWLeft,
             int zPadWRight, int strideH, int strideW, int N1, int imgH, int imgW, int C1, uint64_t* inArr,
             uint64_t* outArr) {
  (void)N1;
  (void)C1;
  const PoolGeometry g{N, H, W, C, ksizeH, ksizeW, zPadHLeft, zPadHRight, zPadWLeft, zPadWRight, strideH, strideW,
                       imgH, imgW};
  const int64_t rows = check_geometry("AvgPool", g);
  // The divisor, checked here rather than by the division after every window has been summed.
  const uint64_t cells = static_cast<uint64_t>(g.kh) * static_cast<uint64_t>(g.kw);
  if (cells >= prime_mod)
    vesk::error_in("AvgPool", "a window of ksizeH*ksizeW = " + std::to_string(cells) +
                                  " cells is not smaller than prime_mod = " + std::to_string(prime_mod));
  static int ctr = 1;
  LayerFrame frame("AvgPool");
  announce("AvgPool", ctr, g);
  std::vector<uint64_t> sums(static_cast<size_t>(rows), 0), quotients(static_cast<size_t>(rows));
  for_each_window(g, [&](int64_t r, int64_t, int64_t src) {
    sums[r] = signed_reduce(src < 0 ? sums[r] : sums[r] + inArr[src]);
  });
  for (auto& s : sums) s = signed_reduce(s);
  funcFieldDivWrapper(static_cast<int>(rows), sums.data(), quotients.data(), cells, nullptr);
  for (int64_t r = 0; r < rows; ++r) outArr[output_index(g, r)] = quotients[r];
  const uint64_t ms = frame.charge(AvgpoolTimeInMilliSec, AvgpoolCommSent);
  std::cout << "Time in sec for current avgpool = " << ms / 1000.0 << std::endl;
}

void ArgMax(int s1, int s2, uint64_t* inArr, uint64_t* outArr) {
  vesk::require_positive("ArgMax", {{"s1", s1}, {"s2", s2}});
  static int ctr = 1;
  LayerFrame frame("ArgMax");
  std::cout << "ArgMax " << ctr << " called, s1=" << s1 << ", s2=" << s2 << std::endl;
  ++ctr;
  argmax->ArgMaxMPC(s2, inArr, outArr, false, nullptr);
  frame.charge(ArgMaxTimeInMilliSec, ArgMaxCommSent);
}
