// Max pooling with its window masks, and the two backward passes that gather the terms of every
// input position and evaluate positions with the same number of terms in one batched call.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "flp/flp_api.h"
#include "flp/tensor_shapes.h"
#include "flp/work_split.h"

using flp_detail::check_positive;
using flp_detail::check_shape;
using flp_detail::refuse;

namespace {

// Element 0 of src's components into slot k of b.
void put(flp_detail::FPBuffers& b, size_t k, const FPArray& src) {
  b.s[k] = src.s[0], b.z[k] = src.z[0], b.m[k] = src.m[0], b.e[k] = src.e[0];
}

// Slot k of b into element 0 of dst, which keeps its party and size and takes the format.
void take(const flp_detail::FPBuffers& b, size_t k, FPArray& dst, int m_bits, int e_bits) {
  dst.m_bits = static_cast<uint8_t>(m_bits), dst.e_bits = static_cast<uint8_t>(e_bits);
  dst.s[0] = b.s[k], dst.z[0] = b.z[k], dst.m[0] = b.m[k], dst.e[0] = b.e[k];
}

}  // namespace

// ---- max pooling ----------------------------------------------------------------------------------

void Maxpool_thread(int i, int count, int K, int m_bits, int e_bits, uint8_t** S, uint8_t** Z, uint64_t** M,
                    uint64_t** E, uint8_t** Bk, uint8_t* Os, uint8_t* Oz, uint64_t* Om, uint64_t* Oe) {
  std::vector<FPArray> windows;
  windows.reserve(count);
  for (int j = 0; j < count; ++j) windows.push_back(flp_detail::rebuild(i, K, m_bits, e_bits, S[j], Z[j], M[j], E[j]));
  const auto [X, masks] = fpopArr[i]->max_with_mask(windows);
  for (int j = 0; j < count; ++j) std::copy(masks[j].data, masks[j].data + K, Bk[j]);
  flp_detail::store(X, Os, Oz, Om, Oe);
}

void MaxPool(int N, int H, int W, int C, int FH, int FW, int sH, int sW, int oH, int oW, Tensor4& I,
             BoolTensor4& B, Tensor4& O) {
  const vesk::RefusingMemory memory("MaxPool");
  const char* fn = "MaxPool";
  check_positive(fn, {{"N", N}, {"H", H}, {"W", W}, {"C", C}, {"FH", FH}, {"FW", FW}, {"sH", sH}, {"sW", sW},
                      {"oH", oH}, {"oW", oW}});
  check_shape(fn, "I", I, {N, H, W, C});
  check_shape(fn, "O", O, {N, oH, oW, C});
  check_shape(fn, "B", B, {N, oH * FH, oW * FW, C});
  flp_detail::Format f;
  for (int n = 0; n < N; ++n)
    for (int h = 0; h < H; ++h)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < C; ++c) flp_detail::check_fp_input(fn, I[n][h][x][c], f);
  const long long windows = static_cast<long long>(N) * C * oH * oW, K = static_cast<long long>(FH) * FW;
  if (windows * K > (1LL << 30)) refuse(fn, "too many window positions");
  const int count = static_cast<int>(windows), k = static_cast<int>(K);

  // Window w = ((n C + c) oH + oh) oW + ow holds position r FW + q at input row oh sH + r and
  // column ow sW + q; outside the input it holds +0.0, whose zero flag is a share of 1: one party's.
  flp_detail::FPBuffers in, out;
  in.resize(static_cast<size_t>(count) * k);
  out.resize(count);
  std::vector<uint8_t> mask(static_cast<size_t>(count) * k);
  const uint8_t zero_share = __party == ALICE ? 1 : 0;
  size_t p = 0;
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int oh = 0; oh < oH; ++oh)
        for (int ow = 0; ow < oW; ++ow)
          for (int r = 0; r < FH; ++r)
            for (int q = 0; q < FW; ++q, ++p) {
              const int h = oh * sH + r, x = ow * sW + q;
              if (h < H && x < W) {
                put(in, p, I[n][h][x][c]);
              } else {
                in.s[p] = 0, in.z[p] = zero_share, in.m[p] = 0, in.e[p] = 0;
              }
            }
  std::vector<uint8_t*> S(count), Z(count), Bk(count);
  std::vector<uint64_t*> M(count), E(count);
  for (int w = 0; w < count; ++w) {
    std::tie(S[w], Z[w], M[w], E[w]) = in.at(w * k);
    Bk[w] = mask.data() + static_cast<size_t>(w) * k;
  }
  flp_detail::for_each_chunk(count, [&](int t, int w0, int nw) {
    auto [os, oz, om, oe] = out.at(w0);
    Maxpool_thread(t, nw, k, f.m_bits, f.e_bits, S.data() + w0, Z.data() + w0, M.data() + w0, E.data() + w0,
                   Bk.data() + w0, os, oz, om, oe);
  });
  int w = 0;
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int oh = 0; oh < oH; ++oh)
        for (int ow = 0; ow < oW; ++ow, ++w) {
          take(out, w, O[n][oh][ow][c], f.m_bits, f.e_bits);
          for (int r = 0; r < FH; ++r)
            for (int q = 0; q < FW; ++q) B[n][oh * FH + r][ow * FW + q][c].data[0] = mask[static_cast<size_t>(w) * k + r * FW + q];
        }
}

