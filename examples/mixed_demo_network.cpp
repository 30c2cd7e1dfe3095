// A small convolutional network as a network compiler would emit it for the mixed-width interface:
// signed forms, a bit width and a scale for every operand. BOB holds an 8x8 image with 4 channels
// (8-bit, scale 5), ALICE the weights (8-bit, scale 5); activations are 16-bit and the products
// accumulate in wider rings. The value ranges keep every sum of products within its product width. BOB learns the predicted class and the logits, both parties print the
// run's statistics, and BOB then recomputes the network in the clear with the same fixed-point
// arithmetic and says whether they agree (the weights come from a fixed seed so that BOB can
// check; a real client would not know them). Only exact layers are used, so agreement is exact.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mixed/mixed_api.h"

namespace {

using Tensor = std::vector<int64_t>;

constexpr int H = 8, W = 8, C = 4, C1 = 8, CLASSES = 10;
constexpr int HP = H / 2, WP = W / 2;    // after the 2x2 max-pool
constexpr int HD = 2, WD = 2;            // after the stride-2 depthwise convolution
constexpr int FLAT = HD * WD * C1;       // the logits' input
constexpr int BW_IN = 8, BW_W = 8, BW_ACT = 16, BW_BN = 32;
constexpr int64_t SIX = 6 << 8;          // 6 at the convolution's output scale 8

struct Model {
  Tensor conv1, bn_mul, bn_bias, dw, bias, fc;
};

Tensor draw(std::mt19937_64& rng, size_t n, int64_t lo, int64_t hi) {
  Tensor v(n);
  for (auto& x : v) x = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  return v;
}

Model model() {
  std::mt19937_64 rng(2026);
  Model m;
  m.conv1 = draw(rng, 3 * 3 * C * C1, -14, 14);      // scale 5
  m.bn_mul = draw(rng, C1, 16, 48);                  // scale 5, about 0.5 .. 1.5
  m.bn_bias = draw(rng, C1, -256, 256);              // scale 8
  m.dw = draw(rng, C1 * 3 * 3, -32, 32);             // scale 5
  m.bias = draw(rng, C1, -64, 64);                   // scale 7
  m.fc = draw(rng, FLAT * CLASSES, -32, 32);         // scale 5
  return m;
}

Tensor image() {
  std::mt19937_64 rng(7);
  return draw(rng, H * W * C, -64, 63);  // scale 5: -2 .. 2
}

// ---- The network in the clear: divisions toward zero, the shift rule and the modular widths ----

int64_t wrap(int64_t v, int bw) {
  if (bw >= 64) return v;
  const uint64_t m = (uint64_t{1} << bw) - 1, top = uint64_t{1} << (bw - 1);
  return static_cast<int64_t>(((static_cast<uint64_t>(v) & m) ^ top) - top);
}
int64_t div_pow2(int64_t v, int s) { return s <= 0 ? v : v / (int64_t{1} << s); }
int ceil_log2(int64_t v) {
  int l = 0;
  while ((int64_t{1} << l) < v) ++l;
  return l;
}
// A sum of products read modulo 2^bw_p, divided by 2^S (left shift for S <= 0), then in bw_c bits.
int64_t rescale(int64_t sum, int bw_p, int S, int bw_c) {
  const int64_t p = wrap(sum, bw_p);
  return wrap(S > 0 ? div_pow2(p, S) : static_cast<int64_t>(static_cast<uint64_t>(p) << -S), bw_c);
}

// Grouped convolution, NHWC, filter G x 3 x 3 x CINF x COUTF.
Tensor conv3x3(const Tensor& in, int h, int w, int cin, const Tensor& f, int groups, int coutf, int pad, int stride,
               int bw_p, int S, int bw_c) {
  const int cinf = cin / groups, ho = (h + 2 * pad - 3) / stride + 1, wo = (w + 2 * pad - 3) / stride + 1;
  const int cout = groups * coutf;
  Tensor out(static_cast<size_t>(ho) * wo * cout);
  for (int y = 0; y < ho; ++y)
    for (int x = 0; x < wo; ++x)
      for (int g = 0; g < groups; ++g)
        for (int o = 0; o < coutf; ++o) {
          int64_t acc = 0;
          for (int fy = 0; fy < 3; ++fy)
            for (int fx = 0; fx < 3; ++fx) {
              const int iy = y * stride + fy - pad, ix = x * stride + fx - pad;
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              for (int c = 0; c < cinf; ++c)
                acc += in[(iy * w + ix) * cin + g * cinf + c] * f[(((g * 3 + fy) * 3 + fx) * cinf + c) * coutf + o];
            }
          out[(y * wo + x) * cout + g * coutf + o] = rescale(acc, bw_p, S, bw_c);
        }
  return out;
}

// The 2x2 windows of an h x w x c tensor as rows of 4, one row per output position and channel.
Tensor pool_rows(const Tensor& in, int h, int w, int c) {
  Tensor rows(in.size());
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x)
      for (int ch = 0; ch < c; ++ch)
        for (int k = 0; k < 4; ++k)
          rows[((y * (w / 2) + x) * c + ch) * 4 + k] = in[((2 * y + k / 2) * w + 2 * x + k % 2) * c + ch];
  return rows;
}

