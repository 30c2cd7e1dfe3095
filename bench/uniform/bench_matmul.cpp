// MatMul2D of the uniform interface over loopback, ALICE and BOB as two forked processes
// (bench_fork.h): the bytes each party sends in the call, its time from a common start to the
// later party's return, and each party's peak memory. The product is revealed to BOB and checked.
// Without arguments it runs the shapes the README states; `bench_uniform_matmul s1 s2 s3 [MB]`
// runs one shape, with each party's private writable memory limited to MB after the start-up.
// A model above 1 GiB has only every 1024th row written, the rest left as untouched pages that
// read as zero and take no memory, so that both parties of a large layer fit one machine; every
// block of the common dimension still holds non-zero rows.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_fork.h"
#include "bench_interface.h"
#include "bench_util.h"
#include "uniform/uniform_api.h"

using vesk_bench::Child;
using vesk_bench::now_s;
using vesk_bench::parse_figures;
using vesk_bench::report;

namespace {

constexpr double kMB = 1e-6;
constexpr int64_t kSparseAbove = int64_t{1} << 27;  // model words: 1 GiB
constexpr int64_t kSparseStep = 1024;

struct Shape {
  int32_t s1, s2, s3;
  int64_t data_limit_mb;  // 0: none
};

// Public values both parties derive: the input row c and the model, small enough that every sum
// stays well inside half the field.
int64_t input_value(int64_t c, int64_t k) { return static_cast<int64_t>((c * 7919 + k * 104729) % 2049) - 1024; }
int64_t model_value(int64_t k, int64_t j) {
  uint64_t z = static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(j) * 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 31;
  z *= 0x94D049BB133111EBULL;
  return static_cast<int64_t>((z >> 33) % 129) - 64;
}
bool model_row_written(const Shape& s, int64_t k) {
  return int64_t{s.s2} * s.s3 <= kSparseAbove || k % kSparseStep == 0;
}

int matmul_party(int role, int base_port, int fd, const Shape& s, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, 1, dir, fd, StartComputation)) return 96;
  const size_t a_words = static_cast<size_t>(s.s1) * s.s2, b_words = static_cast<size_t>(s.s2) * s.s3;
  const size_t c_words = static_cast<size_t>(s.s1) * s.s3;

  // ALICE's share uniform, BOB's the difference.
  std::mt19937_64 rng(5);
  std::vector<uint64_t> a(a_words), c(c_words);
  for (int64_t i = 0; i < s.s1; ++i)
    for (int64_t k = 0; k < s.s2; ++k) {
      const uint64_t mask = rng() % prime_mod;
      a[i * s.s2 + k] = party == ALICE ? mask : (getRingElt(input_value(i, k)) + prime_mod - mask) % prime_mod;
    }
  // The model: ALICE's values, BOB's zeros (never written, so never backed by memory).
  void* map = mmap(nullptr, b_words * 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) return 95;
  uint64_t* b = static_cast<uint64_t*>(map);
  if (party == ALICE)
    for (int64_t k = 0; k < s.s2; ++k)
      if (model_row_written(s, k))
        for (int64_t j = 0; j < s.s3; ++j) b[k * s.s3 + j] = static_cast<uint64_t>(model_value(k, j));
  // Read-only from here: the limit below then counts only what the call allocates.
  if (mprotect(map, b_words * 8, PROT_READ) != 0) return 94;
  if (s.data_limit_mb > 0) {
    const rlim_t bytes = static_cast<rlim_t>(s.data_limit_mb) << 20;
    const rlimit lim{bytes, bytes};
    if (setrlimit(RLIMIT_DATA, &lim) != 0) return 93;
  }

  vesk_bench::sync_parties();
  const uint64_t sent0 = MatMulCommSent;
  const double t0 = now_s();
  MatMul2D(s.s1, s.s2, s.s3, a.data(), b, c.data(), false);
  dprintf(fd, "time %.17g\nsent %llu\n", now_s() - t0, static_cast<unsigned long long>(MatMulCommSent - sent0));

  std::vector<long> got(c_words);
  funcReconstruct2PCCons(got.data(), c.data(), static_cast<int>(c_words));
  int64_t bad = 0;
  if (party == BOB) {
    std::vector<int64_t> want(c_words, 0);
    for (int64_t k = 0; k < s.s2; ++k) {
      if (!model_row_written(s, k)) continue;
      for (int64_t i = 0; i < s.s1; ++i) {
        const int64_t x = input_value(i, k);
        for (int64_t j = 0; j < s.s3; ++j) want[i * s.s3 + j] += x * model_value(k, j);
      }
    }
    for (size_t i = 0; i < c_words; ++i)
      if (got[i] != want[i] && bad++ < 4)
        std::fprintf(stderr, "bench_uniform_matmul: C[%zu] = %ld, expected %lld\n", i, got[i],
                     static_cast<long long>(want[i]));
  }
  EndComputation();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  dprintf(fd, "peak_kb %ld\nbad %lld\n", ru.ru_maxrss, static_cast<long long>(bad));
  return bad == 0 ? 0 : 1;
}

bool bench_shape(const Shape& s, double timeout_s, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const bool ok = vesk_bench::run_pair("bench_uniform_matmul", ports.base(), timeout_s,
                                       [&](int role, int p, int fd) { return matmul_party(role, p, fd, s, dir); }, c);
  const std::string name = "uniform.matmul.s1_" + std::to_string(s.s1) + ".s2_" + std::to_string(s.s2) + ".s3_" +
                           std::to_string(s.s3);
  if (!ok) {
    std::fprintf(stderr, "bench_uniform_matmul: %s failed (ALICE status %d, BOB status %d; logs in %s)\n",
                 name.c_str(), c[1].status, c[2].status, dir.c_str());
    return false;
  }
  auto a = parse_figures(c[1].out), b = parse_figures(c[2].out);
  report((name + ".alice_sent").c_str(), a["sent"] * kMB, "MB");
  report((name + ".bob_sent").c_str(), b["sent"] * kMB, "MB");
  report((name + ".time").c_str(), std::max(a["time"], b["time"]), "s");
  report((name + ".alice_peak_rss").c_str(), a["peak_kb"] * 1024 * kMB, "MB");
  report((name + ".bob_peak_rss").c_str(), b["peak_kb"] * 1024 * kMB, "MB");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Shape> shapes = {{1, 65536, 10, 0}, {8, 8192, 16, 0}};
  double timeout_s = 300;
  if (argc >= 4) {
    shapes = {{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), argc >= 5 ? std::atoll(argv[4]) : 0}};
    if (shapes[0].s1 <= 0 || shapes[0].s2 <= 0 || shapes[0].s3 <= 0) {
      std::fprintf(stderr, "usage: %s [s1 s2 s3 [data limit in MB]]\n", argv[0]);
      return 2;
    }
    timeout_s = 4 * 3600;
  }
  const std::string dir = vesk_bench::temp_dir("vesk-bench-matmul");
  if (dir.empty()) return 1;
  bool ok = true;
  for (const Shape& s : shapes) ok = bench_shape(s, timeout_s, dir) && ok;
  if (ok) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