// ---- max-pooling back-propagation -------------------------------------------------------------------

void PoolProp(int N, int C, int P, int, int, int F, int S, Tensor4& dY, BoolTensor4& M, Tensor4& dX, bool) {
  const vesk::RefusingMemory memory("PoolProp");
  const char* fn = "PoolProp";
  check_positive(fn, {{"N", N}, {"C", C}, {"P", P}, {"F", F}, {"S", S}});
  const int E = (P - 1) * S + F;
  check_shape(fn, "dY", dY, {N, P, P, C});
  check_shape(fn, "M", M, {N, P * F, P * F, C});
  check_shape(fn, "dX", dX, {N, E, E, C});

  // Cover counts, groups of equal count and each position's rank within its group.
  std::vector<int> cover(static_cast<size_t>(E) * E, 0), id(cover.size());
  for (int a = 0; a < P; ++a)
    for (int b = 0; b < P; ++b)
      for (int dr = 0; dr < F; ++dr)
        for (int dc = 0; dc < F; ++dc) ++cover[(a * S + dr) * E + b * S + dc];
  std::map<int, int> group_size;
  for (size_t rc = 0; rc < cover.size(); ++rc) id[rc] = group_size[cover[rc]]++;

  // Slot (n C + ch) n_v + id of group v collects the v windows' values and mask bits, by window.
  std::map<int, std::vector<std::vector<FPArray>>> values;
  std::map<int, std::vector<std::vector<BoolArray>>> masks;
  for (const auto& [v, nv] : group_size) {
    if (v == 0) continue;
    values[v].resize(static_cast<size_t>(nv) * N * C);
    masks[v].resize(static_cast<size_t>(nv) * N * C);
  }
  for (int n = 0; n < N; ++n)
    for (int ch = 0; ch < C; ++ch)
      for (int a = 0; a < P; ++a)
        for (int b = 0; b < P; ++b)
          for (int dr = 0; dr < F; ++dr)
            for (int dc = 0; dc < F; ++dc) {
              const int rc = (a * S + dr) * E + b * S + dc, v = cover[rc];
              const size_t slot = static_cast<size_t>(n * C + ch) * group_size[v] + id[rc];
              values[v][slot].push_back(dY[n][a][b][ch]);
              masks[v][slot].push_back(M[n][a * F + dr][b * F + dc][ch]);
            }
  std::map<int, std::vector<FPArray>> sums;
  for (auto& [v, vals] : values) {
    const int slots = static_cast<int>(vals.size());
    sums[v] = make_vector_float(ALICE, slots);
    vsumIfElse(slots, v, vals, masks[v], sums[v]);
  }
  // Positions in no window (S > F) receive no term: ALICE's secret 0.0 in dY's format.
  const FPArray& like = dY[0][0][0][0];
  const FPArray zero = __fp_op->input<float>(ALICE, 1, 0.0f, like.m_bits, like.e_bits, true);
  for (int n = 0; n < N; ++n)
    for (int ch = 0; ch < C; ++ch)
      for (int r = 0; r < E; ++r)
        for (int c = 0; c < E; ++c) {
          const int rc = r * E + c, v = cover[rc];
          flp_detail::copy_element(
              dX[n][r][c][ch], v == 0 ? zero : sums[v][static_cast<size_t>(n * C + ch) * group_size[v] + id[rc]]);
        }
}

