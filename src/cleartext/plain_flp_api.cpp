#include "cleartext/plain_flp_api.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "utils/check.h"

namespace {

// Never read: the secure back ends hold one at load time, and so does their twin.
[[maybe_unused]] std::vector<bool> DEFAULT_VECTOR;

// Whether every index tuple below (n, m, ...) can be written in v: a zero size writes nothing, so
// then nothing is needed.
inline bool positive(int n) { return n > 0; }
template <typename... Rest>
bool positive(int n, Rest... rest) {
  return n > 0 && positive(rest...);
}
template <typename T>
bool holds(const std::vector<T>& v, int n) {
  return n <= 0 || v.size() >= static_cast<size_t>(n);
}
template <typename T, typename... Rest>
bool holds(const std::vector<T>& v, int n, int m, Rest... rest) {
  if (!positive(n, m, rest...)) return true;
  if (v.size() < static_cast<size_t>(n)) return false;
  for (int i = 0; i < n; ++i)
    if (!holds(v[i], m, rest...)) return false;
  return true;
}

// Row i of C = row i of A · B. The products are added into a zeroed row in increasing j, so every
// element is the sequential sum of its terms while the inner loop runs over contiguous columns.
void matmul_rows(int s1, int s2, int s3, const FlpMat& A, const FlpMat& B, FlpMat& C) {
  std::vector<float> acc(static_cast<size_t>(std::max(s3, 0)));
  for (int i = 0; i < s1; ++i) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    float* c = acc.data();
    for (int j = 0; j < s2; ++j) {
      const float a = A[i][j];
      const float* b = B[j].data();
      for (int k = 0; k < s3; ++k) c[k] += a * b[k];
    }
    std::copy(acc.begin(), acc.end(), C[i].begin());
  }
}

// The window starts of one dimension: from -pad by stride while the window ends inside the padded
// extent. Their number is outH (outW) whenever the filter fits the padded input.
int window_count(int size, int filter, int padBefore, int padAfter, int stride) {
  int count = 0;
  for (int start = -padBefore; start + filter - 1 <= size + padAfter - 1; start += stride) ++count;
  return count;
}

// The patch columns are the windows image by image, then row by row, then column by column. For
// every window row this calls visit(first column, at), where at(fh, q) is the pixel (its group's
// CI/G channels) of input row r0 + fh, column q, or null in the padding. The pixels of the FH rows
// are looked up once per window row, not once per window.
template <typename Visit>
void for_each_window_row(int N, int H, int W, int CI, int FH, int pT, int pB, int sH, int cols, int g, int G,
                         const FlpTensor4& input, Visit visit) {
  const int CIG = CI / G;
  std::vector<const float*> pixels(static_cast<size_t>(std::max(FH, 0)) * static_cast<size_t>(std::max(W, 0)));
  int col = 0;
  for (int n = 0; n < N; ++n)
    for (int r0 = -pT; r0 + FH - 1 <= H + pB - 1; r0 += sH, col += cols) {
      for (int fh = 0; fh < FH; ++fh) {
        const int r = r0 + fh;
        for (int q = 0; q < W; ++q) pixels[fh * W + q] = (r >= 0 && r < H) ? input[n][r][q].data() + g * CIG : nullptr;
      }
      visit(col, [&](int fh, int q) -> const float* { return (q >= 0 && q < W) ? pixels[fh * W + q] : nullptr; });
    }
}

// The pairs of cells that the filter reshapes copy between: filter[fh][fw][ci][g·COG + c] and
// M[c][(fh·FW + fw)·CIG + ci].
template <typename Copy>
void filter_cells(int FH, int FW, int CIG, int COG, int g, FlpTensor4& filter, FlpMat& M, Copy copy) {
  for (int fh = 0; fh < FH; ++fh)
    for (int fw = 0; fw < FW; ++fw)
      for (int ci = 0; ci < CIG; ++ci)
        for (int c = 0; c < COG; ++c) copy(filter[fh][fw][ci][g * COG + c], M[c][(fh * FW + fw) * CIG + ci]);
}

// The same for the output reshapes: t[n][oh][ow][g·COG + c] and M[c][(n·outH + oh)·outW + ow].
template <typename Copy>
void position_cells(int N, int outH, int outW, int COG, int g, FlpTensor4& t, FlpMat& M, Copy copy) {
  for (int n = 0; n < N; ++n)
    for (int oh = 0; oh < outH; ++oh)
      for (int ow = 0; ow < outW; ++ow)
        for (int c = 0; c < COG; ++c) copy(t[n][oh][ow][g * COG + c], M[c][(n * outH + oh) * outW + ow]);
}

