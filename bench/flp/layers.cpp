// The interface's dense, convolution and max-pooling layers on one and four worker threads, each
// beside the secure calls the layer makes timed alone on operands of the same shapes (".t1.steps"):
// its MatMul, the ElemWiseAdd of a bias, or FPOp::max_with_mask on thread 0. What the layer adds
// to those is reshaping and copying on the calling thread, which sends nothing. Rates are ALICE's
// best of two synchronised calls after a warm-up; bytes are both parties' sends.
//
// Built once per back end; the Tolvane program also prints the max-pooling figures, which do not
// depend on the back end.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "flp/backend_variant.h"
#include "flp_bench.h"

using flp_bench::measure;
using flp_bench::report_runs;

namespace {

const char* const kBackend = flp_backend::kBrisel ? "brisel" : "tolvane";

FPArray value(std::mt19937_64& rng) {
  return __public_float_to_fp(static_cast<float>((rng() & 1 ? -1 : 1) * std::ldexp(1.0 + (rng() >> 41) * 0x1p-23, rng() % 5 - 2)), ALICE);
}

template <typename T>
void fill(T& t, std::mt19937_64& rng) {
  if constexpr (std::is_same_v<T, FPArray>) {
    t = value(rng);
  } else {
    for (auto& x : t) fill(x, rng);
  }
}

// Batch 16, 64 inputs to 32 outputs: X W, then the bias by GemmAdd.
constexpr int kB = 16, kI = 64, kO = 32;
// One 8 x 8 image of 8 channels, a 3 x 3 filter to 8 channels, padding 1.
constexpr int kH = 8, kC = 8, kF = 3;
// Max pooling of 16 x 16 x 8 in 2 x 2 windows.
constexpr int kPH = 16, kPC = 8, kK = 2;

void layers(int fd, const std::string& tag) {
  std::mt19937_64 rng(7);
  {
    auto X = make_vector_float<int>(ALICE, kB, kI), W = make_vector_float<int>(ALICE, kI, kO);
    auto Y = make_vector_float<int>(ALICE, kB, kO), Z = make_vector_float<int>(ALICE, kB, kO);
    auto bias = make_vector_float(ALICE, kO);
    fill(X, rng), fill(W, rng), fill(bias, rng);
    MatMul(__nt + 1, kI, kO, X, W, Y);  // warm-up on every thread
    measure(fd, "dense." + tag, [&] {
      MatMul(kB, kI, kO, X, W, Y);
      GemmAdd(kB, kO, Y, bias, Z);
    });
    if (__nt == 1) {
      std::vector<FPArray> a, b(kB * kO), c = make_vector_float(ALICE, kB * kO);
      for (auto& row : Y) a.insert(a.end(), row.begin(), row.end());
      for (int i = 0; i < kB; ++i)
        for (int j = 0; j < kO; ++j) b[i * kO + j] = bias[j];
      measure(fd, "dense.steps", [&] {
        MatMul(kB, kI, kO, X, W, Y);
        ElemWiseAdd(kB * kO, a, b, c);
      });
    }
  }
  {
    auto in = make_vector_float<int>(ALICE, 1, kH, kH, kC), filter = make_vector_float<int>(ALICE, kF, kF, kC, kC);
    auto out = make_vector_float<int>(ALICE, 1, kH, kH, kC);
    fill(in, rng), fill(filter, rng);
    measure(fd, "conv." + tag, [&] {
      Conv2DGroupWrapper(1, kH, kH, kC, kF, kF, kC, 1, 1, 1, 1, 1, 1, 1, in, filter, out);
    });
    if (__nt == 1) {
      auto Wm = make_vector_float<int>(ALICE, kC, kF * kF * kC), P = make_vector_float<int>(ALICE, kF * kF * kC, kH * kH);
      auto R = make_vector_float<int>(ALICE, kC, kH * kH);
      fill(Wm, rng), fill(P, rng);
      measure(fd, "conv.steps", [&] { MatMul(kC, kF * kF * kC, kH * kH, Wm, P, R); });
    }
  }
  if (flp_backend::kBrisel || __nt != 1) return;
  {
    const int oh = kPH / kK;
    auto I = make_vector_float<int>(ALICE, 1, kPH, kPH, kPC), O = make_vector_float<int>(ALICE, 1, oh, oh, kPC);
    BoolTensor4 B(1, BoolTensor4::value_type(kPH, BoolTensor2(kPH, make_vector_bool(ALICE, kPC))));
    fill(I, rng);
    measure(fd, "maxpool.t1", [&] { MaxPool(1, kPH, kPH, kPC, kK, kK, kK, kK, oh, oh, I, B, O); });
    std::vector<FPArray> windows;
    for (int w = 0; w < oh * oh * kPC; ++w) {
      std::vector<FPArray> k(kK * kK);
      for (auto& x : k) x = value(rng);
      windows.push_back(concat(k));
    }
    measure(fd, "maxpool.steps", [&] { __fp_op->max_with_mask(windows); });
  }
}

}  // namespace

int main() {
  const std::string dir = vesk_bench::temp_dir("vesk-bench-flp-layers");
  if (dir.empty()) return 1;
  vesk_bench::LeaseSequence ports;
  flp_bench::PairFigures t1, t4;
  auto body = [](int threads) { return [threads](int fd) { layers(fd, "t" + std::to_string(threads)); }; };
  if (!flp_bench::run("bench_flp_layers", ports.next(), dir, {"nt=1", "mbits=23", "ebits=8"}, body(1), t1) ||
      !flp_bench::run("bench_flp_layers", ports.next(), dir, {"nt=4", "mbits=23", "ebits=8"}, body(4), t4)) {
    std::fprintf(stderr, "bench_flp_layers: a run failed (logs in %s)\n", dir.c_str());
    return 1;
  }
  const std::string b = kBackend;
  report_runs("flp.dense." + b + ".m23e8.b16_i64_o32", "dense", double{kB} * kI * kO, "mac/s", "bytes_per_elem", t1,
              t4);
  report_runs("flp.conv." + b + ".m23e8.h8_w8_ci8_co8_f3", "conv", double{kH} * kH * kC * kC * kF * kF, "mac/s",
              "bytes_per_elem", t1, t4);
  if (!flp_backend::kBrisel) {
    const std::string pool = "flp.maxpool.m23e8.k2.h16_w16_c8";
    const double windows = double{kPH / kK} * (kPH / kK) * kPC;
    flp_bench::report_rate(pool + ".t1", windows, "windows/s", "bytes_per_elem", t1, "maxpool.t1");
    flp_bench::report_rate(pool + ".t1.steps", windows, "windows/s", "bytes_per_elem", t1, "maxpool.steps");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
