// A small convolutional network as a network compiler would emit it for the uniform interface:
// BOB holds an 8x8 image with 4 channels, ALICE the weights. BOB learns the predicted class and
// the logits; the run ends with the per-layer statistics of both parties. Then BOB recomputes
// the network in the clear with the same fixed-point arithmetic and says whether they agree
// (the demo draws the weights from a fixed seed, so that BOB can check; a real client would not
// know them).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "uniform/uniform_api.h"

namespace {

constexpr int kScale = 8;  // fixed-point scale of activations and weights
constexpr int H = 8, W = 8, C = 4, C1 = 8, CLASSES = 10, K = 3;

struct Model {
  std::vector<int64_t> conv1, bn_mul, bn_add, conv2;
};

std::vector<int64_t> draw(std::mt19937_64& rng, size_t n, int64_t range) {
  std::vector<int64_t> v(n);
  for (auto& x : v) x = static_cast<int64_t>(rng() % (2 * range + 1)) - range;
  return v;
}

Model model() {
  std::mt19937_64 rng(2026);
  return {draw(rng, K * K * C * C1, 1 << kScale), draw(rng, 4 * 4 * C1, 1 << kScale), draw(rng, 4 * 4 * C1, 1 << kScale),
          draw(rng, K * K * C1 * CLASSES, 1 << kScale)};
}

std::vector<int64_t> image() {
  std::mt19937_64 rng(7);
  return draw(rng, H * W * C, 1 << kScale);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b) < 0 ? 1 : 0); }

// Same-padded 3x3 convolution, stride 1, NHWC, in the clear.
std::vector<int64_t> conv_clear(const std::vector<int64_t>& in, int h, int w, int ci, const std::vector<int64_t>& f,
                                int co) {
  std::vector<int64_t> out(static_cast<size_t>(h) * w * co, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int o = 0; o < co; ++o) {
        int64_t acc = 0;
        for (int fy = 0; fy < K; ++fy)
          for (int fx = 0; fx < K; ++fx) {
            const int iy = y + fy - 1, ix = x + fx - 1;
            if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
            for (int c = 0; c < ci; ++c) acc += in[(iy * w + ix) * ci + c] * f[((fy * K + fx) * ci + c) * co + o];
          }
        out[(y * w + x) * co + o] = acc;
      }
  return out;
}

std::vector<int64_t> clear_network(int& predicted) {
  const Model m = model();
  auto a = conv_clear(image(), H, W, C, m.conv1, C1);
  for (auto& v : a) v = std::max<int64_t>(floor_div(v, 1 << kScale), 0);
  std::vector<int64_t> p(4 * 4 * C1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < C1; ++c) {
        int64_t mx = INT64_MIN;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) mx = std::max(mx, a[((2 * y + dy) * W + 2 * x + dx) * C1 + c]);
        p[(y * 4 + x) * C1 + c] = mx;
      }
  for (size_t i = 0; i < p.size(); ++i) p[i] = floor_div(p[i] * m.bn_mul[i], 1 << kScale) + m.bn_add[i];
  auto b = conv_clear(p, 4, 4, C1, m.conv2, CLASSES);
  for (auto& v : b) v = floor_div(v, 1 << kScale);
  std::vector<int64_t> logits(CLASSES, 0);
  for (int c = 0; c < CLASSES; ++c) {
    int64_t s = 0;
    for (int i = 0; i < 16; ++i) s += b[i * CLASSES + c];
    logits[c] = floor_div(s, 16);
  }
  predicted = 0;
  for (int c = 1; c < CLASSES; ++c)
    if (logits[c] > logits[predicted]) predicted = c;
  return logits;
}

