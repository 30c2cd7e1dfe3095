// The heavy mixed-width layers over loopback: ReLU, Sigmoid and TanH, MatMul and Convolution on one
// and four threads, and the demo network's end-of-run figures. Each run forks ALICE and BOB
// (bench_fork.h); the library's progress lines go to a log per party. Rates are ALICE's best of a
// few calls after a warm-up that runs the base OTs; bytes are both parties' sends on all channels,
// beside the figure the building blocks' message sequences imply; the blocks run on their own on
// thread 0 give the rate a one-thread layer should approach. An element of MatMul and Convolution
// is one multiply-accumulate.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_fork.h"
#include "bench_interface.h"
#include "bench_util.h"
#include "heavy_costs.h"
#include "mixed_bench.h"
#include "mixed/mixed_api.h"

#ifndef VESK_MIXED_DEMO_BINARY
#error "VESK_MIXED_DEMO_BINARY must name the demo program"
#endif

using vesk_bench::now_s;
using vesk_bench::report;

namespace {

constexpr int kReps = 3;
constexpr double kTimeoutS = 300;
constexpr int kElems = 1 << 16;
constexpr int kReluShift = 2, kScale = 12;
// MatMul 64 x 64 x 64 and a 16 x 16 x 16 image under 16 3 x 3 filters with padding 1, 16-bit
// operands, rescaled by 2^12 into 16 bits.
constexpr int kM = 64;
constexpr int kHW = 16, kCI = 16, kCO = 16, kF = 3;
constexpr int kConvJ = kF * kF * kCI, kConvP = kHW * kHW;

using mixed_bench::put;
using mixed_bench::shares;
mixed_bench::Timing measure(const std::function<void()>& call) { return mixed_bench::measure(kReps, call); }

// Weights ALICE holds in the clear; BOB's shares are zero.
std::vector<uint64_t> weights(size_t n, uint64_t seed) {
  std::vector<uint64_t> w = shares(n, 16, 8, seed);
  if (party == BOB) std::fill(w.begin(), w.end(), 0);
  return w;
}

void layers(int fd) {
  const std::string tag = "t" + std::to_string(num_threads);
  const int n = kElems;
  const auto x = shares(n, 16, 15, 1);
  std::vector<uint64_t> y(n), t(n);

  auto sigmoid = [&] {
    Sigmoid(int64_t{1}, int64_t{n}, int64_t{1} << kScale, int64_t{1} << kScale, int64_t{16}, int64_t{16},
            const_cast<uint64_t*>(x.data()), y.data());
  };
  auto tanh = [&] {
    TanH(int64_t{1}, int64_t{n}, int64_t{1} << kScale, int64_t{1} << kScale, int64_t{16}, int64_t{16},
         const_cast<uint64_t*>(x.data()), y.data());
  };
  const auto a = shares(size_t{kM} * kM, 16, 10, 2), b = weights(size_t{kM} * kM, 3);
  std::vector<uint64_t> c(size_t{kM} * kM);
  auto matmul = [&] {
    MatMul(kM, kM, kM, 1, 1, 6, 0, int64_t{1} << kScale, 16, 16, 64, 16, const_cast<uint64_t*>(a.data()),
           const_cast<uint64_t*>(b.data()), c.data(), nullptr, true);
  };
  const auto img = shares(size_t{kHW} * kHW * kCI, 16, 10, 4), filt = weights(size_t{kConvJ} * kCO, 5);
  std::vector<uint64_t> conv_out(size_t{kConvP} * kCO);
  auto conv = [&] {
    Convolution(1, kHW, kHW, kCI, kF, kF, kCI, kCO, kHW, kHW, 1, 1, 1, 1, 1, 1, 1, 1, 1, 16, 16, 16, 64, 1, 1, 0, 0,
                1 << kScale, const_cast<uint64_t*>(img.data()), const_cast<uint64_t*>(filt.data()), conv_out.data());
  };

  sigmoid();  // warm-up: the base OTs of every thread
  matmul();
  conv();
  put(fd, "sigmoid." + tag, measure(sigmoid));
  put(fd, "tanh." + tag, measure(tanh));
  put(fd, "matmul." + tag, measure(matmul));
  put(fd, "conv." + tag, measure(conv));
  if (num_threads != 1) return;

  auto relu = [&] { ReLU(const_cast<uint64_t*>(x.data()), y.data(), 1, n, 16, 16, 0, kReluShift); };
  relu();
  put(fd, "relu", measure(relu));
  // The blocks the one-thread layers are made of, on thread 0's objects.
  put(fd, "blocks.relu", measure([&] {
        math->ReLU(n, const_cast<uint64_t*>(x.data()), t.data(), 16, 0);
        truncation->div_pow2(n, t.data(), y.data(), kReluShift, 16, true, nullptr);
      }));
  std::vector<uint64_t> p(std::max(size_t{kM} * kM, size_t{kConvP} * kCO));
  put(fd, "blocks.matmul", measure([&] {
        mult->matrix_multiplication(kM, kM, kM, const_cast<uint64_t*>(a.data()), const_cast<uint64_t*>(b.data()),
                                    p.data(), 16, 16, 32, true, true, true, MultMode::AliceKnowsB, nullptr, nullptr);
        truncation->div_pow2(kM * kM, p.data(), c.data(), kScale, 32, true, nullptr);
      }));
  // A quarter of each product, as one of four workers runs it: the rows of A, or the output
  // channels, are split, while the bits of the operand that travel by OT are not.
  put(fd, "quarter.matmul", measure([&] {
        mult->matrix_multiplication(kM / 4, kM, kM, const_cast<uint64_t*>(a.data()), const_cast<uint64_t*>(b.data()),
                                    p.data(), 16, 16, 32, true, true, true, MultMode::AliceKnowsB, nullptr, nullptr);
      }));
  // The convolution's product on its reshaped operands (the reshape itself is local).
  const auto in_blocks = shares(size_t{kConvJ} * kConvP, 16, 10, 6);
  put(fd, "blocks.conv", measure([&] {
        mult->matrix_multiplication(kCO, kConvJ, kConvP, const_cast<uint64_t*>(filt.data()),
                                    const_cast<uint64_t*>(in_blocks.data()), p.data(), 16, 16, 32, true, true, true,
                                    MultMode::AliceKnowsA, nullptr, nullptr);
        truncation->div_pow2(kConvP * kCO, p.data(), conv_out.data(), kScale, 32, true, nullptr);
      }));
  put(fd, "quarter.conv", measure([&] {
        mult->matrix_multiplication(kCO / 4, kConvJ, kConvP, const_cast<uint64_t*>(filt.data()),
                                    const_cast<uint64_t*>(in_blocks.data()), p.data(), 16, 16, 32, true, true, true,
                                    MultMode::AliceKnowsA, nullptr, nullptr);
      }));
}

int heavy_party(int role, int base_port, int fd, int threads, const std::string& dir) {
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, initialize)) return 96;
  layers(fd);
  finalize();
  return 0;
}