struct ConvShape {
  int CIG, COG, outH, outW, K, L;
};

ConvShape conv_shape(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                     int sW, int G) {
  VESK_ASSERT(G >= 1 && CI % G == 0 && CO % G == 0);
  VESK_ASSERT(sH >= 1 && sW >= 1);
  ConvShape s;
  s.CIG = CI / G;
  s.COG = CO / G;
  s.outH = (pT + pB + H - FH) / sH + 1;
  s.outW = (pL + pR + W - FW) / sW + 1;
  s.K = FH * FW * s.CIG;
  s.L = N * s.outH * s.outW;
  return s;
}

// The window rows and columns of get_mul_terms: every output position whose window covers (u, v).
struct TermRange {
  int rLo, nr, cLo, nc;
};

TermRange term_range(int u, int v, int H, int W, int FH, int FW) {
  TermRange t;
  t.rLo = std::max(0, u - FH + 1);
  t.nr = std::min(u, H - FH) - t.rLo + 1;
  t.cLo = std::max(0, v - FW + 1);
  t.nc = std::min(v, W - FW) - t.cLo + 1;
  return t;
}

}  // namespace

// ---- Softmax, logarithm, tanh ----

void Softmax1(int n, FlpVec& x, FlpVec& y) {
  if (n <= 0) return;
  float m = x[0];
  for (int i = 1; i < n; ++i)
    if (x[i] > m) m = x[i];
  // x and y may be the same vector: every x[i] is read before y[i] is written.
  float S = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float e = expf(x[i] - m);
    y[i] = e;
    S += e;
  }
  for (int i = 0; i < n; ++i) y[i] = y[i] / S;
}

void Softmax2(int s1, int s2, FlpMat& X, FlpMat& Y) {
  for (int i = 0; i < s1; ++i) Softmax1(s2, X[i], Y[i]);
}

void Ln(int n, FlpVec& x, FlpVec& y) {
  for (int i = 0; i < n; ++i) y[i] = logf(x[i]);
}

void Tanh(int n, FlpVec& x, FlpVec& y) {
  for (int i = 0; i < n; ++i) y[i] = tanhf(x[i]);
}

// ---- Element-wise arithmetic, selection, ReLU ----

void ElemWiseAdd(int n, FlpVec& a, FlpVec& b, FlpVec& c) {
  for (int i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

void ElemWiseSub(int n, FlpVec& a, FlpVec& b, FlpVec& c) {
  for (int i = 0; i < n; ++i) c[i] = a[i] - b[i];
}

void ElemWiseMul(int n, FlpVec& a, FlpVec& b, FlpVec& c) {
  for (int i = 0; i < n; ++i) c[i] = a[i] * b[i];
}

void ElemWiseDiv(int n, FlpVec& a, FlpVec& b, FlpVec& c) {
  for (int i = 0; i < n; ++i) c[i] = a[i] / b[i];
}

void IfElse(int n, FlpVec& x, FlpMask& cond, FlpVec& y, bool flag) {
  for (int i = 0; i < n; ++i) y[i] = (cond[i] == flag) ? 0.0f : x[i];
}

void Relu(int n, FlpVec& x, FlpVec& y, FlpMask& mask) {
  for (int i = 0; i < n; ++i) {
    const bool negative = x[i] < 0.0f;
    mask[i] = negative;
    y[i] = negative ? 0.0f : x[i];
  }
}

// ---- Losses and output derivative ----

void getOutDer(int s1, int s2, FlpMat& P, FlpMat& T, FlpMat& D) {
  const float rows = static_cast<float>(s1);
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) D[i][j] = (P[i][j] - T[i][j]) / rows;
}

void getLoss(int n, FlpVec& x, FlpVec& loss) {
  float S = 0.0f;
  for (int i = 0; i < n; ++i) S += x[i];
  loss[0] = static_cast<float>((0.0 - static_cast<double>(S)) / static_cast<double>(static_cast<float>(n)));
}

void computeMSELoss(int s1, int, FlpMat& P, FlpMat& T, FlpVec& loss) {
  float S = 0.0f;
  for (int i = 0; i < s1; ++i) {
    const float d = T[i][0] - P[i][0];
    S += d * d;
  }
  loss[0] = static_cast<float>(static_cast<double>(S) / (2.0 * static_cast<double>(static_cast<float>(s1))));
}

// ---- Matrix products and reductions ----

void MatMul(int s1, int s2, int s3, FlpMat& A, FlpMat& B, FlpMat& C) { matmul_rows(s1, s2, s3, A, B, C); }

void GemmAdd(int s1, int s2, FlpMat& A, FlpVec& bias, FlpMat& C) {
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j) C[i][j] = A[i][j] + bias[j];
}