// A party's share of its own private input: the owner holds the value, the other party zero.
std::vector<uint64_t> own_input(const std::vector<int64_t>& v, bool mine) {
  std::vector<uint64_t> s(v.size(), 0);
  if (mine)
    for (size_t i = 0; i < v.size(); ++i) s[i] = getRingElt(v[i]);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <party: 1 = ALICE, 2 = BOB> <port> [server address] [threads]\n", argv[0]);
    return 0;
  }
  party = std::atoi(argv[1]);
  port = std::atoi(argv[2]);
  if (argc > 3) address = argv[3];
  num_threads = argc > 4 ? std::atoi(argv[4]) : 4;
  StartComputation();

  const Model m = model();
  const bool alice = party == ALICE;
  // Model operands: real weights on ALICE only; the HE layers never read BOB's copy.
  std::vector<uint64_t> conv1(m.conv1.size(), 0), bn_mul(m.bn_mul.size(), 0), conv2(m.conv2.size(), 0);
  if (alice) {
    for (size_t i = 0; i < conv1.size(); ++i) conv1[i] = static_cast<uint64_t>(m.conv1[i]);
    for (size_t i = 0; i < bn_mul.size(); ++i) bn_mul[i] = static_cast<uint64_t>(m.bn_mul[i]);
    for (size_t i = 0; i < conv2.size(); ++i) conv2[i] = static_cast<uint64_t>(m.conv2[i]);
  }
  std::vector<uint64_t> x = own_input(party == BOB ? image() : std::vector<int64_t>(H * W * C), party == BOB);

  std::vector<uint64_t> a(H * W * C1);
  Conv2DWrapper(1, H, W, C, K, K, C1, 1, 1, 1, 1, 1, 1, x.data(), conv1.data(), a.data());
  ScaleDown(static_cast<int>(a.size()), a.data(), kScale);
  Relu(static_cast<int>(a.size()), a.data(), a.data(), kScale, false);
  std::vector<uint64_t> p(4 * 4 * C1);
  MaxPool(1, 4, 4, C1, 2, 2, 0, 0, 0, 0, 2, 2, 1, H, W, C1, a.data(), p.data());
  ElemWiseActModelVectorMult(static_cast<int>(p.size()), p.data(), bn_mul.data(), p.data());
  ScaleDown(static_cast<int>(p.size()), p.data(), kScale);
  if (alice)  // the batch-normalisation offset is ALICE's: she adds it to her share
    for (size_t i = 0; i < p.size(); ++i) p[i] = SecretAdd(p[i], getRingElt(m.bn_add[i]));
  std::vector<uint64_t> b(4 * 4 * CLASSES);
  Conv2DWrapper(1, 4, 4, C1, K, K, CLASSES, 1, 1, 1, 1, 1, 1, p.data(), conv2.data(), b.data());
  ScaleDown(static_cast<int>(b.size()), b.data(), kScale);
  std::vector<uint64_t> logits(CLASSES), cls(1);
  AvgPool(1, 1, 1, CLASSES, 4, 4, 0, 0, 0, 0, 4, 4, 1, 4, 4, CLASSES, b.data(), logits.data());
  ArgMax(1, CLASSES, logits.data(), cls.data());

  std::vector<long> revealed(CLASSES), revealed_cls(1);
  funcReconstruct2PCCons(revealed.data(), logits.data(), CLASSES);
  funcReconstruct2PCCons(revealed_cls.data(), cls.data(), 1);
  EndComputation();

  if (party != BOB) return 0;
  std::printf("predicted class: %ld\nlogits:", revealed_cls[0]);
  for (long v : revealed) std::printf(" %ld", v);
  std::printf("\n");
  int expect_cls = 0;
  const auto expect = clear_network(expect_cls);
  bool agree = expect_cls == revealed_cls[0];
  for (int c = 0; c < CLASSES; ++c) agree = agree && expect[c] == revealed[c];
  std::printf("cleartext check: %s\n", agree ? "the secure run agrees with the cleartext network"
                                             : "MISMATCH with the cleartext network");
  if (!agree) {
    std::printf("cleartext logits:");
    for (int64_t v : expect) std::printf(" %lld", static_cast<long long>(v));
    std::printf("\ncleartext class: %d\n", expect_cls);
  }
  return agree ? 0 : 1;
}