bool run(int threads, int base_port, const std::string& dir, std::map<std::string, double>& a,
         std::map<std::string, double>& b) {
  vesk_bench::Child c[3];
  const bool ok = vesk_bench::run_pair(
      "bench_heavy", base_port, kTimeoutS,
      [&](int role, int p, int fd) { return heavy_party(role, p, fd, threads, dir); }, c);
  if (!ok) {
    std::fprintf(stderr, "bench_heavy: the %d-thread run failed (logs in %s)\n", threads, dir.c_str());
    return false;
  }
  a = vesk_bench::parse_figures(c[1].out);
  b = vesk_bench::parse_figures(c[2].out);
  return true;
}

// The number after `key` in the text, or NaN.
double figure_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// The demo network on four threads; its figures are ALICE's end-of-run lines.
bool demo(int base_port) {
  vesk_bench::Child c[3];
  const bool ok = vesk_bench::run_pair("bench_heavy demo", base_port, kTimeoutS,
                                       [](int role, int p, int fd) {
                                         if (dup2(fd, STDOUT_FILENO) < 0) return 95;
                                         const std::string r = std::to_string(role), pt = std::to_string(p);
                                         execl(VESK_MIXED_DEMO_BINARY, VESK_MIXED_DEMO_BINARY, r.c_str(), pt.c_str(),
                                               "127.0.0.1", "4", nullptr);
                                         return 97;
                                       },
                                       c);
  if (!ok || c[2].out.find("the secure run agrees") == std::string::npos) {
    std::fprintf(stderr, "bench_heavy: the demo network failed\n");
    return false;
  }
  report("mixed.demo.total_time", figure_after(c[1].out, "Total time taken = ") / 1000, "s");
  report("mixed.demo.comm", figure_after(c[1].out, "Total comm (sent+received) = ") * 1.048576, "MB");
  report("mixed.demo.rounds", figure_after(c[1].out, "Number of rounds = "), "rounds");
  return true;
}

