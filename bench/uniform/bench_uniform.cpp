// The uniform fixed-point interface over loopback: start-up, the ReLU layer, field division and
// the demo network. The interface keeps its state in process-wide variables, so every run forks
// ALICE and BOB as two processes (bench_fork.h); the parent prints "name value unit" lines.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_fork.h"
#include "bench_interface.h"
#include "bench_util.h"
#include "uniform/uniform_api.h"

using vesk_bench::now_s;
using vesk_bench::Child;
using vesk_bench::parse_figures;
using vesk_bench::report;

namespace {

constexpr int kElems = 1 << 17;
constexpr int kReps = 2;  // best of: the first call also warms the OT buffers and caches
constexpr int kCheck = 256;  // leading elements revealed to BOB to check the result
constexpr uint64_t kDivisor = 1 << 12;
constexpr int kDemoThreads = 4;
constexpr double kTimeoutS = 100;
constexpr double kMB = 1e-6;
constexpr double kMiBToMB = 1048576e-6;

using vesk_bench::bytes_sent;
using vesk_bench::sync_parties;

// Both parties draw the same values and masks; ALICE keeps the mask, BOB the difference.
std::vector<uint64_t> shares_of(const std::vector<int64_t>& v, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> s(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const uint64_t a = rng() % prime_mod;
    s[i] = party == ALICE ? a : (getRingElt(v[i]) + prime_mod - a) % prime_mod;
  }
  return s;
}

// Reveals the leading shares to BOB and counts mismatches with f(v) there.
int check(const char* what, const std::vector<uint64_t>& out, const std::vector<int64_t>& v, int64_t (*f)(int64_t)) {
  std::vector<long> got(kCheck);
  funcReconstruct2PCCons(got.data(), out.data(), kCheck);
  if (party != BOB) return 0;
  int bad = 0;
  for (int i = 0; i < kCheck; ++i)
    if (got[i] != f(v[i])) {
      if (bad++ < 4)
        std::fprintf(stderr, "bench_uniform: %s[%d] = %ld, expected %lld\n", what, i, got[i],
                     static_cast<long long>(f(v[i])));
    }
  return bad;
}

int64_t relu_of(int64_t x) { return x > 0 ? x : 0; }
int64_t div_of(int64_t x) {
  const int64_t d = static_cast<int64_t>(kDivisor), q = x / d;
  return x % d < 0 ? q - 1 : q;
}

// One party of one run: start-up, then the ReLU layer and field division on kElems elements.
int uniform_party(int role, int base_port, int fd, int threads, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, StartComputation)) return 96;

  std::mt19937_64 rng(11);
  std::vector<int64_t> v(kElems);
  for (auto& x : v) x = static_cast<int64_t>(rng() % (1ULL << 31)) - (1LL << 30);
  std::vector<uint64_t> in = shares_of(v, 12), out(kElems);
  int bad = 0;

  // ReLU, its traffic from the layer's own counter.
  double best = INFINITY;
  const uint64_t relu_comm0 = ReluCommSent;
  for (int r = 0; r < kReps; ++r) {
    sync_parties();
    const double t = now_s();
    Relu(kElems, in.data(), out.data(), 0, false);
    best = std::min(best, now_s() - t);
  }
  dprintf(fd, "relu_s %.17g\nrelu_comm %llu\n", best, static_cast<unsigned long long>(ReluCommSent - relu_comm0));
  bad += check("relu", out, v, relu_of);

  // Field division, which keeps no counter: traffic on all channels around the calls.
  best = INFINITY;
  uint64_t div_bytes = 0;
  for (int r = 0; r < kReps; ++r) {
    sync_parties();
    const uint64_t b = bytes_sent();
    const double t = now_s();
    funcFieldDivWrapper(kElems, in.data(), out.data(), kDivisor, nullptr);
    best = std::min(best, now_s() - t);
    div_bytes += bytes_sent() - b;
  }
  dprintf(fd, "div_s %.17g\ndiv_bytes %llu\n", best, static_cast<unsigned long long>(div_bytes));
  bad += check("fielddiv", out, v, div_of);

  EndComputation();
  dprintf(fd, "bad %d\n", bad);
  return bad == 0 ? 0 : 1;
}

bool bench_threads(int threads, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const bool ok = vesk_bench::run_pair("bench_uniform", ports.base(), kTimeoutS,
                                       [&](int role, int p, int fd) { return uniform_party(role, p, fd, threads, dir); }, c);
  if (!ok) {
    std::fprintf(stderr, "bench_uniform: the %d-thread run failed (logs in %s)\n", threads, dir.c_str());
    return false;
  }
  auto a = parse_figures(c[1].out), b = parse_figures(c[2].out);
  const double elems = static_cast<double>(kElems) * kReps;
  char key[128];
  std::snprintf(key, sizeof key, "uniform.startup.t%d.time", threads);
  report(key, a["startup_s"], "s");
  std::snprintf(key, sizeof key, "uniform.startup.t%d.bytes", threads);
  report(key, (a["startup_bytes"] + b["startup_bytes"]) * kMB, "MB");
  std::snprintf(key, sizeof key, "uniform.relu.l%d.t%d.rate", bitlength, threads);
  report(key, kElems / a["relu_s"], "elem/s");
  std::snprintf(key, sizeof key, "uniform.relu.l%d.t%d.bytes_per_elem", bitlength, threads);
  report(key, (a["relu_comm"] + b["relu_comm"]) / elems, "B");
  std::snprintf(key, sizeof key, "uniform.fielddiv.l%d.d%llu.t%d.rate", bitlength,
                static_cast<unsigned long long>(kDivisor), threads);
  report(key, kElems / a["div_s"], "elem/s");
  std::snprintf(key, sizeof key, "uniform.fielddiv.l%d.d%llu.t%d.bytes_per_elem", bitlength,
                static_cast<unsigned long long>(kDivisor), threads);
  report(key, (a["div_bytes"] + b["div_bytes"]) / elems, "B");
  return true;
}

#ifdef VESK_DEMO_BINARY
// The number after `prefix` in text, NAN if the line is missing.
double number_after(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + prefix.size(), nullptr);
}

bool bench_demo(const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const bool ok = vesk_bench::run_pair(
      "bench_uniform", ports.base(), kTimeoutS,
      [&](int role, int p, int fd) {
        if (chdir(dir.c_str()) != 0 || dup2(fd, STDOUT_FILENO) < 0) return 97;
        close(fd);
        const std::string r = std::to_string(role), pt = std::to_string(p), t = std::to_string(kDemoThreads);
        execl(VESK_DEMO_BINARY, VESK_DEMO_BINARY, r.c_str(), pt.c_str(), "127.0.0.1", t.c_str(),
              static_cast<char*>(nullptr));
        return 98;
      },
      c);
  if (!ok || c[2].out.find("cleartext check: the secure run agrees") == std::string::npos) {
    std::fprintf(stderr, "bench_uniform: the demo run failed\n%s", c[2].out.c_str());
    return false;
  }
  report("uniform.demo.total_time", number_after(c[1].out, "Total time taken = "), "ms");
  report("uniform.demo.comm", number_after(c[1].out, "Total comm (sent+received) = ") * kMiBToMB, "MB");
  report("uniform.demo.rounds", number_after(c[1].out, "Number of rounds = "), "rounds");
  return true;
}
#endif

}  // namespace

int main() {
  char tmpl[] = "/tmp/vesk-bench-uniform-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  bool ok = bench_threads(1, dir);
  ok = bench_threads(4, dir) && ok;
#ifdef VESK_DEMO_BINARY
  ok = bench_demo(dir) && ok;
#endif
  if (ok) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