void dotProduct2(int s1, int s2, FlpMat& A, FlpMat& B, FlpVec& out) {
  for (int i = 0; i < s1; ++i) {
    float S = 0.0f;
    for (int j = 0; j < s2; ++j) S += A[i][j] * B[i][j];
    out[i] = S;
  }
}

void getBiasDer(int s1, int s2, FlpMat& D, FlpVec& out) {
  for (int j = 0; j < s2; ++j) {
    float S = D[0][j];
    for (int i = 1; i < s1; ++i) S += D[i][j];
    out[j] = S;
  }
}

void vsumIfElse(int s1, int s2, FlpMat& X, FlpMask2& cond, FlpVec& out) {
  for (int i = 0; i < s1; ++i) {
    float S = 0.0f;
    for (int j = 0; j < s2; ++j) S += cond[i][j] ? X[i][j] : 0.0f;
    out[i] = S;
  }
}

// ---- Weight updates ----

void updateWeights(int n, float lr, FlpVec& W, FlpVec& G) {
  for (int i = 0; i < n; ++i) W[i] = W[i] - lr * G[i];
}

void updateWeightsMomentum(int n, float lr, float beta, FlpVec& W, FlpVec& G, FlpVec& Mom) {
  const double keep = 1.0 - static_cast<double>(beta);
  for (int i = 0; i < n; ++i) {
    const float decayed = beta * Mom[i];
    Mom[i] = static_cast<float>(keep * static_cast<double>(G[i]) + static_cast<double>(decayed));
    W[i] = W[i] - lr * Mom[i];
  }
}

void updateWeightsAdam(int n, int t, float lr, float beta1, float beta2, float eps, FlpVec& W, FlpVec& G,
                       FlpVec& M, FlpVec& V) {
  const float p1 = static_cast<float>(std::pow(static_cast<double>(beta1), static_cast<double>(t)));
  const float p2 = static_cast<float>(std::pow(static_cast<double>(beta2), static_cast<double>(t)));
  for (int i = 0; i < n; ++i) {
    M[i] = beta1 * M[i] + (1.0f - beta1) * G[i];
    V[i] = beta2 * V[i] + (G[i] * G[i]) * (1.0f - beta2);
    const float mh = M[i] / (1.0f - p1);
    const float vh = V[i] / (1.0f - p2);
    W[i] = W[i] - (mh * lr) / (sqrtf(vh) + eps);
  }
}

// ---- Convolution ----

void Conv2DReshapeFilterGroup(int FH, int FW, int CI, int CO, int g, int G, FlpTensor4& filter, FlpMat& M) {
  VESK_ASSERT(G >= 1 && CI % G == 0 && CO % G == 0);
  VESK_ASSERT(holds(M, CO / G, FH * FW * (CI / G)));
  filter_cells(FH, FW, CI / G, CO / G, g, filter, M, [](float& f, float& m) { m = f; });
}

void ConvDerReshapeFilterGroup(int FH, int FW, int CI, int CO, int g, int G, FlpTensor4& filter, FlpMat& M) {
  VESK_ASSERT(G >= 1 && CI % G == 0 && CO % G == 0);
  VESK_ASSERT(holds(filter, FH, FW, CI / G, CO));
  filter_cells(FH, FW, CI / G, CO / G, g, filter, M, [](float& f, float& m) { f = m; });
}

void Conv2DReshapeMatMulOPGroup(int N, int outH, int outW, int CO, int g, int G, FlpMat& M, FlpTensor4& out) {
  VESK_ASSERT(G >= 1 && CO % G == 0);
  VESK_ASSERT(holds(out, N, outH, outW, CO));
  position_cells(N, outH, outW, CO / G, g, out, M, [](float& t, float& m) { t = m; });
}

