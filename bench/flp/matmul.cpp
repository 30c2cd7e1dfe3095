// The back end's MatMul of d x d by d x d at four worker threads, one forked pair per size so that
// each party's peak resident memory (VmHWM) belongs to that size alone: the larger of the two
// parties' peaks, ALICE's time of one call after a warm-up that runs every thread's base OTs,
// both parties' bytes and thread 0's rounds as __end counts them.
//
// Built once per back end. Sizes come from the command line (bench_flp_matmul_brisel 96), by
// default 48, 128 and 192.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "flp/backend_variant.h"
#include "flp_bench.h"

using flp_bench::figure;
using vesk_bench::report;

namespace {

constexpr int kThreads = 4;
const char* const kBackend = flp_backend::kBrisel ? "brisel" : "tolvane";

Tensor2 matrix(int rows, int cols, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Tensor2 m(rows);
  for (auto& row : m)
    for (int j = 0; j < cols; ++j) {
      const double mant = 1.0 + std::ldexp(static_cast<double>(rng() >> 41), -23);
      row.push_back(__public_float_to_fp(static_cast<float>((rng() & 1 ? -1 : 1) * std::ldexp(mant, rng() % 9 - 4)), ALICE));
    }
  return m;
}

// This process's VmHWM in kB, 0 when unreadable.
double peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

void product(int fd, int d) {
  {
    auto a = matrix(__nt + 1, 2, 5), b = matrix(2, 2, 6), c = make_vector_float<int>(ALICE, __nt + 1, 2);
    MatMul(__nt + 1, 2, 2, a, b, c);  // warm-up on every thread
  }
  auto A = matrix(d, d, 3), B = matrix(d, d, 4), C = make_vector_float<int>(ALICE, d, d);
  flp_bench::measure(fd, "matmul", [&] { MatMul(d, d, d, A, B, C); }, 1);
  dprintf(fd, "peak_kb %.17g\n", peak_kb());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {48, 128, 192};
  const std::string dir = vesk_bench::temp_dir("vesk-bench-flp-matmul");
  if (dir.empty()) return 1;
  vesk_bench::LeaseSequence ports;
  for (const int d : sizes) {
    flp_bench::PairFigures f;
    if (d < 1 || !flp_bench::run("bench_flp_matmul", ports.next(), dir,
                                 {"nt=" + std::to_string(kThreads), "mbits=23", "ebits=8"},
                                 [d](int fd) { product(fd, d); }, f, 3600)) {
      std::fprintf(stderr, "bench_flp_matmul: the run of size %d failed (logs in %s)\n", d, dir.c_str());
      return 1;
    }
    const std::string name = std::string("fp.matmul.") + kBackend + ".m23e8.d" + std::to_string(d) + ".t" +
                             std::to_string(kThreads);
    const double peak = std::max(figure(f.alice, "peak_kb"), figure(f.bob, "peak_kb"));
    report((name + ".peak_rss").c_str(), peak / 1024, "MB");
    report((name + ".time").c_str(), figure(f.alice, "matmul_s"), "s");
    report((name + ".bytes").c_str(), figure(f.alice, "matmul_bytes") + figure(f.bob, "matmul_bytes"), "B");
    report((name + ".rounds").c_str(), figure(f.alice, "matmul_rounds"), "rounds");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