struct Result {
  Tensor logits;
  int64_t cls;
};

Result clear_network(const Tensor& img, const Model& m) {
  // Conv: 8-bit image and weights, scale 5 + 5 = 10, down to scale 8.
  Tensor a = conv3x3(img, H, W, C, m.conv1, 1, C1, 1, 1, BW_IN + BW_W, 2, BW_ACT);
  // BNorm in 32 bits: (x + bias) * multiplier at scale 13, down to scale 8.
  for (size_t k = 0; k < a.size(); ++k)
    a[k] = wrap(div_pow2(wrap(wrap(a[k] + m.bn_bias[k % C1], BW_BN) * m.bn_mul[k % C1], BW_BN), 5), BW_ACT);
  // Relu6, halved: scale 7.
  for (auto& v : a) v = (v < 0 ? 0 : v > SIX ? SIX : v) / 2;
  // MaxPool2D over the 2x2 windows.
  const Tensor rows = pool_rows(a, H, W, C1);
  Tensor p(rows.size() / 4);
  for (size_t r = 0; r < p.size(); ++r) {
    int64_t best = rows[4 * r];
    for (int k = 1; k < 4; ++k) best = rows[4 * r + k] > best ? rows[4 * r + k] : best;
    p[r] = best;
  }
  // Depthwise 3x3, stride 2: scale 7 + 5, back to scale 7.
  Tensor d = conv3x3(p, HP, WP, C1, m.dw, C1, 1, 1, 2, BW_ACT + BW_W, 5, BW_ACT);
  for (size_t k = 0; k < d.size(); ++k) d[k] = wrap(d[k] + m.bias[k % C1], BW_ACT);
  // The logits: scale 7 + 5 - 5 (ceil(log2 32) compensated by H1), 16 bits.
  Result res{Tensor(CLASSES), 0};
  for (int j = 0; j < CLASSES; ++j) {
    int64_t acc = 0;
    for (int k = 0; k < FLAT; ++k) acc += d[k] * m.fc[k * CLASSES + j];
    res.logits[j] = rescale(acc, BW_ACT + BW_W, 5 + 5 - ceil_log2(FLAT), BW_ACT);
  }
  for (int j = 1; j < CLASSES; ++j)
    if (res.logits[j] > res.logits[res.cls]) res.cls = j;
  return res;
}

// ---- The secure network ----

// Own shares of a value array: the owner holds the values, the other party zeros.
Tensor own(const Tensor& values, bool mine) { return mine ? values : Tensor(values.size(), 0); }