void ConvDerReshapeMatMulOPGroup(int N, int outH, int outW, int CO, int g, int G, FlpMat& M, FlpTensor4& grad) {
  VESK_ASSERT(G >= 1 && CO % G == 0);
  VESK_ASSERT(holds(M, CO / G, N * outH * outW));
  position_cells(N, outH, outW, CO / G, g, grad, M, [](float& t, float& m) { m = t; });
}

void Conv2DReshapeInputGroup(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH,
                             int sW, int g, int G, int, int, FlpTensor4& input, FlpMat& M) {
  VESK_ASSERT(G >= 1 && CI % G == 0);
  VESK_ASSERT(sH >= 1 && sW >= 1);  // a zero stride never leaves the first window
  const int CIG = CI / G, cols = window_count(W, FW, pL, pR, sW);
  VESK_ASSERT(holds(M, FH * FW * CIG, N * window_count(H, FH, pT, pB, sH) * cols));
  // One window row at a time: its FH input rows are laid out channel by channel with their padding
  // columns, so that every row of M takes a run of values at stride sW (a plain copy when sW = 1)
  // instead of one scattered store per patch entry.
  const int Wp = W + pL + pR;
  std::vector<float> lanes(static_cast<size_t>(std::max(FH * CIG * Wp, 0)));
  int col = 0;
  for (int n = 0; n < N; ++n)
    for (int r0 = -pT; r0 + FH - 1 <= H + pB - 1; r0 += sH, col += cols) {
      std::fill(lanes.begin(), lanes.end(), 0.0f);
      for (int fh = 0; fh < FH; ++fh) {
        const int r = r0 + fh;
        if (r < 0 || r >= H) continue;
        float* lane = lanes.data() + static_cast<size_t>(fh * CIG) * Wp + pL;
        for (int q = 0; q < W; ++q) {
          const float* px = input[n][r][q].data() + g * CIG;
          for (int ci = 0; ci < CIG; ++ci) lane[ci * Wp + q] = px[ci];
        }
      }
      for (int fh = 0; fh < FH; ++fh)
        for (int fw = 0; fw < FW; ++fw)
          for (int ci = 0; ci < CIG; ++ci) {
            float* dst = M[(fh * FW + fw) * CIG + ci].data() + col;
            const float* src = lanes.data() + static_cast<size_t>(fh * CIG + ci) * Wp + fw;
            if (sW == 1) {
              for (int w = 0; w < cols; ++w) dst[w] = src[w];
            } else {
              for (int w = 0; w < cols; ++w) dst[w] = src[w * sW];
            }
          }
    }
}

void ConvDerReshapeInputGroup(int N, int H, int W, int CI, int FH, int FW, int pT, int pB, int pL, int pR, int sH,
                              int sW, int g, int G, int, int, FlpTensor4& input, FlpMat& M) {
  VESK_ASSERT(G >= 1 && CI % G == 0);
  VESK_ASSERT(sH >= 1 && sW >= 1);
  const int CIG = CI / G, cols = window_count(W, FW, pL, pR, sW);
  VESK_ASSERT(holds(M, N * window_count(H, FH, pT, pB, sH) * cols, FH * FW * CIG));
  // Window by window: each window is one row of M.
  for_each_window_row(N, H, W, CI, FH, pT, pB, sH, cols, g, G, input, [&](int col, auto at) {
    for (int w = 0; w < cols; ++w) {
      float* dst = M[col + w].data();
      for (int fh = 0; fh < FH; ++fh)
        for (int fw = 0; fw < FW; ++fw, dst += CIG) {
          const float* px = at(fh, w * sW - pL + fw);
          for (int ci = 0; ci < CIG; ++ci) dst[ci] = px ? px[ci] : 0.0f;
        }
    }
  });
}

void Conv2DGroupWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                        int sW, int G, FlpTensor4& input, FlpTensor4& filter, FlpTensor4& output) {
  const ConvShape s = conv_shape(N, H, W, CI, FH, FW, CO, pT, pB, pL, pR, sH, sW, G);
  VESK_ASSERT(holds(output, N, s.outH, s.outW, CO));
  for (int g = 0; g < G; ++g) {
    FlpMat patches = make_vector<float, int>(s.K, s.L);
    FlpMat filters = make_vector<float, int>(s.COG, s.K);
    FlpMat product = make_vector<float, int>(s.COG, s.L);
    Conv2DReshapeFilterGroup(FH, FW, CI, CO, g, G, filter, filters);
    Conv2DReshapeInputGroup(N, H, W, CI, FH, FW, pT, pB, pL, pR, sH, sW, g, G, s.K, s.L, input, patches);
    matmul_rows(s.COG, s.K, s.L, filters, patches, product);
    Conv2DReshapeMatMulOPGroup(N, s.outH, s.outW, CO, g, G, product, output);
  }
}

void ConvDerWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int pT, int pB, int pL, int pR, int sH,
                    int sW, int G, FlpTensor4& input, FlpTensor4& dW, FlpTensor4& dY) {
  const ConvShape s = conv_shape(N, H, W, CI, FH, FW, CO, pT, pB, pL, pR, sH, sW, G);
  VESK_ASSERT(holds(dW, FH, FW, s.CIG, CO));
  for (int g = 0; g < G; ++g) {
    FlpMat grad = make_vector<float, int>(s.COG, s.L);
    ConvDerReshapeMatMulOPGroup(N, s.outH, s.outW, CO, g, G, grad, dY);
    FlpMat patchesT = make_vector<float, int>(s.L, s.K);
    ConvDerReshapeInputGroup(N, H, W, CI, FH, FW, pT, pB, pL, pR, sH, sW, g, G, s.K, s.L, input, patchesT);
    FlpMat dWm = make_vector<float, int>(s.COG, s.K);
    matmul_rows(s.COG, s.L, s.K, grad, patchesT, dWm);
    ConvDerReshapeFilterGroup(FH, FW, CI, CO, g, G, dW, dWm);
  }
}

void ConvAdd(int s1, int s2, int s3, int s4, FlpTensor4& A, FlpVec& bias, FlpTensor4& C) {
  VESK_ASSERT(holds(C, s1, s2, s3, s4));
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s2; ++j)
      for (int k = 0; k < s3; ++k)
        for (int l = 0; l < s4; ++l) C[i][j][k][l] = A[i][j][k][l] + bias[l];
}

void ConvBiasDer(int N, int H, int W, int C, FlpTensor4& D, FlpVec& out) {
  VESK_ASSERT(holds(out, C));
  for (int c = 0; c < C; ++c) {
    float S = 0.0f;
    for (int n = 0; n < N; ++n)
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w) S += D[n][h][w][c];
    out[c] = S;
  }
}

// ---- Input gradient of a stride-1 convolution without padding ----

int num_mul_terms(int, int i, int j, int H, int W, int FH, int FW, int C) {
  const TermRange t = term_range(i, j, H, W, FH, FW);
  return t.nr * t.nc * C;
}

void get_mul_terms(int N, int ci, int u, int v, int H, int W, int FH, int FW, int CO, FlpTensor4& dY, FlpTensor4& Wt,
                   FlpTermMap& operands, FlpTermMap& weights, FlpTermIndex& index) {
  const TermRange t = term_range(u, v, H, W, FH, FW);
  // A filter larger than the input leaves no window: a count of zero, or two negative counts whose
  // product looks valid, would otherwise index results that are never made.
  if (t.nr < 1 || t.nc < 1) throw std::length_error("get_mul_terms: the filter is larger than the input");
  const int B = t.nr * t.nc * CO;
  FlpMat Q = make_vector<float, int>(N, B);
  FlpMat Wm = make_vector<float, int>(B, 1);
  for (int co = 0; co < CO; ++co)
    for (int r = t.rLo; r < t.rLo + t.nr; ++r)
      for (int c = t.cLo; c < t.cLo + t.nc; ++c) {
        const int term = co * (t.nr * t.nc) + (r - t.rLo) * t.nc + (c - t.cLo);
        for (int x = 0; x < N; ++x) Q[x][term] = dY[x][r][c][co];
        Wm[term][0] = Wt[u - r][v - c][ci][co];
      }
  FlpMatList& ops = operands[B];
  index[std::make_tuple(ci, u, v)] = static_cast<int>(ops.size());
  ops.push_back(std::move(Q));
  weights[B].push_back(std::move(Wm));
}