// ---- the input gradient of a stride-1 valid convolution ---------------------------------------------

int num_mul_terms(int, int i, int j, int H, int W, int FH, int FW, int C) {
  return (std::min(i, H - FH) - std::max(0, i - FH + 1) + 1) * (std::min(j, W - FW) - std::max(0, j - FW + 1) + 1) * C;
}

void get_mul_terms(int N, int e, int i, int j, int H, int W, int FH, int FW, int C, Tensor4& dO, Tensor4& Q,
                   std::map<int, std::vector<FPMatrix>>& left, std::map<int, std::vector<FPMatrix>>& right,
                   std::map<std::tuple<int, int, int>, int>& index) {
  const int y0 = std::max(0, i - FH + 1), y1 = std::min(i, H - FH), x0 = std::max(0, j - FW + 1),
            x1 = std::min(j, W - FW);
  const int nr = y1 - y0 + 1, nc = x1 - x0 + 1, K = nr * nc * C;
  const int m_bits = dO[0][0][0][0].m_bits, e_bits = dO[0][0][0][0].e_bits;
  // Term t = (c nr + (y - y0)) nc + (x - x0): row n of the left operand, entry t of the right.
  flp_detail::FPBuffers l, r;
  l.resize(static_cast<size_t>(N) * K);
  r.resize(K);
  for (int c = 0; c < C; ++c)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const int t = (c * nr + (y - y0)) * nc + (x - x0);
        for (int n = 0; n < N; ++n) put(l, static_cast<size_t>(n) * K + t, dO[n][y][x][c]);
        put(r, t, Q[i - y][j - x][e][c]);
      }
  const FPArray L = __fp_op->input(__party, N * K, l.s.data(), l.z.data(), l.m.data(), l.e.data(), m_bits, e_bits);
  const FPArray R = __fp_op->input(__party, K, r.s.data(), r.z.data(), r.m.data(), r.e.data(), m_bits, e_bits);
  index[{e, i, j}] = static_cast<int>(left[K].size());
  left[K].push_back(FPMatrix(N, K, L));
  right[K].push_back(FPMatrix(K, 1, R));
}

void GetPooledDer(int N, int H, int W, int Cin, int C, int, int, int FH, int FW, Tensor4& Q, Tensor4& dO,
                  Tensor4& dI) {
  const vesk::RefusingMemory memory("GetPooledDer");
  const char* fn = "GetPooledDer";
  check_positive(fn, {{"N", N}, {"H", H}, {"W", W}, {"Cin", Cin}, {"C", C}, {"FH", FH}, {"FW", FW}});
  if (FH > H || FW > W)
    refuse(fn, "a " + std::to_string(FH) + " x " + std::to_string(FW) + " filter does not fit a " + std::to_string(H) +
                   " x " + std::to_string(W) + " input");
  check_shape(fn, "Q", Q, {FH, FW, Cin, C});
  check_shape(fn, "dO", dO, {N, H - FH + 1, W - FW + 1, C});
  check_shape(fn, "dI", dI, {N, H, W, Cin});
  std::map<int, std::vector<FPMatrix>> left, right, results;
  std::map<std::tuple<int, int, int>, int> index;
  for (int e = 0; e < Cin; ++e)
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) get_mul_terms(N, e, i, j, H, W, FH, FW, C, dO, Q, left, right, index);
  // One batched product per term count: interior positions share the largest one.
  for (auto& [K, lefts] : left) results[K] = batched_matrix_multiplication(lefts, right[K]);
  for (int e = 0; e < Cin; ++e)
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        const FPMatrix& r = results[num_mul_terms(0, i, j, H, W, FH, FW, C)][index[{e, i, j}]];
        for (int n = 0; n < N; ++n) flp_detail::copy_element(dI[n][i][j][e], r, n);
      }
}
