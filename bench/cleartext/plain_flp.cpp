// The cleartext floating-point twin on one thread: a 3x3 same-size convolution (reshapes, one
// product per group, reshape back) against a 64 x 64 x 64 matrix product, both in multiply-adds
// per second, so that their ratio shows what the reshapes cost. Both take the best of many short
// runs: the figures are compared as a ratio on a shared machine.
#include <random>

#include "bench_util.h"
#include "cleartext/plain_flp_api.h"

using vesk_bench::best_of;
using vesk_bench::report;

int main() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  {
    const int H = 16, W = 16, CI = 8, CO = 8, F = 3, reps = 20;
    FlpTensor4 in(1, std::vector<FlpMat>(H, FlpMat(W, FlpVec(CI))));
    FlpTensor4 filter(F, std::vector<FlpMat>(F, FlpMat(CI, FlpVec(CO))));
    FlpTensor4 out(1, std::vector<FlpMat>(H, FlpMat(W, FlpVec(CO))));
    for (auto& row : in[0])
      for (auto& px : row)
        for (float& v : px) v = value(rng);
    for (auto& a : filter)
      for (auto& b : a)
        for (auto& c : b)
          for (float& v : c) v = value(rng);
    const double t = best_of(50, [&] {
      for (int r = 0; r < reps; ++r) Conv2DGroupWrapper(1, H, W, CI, F, F, CO, 1, 1, 1, 1, 1, 1, 1, in, filter, out);
    });
    report("plain.flp.conv.h16_w16_ci8_co8_f3.rate", double(reps) * H * W * CO * F * F * CI / t, "mac/s");
  }
  {
    const int d = 64, reps = 20;
    FlpMat A(d, FlpVec(d)), B(d, FlpVec(d)), C(d, FlpVec(d));
    for (auto& row : A)
      for (float& v : row) v = value(rng);
    for (auto& row : B)
      for (float& v : row) v = value(rng);
    const double t = best_of(50, [&] {
      for (int r = 0; r < reps; ++r) MatMul(d, d, d, A, B, C);
    });
    report("plain.flp.matmul.d64.rate", double(reps) * d * d * d / t, "mac/s");
  }
  return 0;
}