void GetPooledDer(int N, int H, int W, int CI, int CO, int, int, int FH, int FW, FlpTensor4& Wt, FlpTensor4& dY,
                  FlpTensor4& dX) {
  VESK_ASSERT(holds(dX, N, H, W, CI));
  if (N <= 0) return;
  if (CO <= 0) {  // no terms: every sum is empty
    for (int x = 0; x < N; ++x)
      for (int u = 0; u < H; ++u)
        for (int v = 0; v < W; ++v)
          for (int ci = 0; ci < CI; ++ci) dX[x][u][v][ci] = 0.0f;
    return;
  }
  FlpTermMap operands, weights;
  FlpTermIndex index;
  for (int ci = 0; ci < CI; ++ci)
    for (int u = 0; u < H; ++u)
      for (int v = 0; v < W; ++v) get_mul_terms(N, ci, u, v, H, W, FH, FW, CO, dY, Wt, operands, weights, index);
  std::map<int, FlpMatList> results;
  for (auto& entry : operands) results[entry.first] = batched_matrix_multiplication(entry.second, weights[entry.first]);
  for (int ci = 0; ci < CI; ++ci)
    for (int u = 0; u < H; ++u)
      for (int v = 0; v < W; ++v) {
        const int B = num_mul_terms(0, u, v, H, W, FH, FW, CO);
        const FlpMat& r = results[B][index[std::make_tuple(ci, u, v)]];
        for (int x = 0; x < N; ++x) dX[x][u][v][ci] = r[x][0];
      }
}

FlpMatList batched_matrix_multiplication(FlpMatList& A, FlpMatList& B) {
  FlpMatList R;
  R.reserve(A.size());
  for (size_t q = 0; q < A.size(); ++q) {
    const int rows = static_cast<int>(A[q].size());
    const int inner = static_cast<int>(A[q][0].size());
    const int cols = static_cast<int>(B[q][0].size());
    R.push_back(make_vector<float, int>(rows, cols));
    matmul_rows(rows, inner, cols, A[q], B[q], R.back());
  }
  return R;
}

// ---- Helpers ----

template <typename T, typename U>
std::vector<std::vector<T>> make_vector(size_t n, U m) {
  // A negative m becomes a size beyond max_size(), which the vector refuses with length_error.
  return std::vector<std::vector<T>>(n, std::vector<T>(static_cast<size_t>(m)));
}
template std::vector<std::vector<float>> make_vector<float, int>(size_t n, int m);

float intToFloat(int x) { return static_cast<float>(x); }

// ---- Max pooling ----

void MaxPool(int N, int H, int W, int C, int kH, int kW, int sH, int sW, int outH, int outW, FlpTensor4& input,
             FlpMask4& mask, FlpTensor4& output) {
  VESK_ASSERT(holds(output, N, outH, outW, C));
  VESK_ASSERT(holds(mask, N, outH * kH, outW * kW, C));
  for (int n = 0; n < N; ++n)
    for (int k = 0; k < outH; ++k)
      for (int q = 0; q < outW; ++q)
        for (int c = 0; c < C; ++c) {
          float best = 0.0f;
          int bestL = 0, bestM = 0;
          bool inside = false;
          for (int l = 0; l < kH; ++l)
            for (int m = 0; m < kW; ++m) {
              const int r = k * sH + l, col = q * sW + m;
              const bool in = r >= 0 && r < H && col >= 0 && col < W;
              const float v = in ? input[n][r][col][c] : 0.0f;
              // The first position starts as the best; later ones must be strictly greater.
              if ((l == 0 && m == 0) || v > best) {
                best = v;
                bestL = l;
                bestM = m;
                inside = in;
              }
            }
          output[n][k][q][c] = best;
          if (inside) mask[n][k * kH + bestL][q * kW + bestM][c] = true;
        }
}

void PoolProp(int N, int C, int P, int, int, int k, int s, FlpTensor4 dY, FlpMask4 mask, FlpTensor4& dX, bool) {
  const int A = s * (P - 1) + k;
  VESK_ASSERT(holds(dX, N, A, A, C));
  // Windows are visited with wi outer and wj inner, so every position adds its covering windows'
  // gradients in that order; an uncovered position keeps the 0.0 it starts with. Adding 0.0 for a
  // false bit would change nothing: the sum starts at +0.0 and so is never -0.0.
  for (int n = 0; n < N; ++n)
    for (int ch = 0; ch < C; ++ch) {
      for (int r = 0; r < A; ++r)
        for (int c = 0; c < A; ++c) dX[n][r][c][ch] = 0.0f;
      for (int wi = 0; wi < P; ++wi)
        for (int wj = 0; wj < P; ++wj)
          for (int dr = 0; dr < k; ++dr)
            for (int dc = 0; dc < k; ++dc)
              if (mask[n][wi * k + dr][wj * k + dc][ch]) dX[n][wi * s + dr][wj * s + dc][ch] += dY[n][wi][wj][ch];
    }
}
