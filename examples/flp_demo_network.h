#pragma once
// The floating-point demo network over an interface's element type: the same calls, in the same
// order, for the secure interface (FPArray, BoolArray) and its cleartext twin (float, bool). The
// interface adaptor `Api` gives the constructors, the few calls whose semantics differ between the
// two, the per-layer frame and what happens to a checked tensor (revealed and compared, or written).
//
// The reference file: "vesk-flp-demo 1", then per tensor "tensor <name> <count>" and count C99
// hex floats (printf "%a"), then "end".
//
// Network: a batch of N 8x8x1 images; 3x3 convolution to 4 channels (padding 1) with bias, ReLU,
// 2x2 max pooling (stride 2), dense 64 -> 3 with bias, softmax, cross-entropy. Three training
// steps (Adam on the dense weights, momentum on the filter, plain steps on the biases), then
// inference.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace flp_demo {

constexpr int N = 4, H = 8, W = 8, CI = 1, CO = 4, F = 3, P = 4, FLAT = P * P * CO, K = 3, STEPS = 3;
constexpr int PADDED = H + 2;
constexpr float LR_DENSE = 0.01f, LR_FILTER = 0.05f, LR_BIAS = 0.05f;
constexpr float BETA = 0.9f, BETA1 = 0.9f, BETA2 = 0.999f, EPS = 1e-7f;

// The seeded values both programs start from, flat and row-major. Images are positive and the
// weights small: no exact zeros reach ReLU, and the logits stay within a few units, so no
// probability underflows.
struct Inputs {
  std::vector<float> image, label, filter, b1, w2, b2;
};

inline Inputs draw_inputs(uint32_t seed = 20261216u) {
  std::mt19937 rng(seed);
  auto uniform = [&rng](size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) {
      do x = d(rng);
      while (x == 0.0f);
    }
    return v;
  };
  Inputs in;
  in.image = uniform(static_cast<size_t>(N) * H * W * CI, 0.05f, 1.0f);
  in.filter = uniform(static_cast<size_t>(F) * F * CI * CO, -0.5f, 0.5f);
  in.b1 = uniform(CO, -0.1f, 0.1f);
  in.w2 = uniform(static_cast<size_t>(FLAT) * K, -0.2f, 0.2f);
  in.b2 = uniform(K, -0.1f, 0.1f);
  in.label.assign(static_cast<size_t>(N) * K, 0.0f);
  for (int n = 0; n < N; ++n) in.label[static_cast<size_t>(n) * K + rng() % K] = 1.0f;
  return in;
}

// "step <k> loss <l> predicted classes: ..." after a training step (step > 0), "inference
// predicted classes: ..." after the inference.
inline void print_result(int step, const std::vector<int>& classes, float loss) {
  std::string c;
  for (int k : classes) c += " " + std::to_string(k);
  if (step > 0)
    std::printf("step %d loss %.6f predicted classes:%s\n", step, loss, c.c_str());
  else
    std::printf("inference predicted classes:%s\n", c.c_str());
}

template <class Api>
class Network {
 public:
  using E = typename Api::E;
  using B = typename Api::B;
  using V = std::vector<E>;
  using M2 = std::vector<V>;
  using M4 = std::vector<std::vector<M2>>;
  using BV = std::vector<B>;
  using B4 = std::vector<std::vector<std::vector<BV>>>;

  explicit Network(Api& api) : api_(api) {
    const Inputs in = draw_inputs();
    image_ = tensor(N, H, W, CI, in.image, BOB_OWNS);
    label_ = matrix(N, K, in.label, BOB_OWNS);
    filter_ = tensor(F, F, CI, CO, in.filter, ALICE_OWNS);
    b1_ = vec(in.b1, ALICE_OWNS);
    w2_ = matrix(FLAT, K, in.w2, ALICE_OWNS);
    b2_ = vec(in.b2, ALICE_OWNS);
    w2_m_ = zeros(FLAT * K);
    w2_v_ = zeros(FLAT * K);
    adam_t_ = vec(std::vector<float>(FLAT * K, 1.0f), ALICE_OWNS);
    filter_v_ = zeros(F * F * CI * CO);
  }

