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
  int N, H, W, C, kh, kw, pad_top, pad_bottom, pad_left, pad_right, sh, sw, imgH, imgW;
  int rows() const { return N * H * W * C; }
  int cols() const { return kh * kw; }
};

// Sizes, paddings and the window count, which must match the output size the arrays are sized
// from; checked before anything is printed or sent.
void check_geometry(const char* layer, const PoolGeometry& g) {
  vesk::require_positive(layer, {{"N", g.N}, {"H", g.H}, {"W", g.W}, {"C", g.C}, {"ksizeH", g.kh}, {"ksizeW", g.kw},
                                 {"strideH", g.sh}, {"strideW", g.sw}, {"imgH", g.imgH}, {"imgW", g.imgW}});
  vesk::require_non_negative(layer, {{"zPadHLeft", g.pad_top}, {"zPadHRight", g.pad_bottom},
                                     {"zPadWLeft", g.pad_left}, {"zPadWRight", g.pad_right}});
  // A window larger than the padded image fits nowhere (the division would round -1 / 2 up to 0).
  const int span_h = g.imgH + g.pad_top + g.pad_bottom - g.kh, span_w = g.imgW + g.pad_left + g.pad_right - g.kw;
  const int pos_h = span_h < 0 ? 0 : span_h / g.sh + 1, pos_w = span_w < 0 ? 0 : span_w / g.sw + 1;
  if (pos_h != g.H || pos_w != g.W)
    vesk::error_in(layer, "the window geometry gives " + std::to_string(pos_h) + "x" + std::to_string(pos_w) +
                              " positions, not the output's " + std::to_string(g.H) + "x" + std::to_string(g.W));
}

// Calls cell(row, col, image index or -1 for padding) for every window in channel-major row order.
template <typename Cell>
void for_each_window(const PoolGeometry& g, Cell cell) {
  int row = 0;
  for (int n = 0; n < g.N; ++n)
    for (int c = 0; c < g.C; ++c)
      for (int t = -g.pad_top; t + g.kh - 1 <= g.imgH - 1 + g.pad_bottom; t += g.sh)
        for (int l = -g.pad_left; l + g.kw - 1 <= g.imgW - 1 + g.pad_right; l += g.sw, ++row)
          for (int fh = 0; fh < g.kh; ++fh)
            for (int fw = 0; fw < g.kw; ++fw) {
              const int h = t + fh, w = l + fw;
              const bool inside = h >= 0 && h < g.imgH && w >= 0 && w < g.imgW;
              cell(row, fh * g.kw + fw, inside ? ((n * g.imgH + h) * g.imgW + w) * g.C + c : -1);
            }
}

// Window row r = ((n C + c) H + h) W + w goes to ((n H + h) W + w) C + c.
size_t output_index(const PoolGeometry& g, int r) {
  const int w = r % g.W, h = (r / g.W) % g.H, c = (r / (g.W * g.H)) % g.C, n = r / (g.W * g.H * g.C);
  return (static_cast<size_t>(n * g.H + h) * g.W + w) * g.C + c;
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
  check_geometry("MaxPool", g);
  static int ctr = 1;
  LayerFrame frame;
  announce("Maxpool", ctr, g);
  const int rows = g.rows(), cols = g.cols();
  std::vector<uint64_t> windows(static_cast<size_t>(rows) * cols), maxima(static_cast<size_t>(rows)),
      index(static_cast<size_t>(rows));
  for_each_window(g, [&](int r, int col, int src) {
    windows[static_cast<size_t>(r) * cols + col] = src < 0 ? 0 : inArr[src];
  });
  split_over_threads(rows, [&](int i, int start, int count) {
    const size_t s = static_cast<size_t>(start);
    funcMaxpoolThread(i, count, cols, windows.data() + s * cols, maxima.data() + s, index.data() + s);
  });
  for (int r = 0; r < rows; ++r) outArr[output_index(g, r)] = signed_reduce(maxima[r]);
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
  check_geometry("AvgPool", g);
  static int ctr = 1;
  LayerFrame frame;
  announce("AvgPool", ctr, g);
  const int rows = g.rows();
  std::vector<uint64_t> sums(static_cast<size_t>(rows), 0), quotients(static_cast<size_t>(rows));
  for_each_window(g, [&](int r, int, int src) {
    sums[r] = signed_reduce(src < 0 ? sums[r] : sums[r] + inArr[src]);
  });
  for (auto& s : sums) s = signed_reduce(s);
  funcFieldDivWrapper(rows, sums.data(), quotients.data(), static_cast<uint64_t>(ksizeH) * ksizeW, nullptr);
  for (int r = 0; r < rows; ++r) outArr[output_index(g, r)] = quotients[r];
  const uint64_t ms = frame.charge(AvgpoolTimeInMilliSec, AvgpoolCommSent);
  std::cout << "Time in sec for current avgpool = " << ms / 1000.0 << std::endl;
}

void ArgMax(int s1, int s2, uint64_t* inArr, uint64_t* outArr) {
  vesk::require_positive("ArgMax", {{"s1", s1}, {"s2", s2}});
  static int ctr = 1;
  LayerFrame frame;
  std::cout << "ArgMax " << ctr << " called, s1=" << s1 << ", s2=" << s2 << std::endl;
  ++ctr;
  argmax->ArgMaxMPC(s2, inArr, outArr, false, nullptr);
  frame.charge(ArgMaxTimeInMilliSec, ArgMaxCommSent);
}