Result secure_network(const Tensor& img, const Model& m) {
  const bool alice = party == ALICE;
  Tensor x = own(img, !alice);
  Tensor conv1 = own(m.conv1, alice), bn_mul = own(m.bn_mul, alice), bn_bias = own(m.bn_bias, alice),
         dw = own(m.dw, alice), bias = own(m.bias, alice), fc = own(m.fc, alice);

  Tensor a(H * W * C1), b(H * W * C1), r(H * W * C1);
  Convolution(1, H, W, C, 3, 3, C, C1, H, W, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 4, BW_IN, BW_W, 64, BW_ACT,
              x.data(), conv1.data(), a.data(), nullptr, false);
  BNorm(H * W, C1, 0, 0, 5, BW_ACT, BW_W, BW_ACT, BW_BN, BW_ACT, a.data(), bn_mul.data(), bn_bias.data(), b.data());
  Relu6(1, H, W, C1, SIX, 2, BW_ACT, BW_ACT, b.data(), r.data());

  // Each party lays out its own shares of the 2x2 windows as rows.
  Tensor rows = pool_rows(r, H, W, C1), p(HP * WP * C1);
  MaxPool2D(HP * WP * C1, 4, BW_ACT, BW_ACT, rows.data(), p.data());

  Tensor d(HD * WD * C1), e(HD * WD * C1);
  Convolution(1, HP, WP, C1, 3, 3, 1, 1, HD, WD, 1, 1, 1, 1, 2, 2, 1, 1, C1, 1, 32, 0, 0, 1, BW_ACT, BW_W, 64,
              BW_ACT, p.data(), dw.data(), d.data(), nullptr, false);
  AddOrSubCir4D(1, HD, WD, C1, 1, 1, 1, true, 1, BW_ACT, BW_ACT, 32, BW_ACT, d.data(), bias.data(), e.data());

  Tensor logits(CLASSES), cls(1);
  MatMul(1, FLAT, CLASSES, 1, 32, ceil_log2(FLAT), 0, 1, BW_ACT, BW_W, 64, BW_ACT, e.data(), fc.data(), logits.data(),
         nullptr, true);
  ArgMax(1, CLASSES, BW_ACT, BW_ACT, logits.data(), cls.data());

  Result res{Tensor(CLASSES), 0};
  reconstruct(logits.data(), res.logits.data(), 1, CLASSES, BW_ACT);
  Tensor opened(1);
  reconstruct(cls.data(), opened.data(), 1, 1, BW_ACT);
  res.cls = opened[0];
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <party: 1 = ALICE, 2 = BOB> <port> [server address] [threads]\n", argv[0]);
    return 2;
  }
  party = std::atoi(argv[1]);
  port = std::atoi(argv[2]);
  if (argc > 3) address = argv[3];
  num_threads = argc > 4 ? std::atoi(argv[4]) : 4;
  if (party != ALICE && party != BOB) {
    std::fprintf(stderr, "party must be 1 (ALICE) or 2 (BOB)\n");
    return 2;
  }
  const Model m = model();
  // ALICE never looks at the image: she passes zeros of its size.
  const Tensor img = party == BOB ? image() : Tensor(H * W * C, 0);

  initialize();
  const Result got = secure_network(img, m);
  if (party == BOB) {
    std::printf("predicted class: %lld\nlogits:", static_cast<long long>(got.cls));
    for (int64_t v : got.logits) std::printf(" %lld", static_cast<long long>(v));
    std::printf("\n");
    std::fflush(stdout);
  }
  finalize();
  if (party != BOB) return 0;

  const Result want = clear_network(img, m);
  const bool agree = want.cls == got.cls && want.logits == got.logits;
  std::printf("cleartext check: %s\n", agree ? "the secure run agrees with the cleartext network"
                                             : "the secure run DIFFERS from the cleartext network");
  if (!agree) {
    std::printf("expected class %lld, logits:", static_cast<long long>(want.cls));
    for (int64_t v : want.logits) std::printf(" %lld", static_cast<long long>(v));
    std::printf("\n");
  }
  return agree ? 0 : 1;
}