void report_layer(const std::string& name, double elems, double seconds, double bytes, double analytic_bytes) {
  report((name + ".rate").c_str(), elems / seconds, "elem/s");
  report((name + ".bytes_per_elem").c_str(), bytes / elems, "B");
  report((name + ".bytes_per_elem.analytic").c_str(), analytic_bytes, "B");
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vesk-bench-heavy-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::map<std::string, double> a1, b1, a4, b4;
  bool ok = run(1, 27000, dir, a1, b1);
  ok = run(4, 27200, dir, a4, b4) && ok;
  if (!ok) return 1;
  auto both = [](std::map<std::string, double>& a, std::map<std::string, double>& b, const std::string& k) {
    return a[k + "_bytes"] + b[k + "_bytes"];
  };
  namespace hc = heavy_costs;
  const double n = kElems;
  report_layer("mixed.relu.b16.s2", n, a1["relu_s"], both(a1, b1, "relu"),
               hc::relu(16) + hc::div_pow2_signed(16, kReluShift));
  report("mixed.relu.b16.s2.rate.blocks", n / a1["blocks.relu_s"], "elem/s");
  for (const char* f : {"sigmoid", "tanh"}) {
    const double analytic = std::string(f) == "sigmoid" ? hc::sigmoid(16, 16, kScale) : hc::tanh(16, 16, kScale);
    const std::string base = std::string("mixed.") + f + ".b16.s12";
    report_layer(base + ".t1", n, a1[std::string(f) + ".t1_s"], both(a1, b1, std::string(f) + ".t1"), analytic);
    report_layer(base + ".t4", n, a4[std::string(f) + ".t4_s"], both(a4, b4, std::string(f) + ".t4"), analytic);
    report((base + ".t4.speedup").c_str(), a1[std::string(f) + ".t1_s"] / a4[std::string(f) + ".t4_s"], "x");
  }

  // The products with the weights known to ALICE, then the division of every output.
  const double macs_mm = double{kM} * kM * kM, macs_conv = double{kCO} * kConvJ * kConvP;
  const double mm_bytes = (hc::known_matmul(kM, kM, kM, 16, 16, 32, false) +
                           double{kM} * kM * hc::div_pow2_signed(32, kScale)) / macs_mm;
  const double conv_bytes = (hc::known_matmul(kCO, kConvJ, kConvP, 16, 16, 32, true) +
                             double{kCO} * kConvP * hc::div_pow2_signed(32, kScale)) / macs_conv;
  struct Linear {
    const char* name;
    const char* key;
    double macs, analytic;
  };
  for (const Linear& l : {Linear{"mixed.matmul.i64_j64_k64.b16", "matmul", macs_mm, mm_bytes},
                          Linear{"mixed.conv.h16_w16_ci16_co16_f3.b16", "conv", macs_conv, conv_bytes}}) {
    const std::string name = l.name, key = l.key;
    report_layer(name + ".t1", l.macs, a1[key + ".t1_s"], both(a1, b1, key + ".t1"), l.analytic);
    report((name + ".t1.rate.blocks").c_str(), l.macs / a1["blocks." + key + "_s"], "elem/s");
    report_layer(name + ".t4", l.macs, a4[key + ".t4_s"], both(a4, b4, key + ".t4"), l.analytic);
    report((name + ".t4.speedup").c_str(), a1[key + ".t1_s"] / a4[key + ".t4_s"], "x");
    // What bounds the split: one worker's quarter of the product against the whole one.
    report((name + ".t1.product_time").c_str(), a1["blocks." + key + "_s"] * 1e3, "ms");
    report((name + ".quarter.product_time").c_str(), a1["quarter." + key + "_s"] * 1e3, "ms");
    report((name + ".quarter.product_bytes").c_str(), both(a1, b1, "quarter." + key) / 1e6, "MB");
    report((name + ".t1.product_bytes").c_str(), both(a1, b1, "blocks." + key) / 1e6, "MB");
  }
  ok = demo(27400);
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