  // One training step (1-based), then its checks.
  void train_step(int step) {
    api_.step_begin();
    forward();
    backward();
    update(step);
    api_.step_end("step " + std::to_string(step));
    const std::string p = "step" + std::to_string(step) + ".";
    const std::vector<float> loss = api_.check_loss(p + "loss", loss_);
    const std::vector<float> probs = api_.check(p + "probs", flat2(probs_));
    api_.report(step, classes(probs), loss.empty() ? 0.0f : loss[0]);
    api_.check(p + "out_der", flat2(dz_));
    api_.check(p + "dense_bias_grad", db2_);
    api_.check(p + "dense_weight_grad", flat2(dw2_));
    api_.check(p + "dense_input_grad", flat2(dflat_));
    api_.check(p + "pool_grad", flat4(drelu_));
    api_.check(p + "relu_grad", dconv_flat_);
    api_.check(p + "filter_grad", flat4(dfilter_));
    api_.check(p + "conv_bias_grad", db1_);
    api_.check(p + "input_grad", flat4(dx_));
    api_.check(p + "dense_weights", flat2(w2_));
    api_.check(p + "dense_bias", b2_);
    api_.check(p + "filter", flat4(filter_));
    api_.check(p + "conv_bias", b1_);
  }

  void inference() {
    api_.step_begin();
    forward();
    api_.step_end("inference");
    const std::vector<float> probs = api_.check("inference.probs", flat2(probs_));
    api_.report(0, classes(probs), 0.0f);
  }

 private:
  enum Owner { ALICE_OWNS = 1, BOB_OWNS = 2 };

  void forward() {
    M4 conv = zeros4(N, H, W, CO);
    conv_ = zeros4(N, H, W, CO);
    api_.layer("conv", [&] {
      Conv2DGroupWrapper(N, H, W, CI, F, F, CO, 1, 1, 1, 1, 1, 1, 1, image_, filter_, conv);
      ConvAdd(N, H, W, CO, conv, b1_, conv_);
    });
    V cf = flat4(conv_), rf = zeros(N * H * W * CO);
    relu_mask_ = bzeros(N * H * W * CO);
    api_.layer("relu", [&] { Relu(N * H * W * CO, cf, rf, relu_mask_); });
    M4 relu = unflat4(rf, N, H, W, CO);
    pool_mask_ = bzeros4(N, H, W, CO);
    M4 pooled = zeros4(N, P, P, CO);
    api_.layer("pool", [&] { MaxPool(N, H, W, CO, 2, 2, 2, 2, P, P, relu, pool_mask_, pooled); });
    flat_ = M2(N);
    for (int n = 0; n < N; ++n) flat_[n] = flat3(pooled[n]);
    M2 z = zeros2(N, K), logits = zeros2(N, K);
    api_.layer("dense", [&] {
      MatMul(N, FLAT, K, flat_, w2_, z);
      GemmAdd(N, K, z, b2_, logits);
    });
    probs_ = zeros2(N, K);
    api_.layer("softmax", [&] { Softmax2(N, K, logits, probs_); });
    V pv = flat2(probs_), lp = zeros(N * K), lab = flat2(label_), prod = zeros(N * K);
    loss_ = zeros(1);
    api_.layer("loss", [&] {
      Ln(N * K, pv, lp);
      ElemWiseMul(N * K, lp, lab, prod);
      api_.loss(N * K, prod, loss_);
    });
  }

