// The cleartext mixed-width reference on one thread: a 3x3 convolution in multiply-adds per second
// and the sigmoid (exponential, division and selection) in elements per second.
#include <cstdint>
#include <random>
#include <vector>

#include "bench_util.h"
#include "cleartext/plain_mixed_api.h"

// ALICE's role: the approximations print no error lines into the figures.
int party = 1;

using vesk_bench::best_of;
using vesk_bench::report;

int main() {
  std::mt19937_64 rng(1);
  {
    const int H = 16, W = 16, CI = 8, CO = 8, F = 3, reps = 20;
    std::vector<int64_t> A(H * W * CI), Fl(F * F * CI * CO), Out(H * W * CO);
    for (auto& v : A) v = static_cast<int64_t>(rng() % 4096) - 2048;
    for (auto& v : Fl) v = static_cast<int64_t>(rng() % 4096) - 2048;
    const double t = best_of(5, [&] {
      for (int r = 0; r < reps; ++r)
        cleartext_Convolution(A.data(), Fl.data(), Out.data(), nullptr, 1, H, W, CI, F, F, CI, CO, H, W, 1, 1, 1, 1, 1,
                              1, 1, 1, 1, 1 << 12, 1 << 12, 0, 0, 1);
    });
    report("plain.mixed.conv.h16_w16_ci8_co8_f3.rate", double(reps) * H * W * CO * F * F * CI / t, "mac/s");
  }
  {
    const int n = 1 << 16, s = 12;
    std::vector<int64_t> x(n), y(n);
    for (auto& v : x) v = static_cast<int64_t>(rng() % (int64_t{16} << s)) - (int64_t{8} << s);
    const double t = best_of(5, [&] { cleartext_Sigmoid(x.data(), 1, n, 1 << s, 1 << s, 32, 64, y.data()); });
    report("plain.mixed.sigmoid.s12.rate", n / t, "elem/s");
  }
  return 0;
}