  void backward() {
    dz_ = zeros2(N, K);
    api_.layer("out_der", [&] { api_.out_der(N, K, probs_, label_, dz_); });
    M2 flat_t = transpose(flat_), w2_t = transpose(w2_);
    db2_ = zeros(K);
    dw2_ = zeros2(FLAT, K);
    dflat_ = zeros2(N, FLAT);
    api_.layer("dense_back", [&] {
      getBiasDer(N, K, dz_, db2_);
      MatMul(FLAT, N, K, flat_t, dz_, dw2_);
      MatMul(N, K, FLAT, dz_, w2_t, dflat_);
    });
    M4 dpool = zeros4(N, P, P, CO);
    for (int n = 0; n < N; ++n) dpool[n] = unflat3(dflat_[n], P, P, CO);
    drelu_ = zeros4(N, H, W, CO);
    api_.layer("pool_back", [&] { PoolProp(N, CO, P, 0, 0, 2, 2, dpool, pool_mask_, drelu_, true); });
    V drf = flat4(drelu_);
    dconv_flat_ = zeros(N * H * W * CO);
    api_.layer("relu_back", [&] { IfElse(N * H * W * CO, drf, relu_mask_, dconv_flat_, true); });
    M4 dconv = unflat4(dconv_flat_, N, H, W, CO);
    dfilter_ = zeros4(F, F, CI, CO);
    db1_ = zeros(CO);
    api_.layer("conv_back", [&] {
      ConvDerWrapper(N, H, W, CI, F, F, CO, 1, 1, 1, 1, 1, 1, 1, image_, dfilter_, dconv);
      ConvBiasDer(N, H, W, CO, dconv, db1_);
    });
    // The gradient over the padded extent, cropped to the image.
    M4 dxp = zeros4(N, PADDED, PADDED, CI);
    api_.layer("input_grad", [&] { GetPooledDer(N, PADDED, PADDED, CI, CO, 0, 0, F, F, filter_, dconv, dxp); });
    dx_ = zeros4(N, H, W, CI);
    for (int n = 0; n < N; ++n)
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) dx_[n][r][c] = dxp[n][r + 1][c + 1];
  }

  void update(int step) {
    V w2 = flat2(w2_), dw2 = flat2(dw2_), filt = flat4(filter_), dfilt = flat4(dfilter_);
    api_.layer("update", [&] {
      api_.adam(step, FLAT * K, adam_t_, LR_DENSE, BETA1, BETA2, EPS, w2, dw2, w2_m_, w2_v_);
      updateWeightsMomentum(F * F * CI * CO, LR_FILTER, BETA, filt, dfilt, filter_v_);
      updateWeights(CO, LR_BIAS, b1_, db1_);
      updateWeights(K, LR_BIAS, b2_, db2_);
    });
    w2_ = unflat2(w2, FLAT, K);
    filter_ = unflat4(filt, F, F, CI, CO);
  }

  static std::vector<int> classes(const std::vector<float>& probs) {
    std::vector<int> out;
    for (size_t n = 0; n + K <= probs.size(); n += K) {
      int best = 0;
      for (int k = 1; k < K; ++k)
        if (probs[n + k] > probs[n + best]) best = k;
      out.push_back(best);
    }
    return out;
  }

  // ---- construction and reshapes by copying ----
  V zeros(int n) { return V(n, api_.zero()); }
  BV bzeros(int n) { return BV(n, api_.bzero()); }
  M2 zeros2(int a, int b) { return M2(a, zeros(b)); }
  M4 zeros4(int a, int b, int c, int d) { return M4(a, std::vector<M2>(b, zeros2(c, d))); }
  B4 bzeros4(int a, int b, int c, int d) {
    return B4(a, std::vector<std::vector<BV>>(b, std::vector<BV>(c, bzeros(d))));
  }
  V vec(const std::vector<float>& v, Owner o) {
    V out;
    for (float x : v) out.push_back(api_.value(x, o));
    return out;
  }
  M2 matrix(int a, int b, const std::vector<float>& v, Owner o) { return unflat2(vec(v, o), a, b); }
  M4 tensor(int a, int b, int c, int d, const std::vector<float>& v, Owner o) { return unflat4(vec(v, o), a, b, c, d); }

  static V flat2(const M2& m) {
    V v;
    for (const auto& r : m) v.insert(v.end(), r.begin(), r.end());
    return v;
  }
  static V flat3(const std::vector<M2>& t) {
    V v;
    for (const auto& m : t) {
      V f = flat2(m);
      v.insert(v.end(), f.begin(), f.end());
    }
    return v;
  }
  static V flat4(const M4& t) {
    V v;
    for (const auto& x : t) {
      V f = flat3(x);
      v.insert(v.end(), f.begin(), f.end());
    }
    return v;
  }
  static M2 unflat2(const V& v, int a, int b) {
    M2 m(a);
    for (int i = 0; i < a; ++i) m[i].assign(v.begin() + static_cast<size_t>(i) * b, v.begin() + static_cast<size_t>(i + 1) * b);
    return m;
  }
  static std::vector<M2> unflat3(const V& v, int a, int b, int c) {
    std::vector<M2> t(a);
    for (int i = 0; i < a; ++i)
      t[i] = unflat2(V(v.begin() + static_cast<size_t>(i) * b * c, v.begin() + static_cast<size_t>(i + 1) * b * c), b, c);
    return t;
  }
  static M4 unflat4(const V& v, int a, int b, int c, int d) {
    M4 t(a);
    const size_t s = static_cast<size_t>(b) * c * d;
    for (int i = 0; i < a; ++i) t[i] = unflat3(V(v.begin() + i * s, v.begin() + (i + 1) * s), b, c, d);
    return t;
  }
  static M2 transpose(const M2& m) {
    M2 t(m[0].size());
    for (size_t j = 0; j < m[0].size(); ++j)
      for (size_t i = 0; i < m.size(); ++i) t[j].push_back(m[i][j]);
    return t;
  }

  Api& api_;
  M4 image_, filter_, conv_, drelu_, dfilter_, dx_;
  M2 label_, w2_, flat_, probs_, dz_, dw2_, dflat_;
  V b1_, b2_, w2_m_, w2_v_, adam_t_, filter_v_, loss_, db2_, dconv_flat_, db1_;
  BV relu_mask_;
  B4 pool_mask_;
};

}  // namespace flp_demo
