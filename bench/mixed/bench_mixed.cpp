// The mixed-width interface over loopback: start-up, MatAdd, MulCir on one and four threads,
// MaxPool2D and ArgMax. Each run forks ALICE and BOB (bench_fork.h); the library's progress lines go
// to a log per party. Rates are ALICE's best of a few calls after a warm-up that runs the base OTs;
// bytes are both parties' sends on all channels of all threads, beside the figure the building
// blocks' message sequences imply, and the blocks run on their own give the rate the layer should
// approach.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_fork.h"
#include "bench_interface.h"
#include "bench_util.h"
#include "block_costs.h"
#include "mixed/mixed_api.h"
#include "mixed_bench.h"

using vesk_bench::now_s;
using vesk_bench::report;

namespace {

constexpr int kReps = 3;
constexpr double kTimeoutS = 200;
constexpr int kElems = 1 << 16;
constexpr int kPoolRows = 1 << 13, kPoolCols = 16;
constexpr int kArgmaxElems = 1000, kArgmaxReps = 20;

// MatAdd at 16 bits in a 32-bit sum, every shift non-zero; MulCir 16 x 16 bits shifted by 12.
constexpr int kAddShiftA = 2, kAddShiftB = 1, kAddShiftC = 1, kAddShiftD = 3;
constexpr int kMulShift = 12;


using mixed_bench::put;
using mixed_bench::shares;
using mixed_bench::Timing;

Timing measure(const std::function<void()>& call) { return mixed_bench::measure(kReps, call); }

// The element-wise layers and their building blocks at one thread count; pooling on one thread.
void layers(int fd) {
  const int n = kElems;
  std::vector<uint64_t> c(n), t(n), u(n);
  const auto a = shares(n, 16, 14, 1), b = shares(n, 16, 14, 2);
  std::vector<uint64_t> xa = a, xb = b;
  auto matadd = [&] {
    xa = a, xb = b;
    MatAdd(xa.data(), xb.data(), c.data(), 1, n, 16, 16, 16, 32, kAddShiftA, kAddShiftB, kAddShiftC, kAddShiftD,
           false);
  };
  auto mulcir = [&] { MulCir(1, n, 1 << 6, 1 << 6, 1, 16, 16, 32, 16, xa.data(), xb.data(), c.data()); };
  const std::string tag = "t" + std::to_string(num_threads);
  mulcir();  // warm-up: the base OTs of every thread
  put(fd, "mulcir." + tag, measure(mulcir));
  // MulCir's blocks on every thread's objects, without the layer around them.
  put(fd, "blocks.mulcir." + tag, measure([&] {
        std::vector<std::thread> workers;
        const std::vector<int> chunks = divide_instances(num_threads, n, 128);
        for (int w = 0, first = 0; w < static_cast<int>(chunks.size()); first += chunks[w++])
          workers.emplace_back([&, w, first, count = chunks[w]] {
            std::vector<uint64_t> x(a.begin() + first, a.begin() + first + count),
                y(b.begin() + first, b.begin() + first + count), p(count);
            multArr[w]->hadamard_product(count, x.data(), y.data(), p.data(), 16, 16, 32, true, true, MultMode::None,
                                         nullptr, nullptr);
            truncationArr[w]->div_pow2(count, p.data(), c.data() + first, kMulShift, 32, true);
          });
        for (auto& th : workers) th.join();
      }));
  if (num_threads != 1) return;

  matadd();
  put(fd, "matadd", measure(matadd));
  // The blocks the two layers are made of, on thread 0's objects.
  put(fd, "block.s_extend", measure([&] { xt->s_extend(n, a.data(), t.data(), 16, 32); }));
  for (int s : {kAddShiftA + kAddShiftC, kAddShiftB + kAddShiftC, kAddShiftD, kMulShift})
    put(fd, "block.div_pow2.s" + std::to_string(s), measure([&] {
          std::copy(t.begin(), t.end(), u.begin());
          truncation->div_pow2(n, u.data(), c.data(), s, 32, true);
        }));

  const auto pool = shares(kPoolRows * kPoolCols, 16, 14, 3);
  std::vector<uint64_t> in(pool.size()), maxima(kPoolRows);
  auto maxpool2d = [&] {
    std::copy(pool.begin(), pool.end(), in.begin());
    MaxPool2D(in.data(), kPoolRows, kPoolCols, 16, 16, maxima.data());
  };
  maxpool2d();
  put(fd, "maxpool", measure(maxpool2d));
  const auto scores = shares(kArgmaxElems, 16, 14, 4);
  std::vector<uint64_t> sc(scores.size());
  uint64_t index = 0;
  auto argmax_n = [&] {
    for (int r = 0; r < kArgmaxReps; ++r) {
      std::copy(scores.begin(), scores.end(), sc.begin());
      ArgMax(sc.data(), 1, kArgmaxElems, 16, 16, &index);
    }
  };
  argmax_n();
  put(fd, "argmax", measure(argmax_n));
}

int mixed_party(int role, int base_port, int fd, int threads, const std::string& dir) {
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, initialize)) return 96;
  layers(fd);
  finalize();
  return 0;
}

// Bytes both parties send per element, from the building blocks' message sequences.
namespace analytic {
using namespace block_costs;

double matadd() {
  return 2 * z_extend(16, 32, false) + div_pow2_signed(32, kAddShiftA + kAddShiftC) +
         div_pow2_signed(32, kAddShiftB + kAddShiftC) + div_pow2_signed(32, kAddShiftD);
}


double mulcir() { return hadamard(16, 16, 32, false, false) + div_pow2_signed(32, kMulShift); }

// One ring ReLU per column after the first: the sign from l - 1 bits, then a chosen-message OT in
// each direction.
double maxpool() { return (kPoolCols - 1) * (cmp(15) + 2 * iknp_got(16)); }

// An OT batch of n OTs sends one matrix row per OT for n rounded up to whole extension chunks
// (256 OTs, or 16384 for large batches): small batches pay for the padding.
double padded(int64_t n) {
  const int64_t chunk = std::min<int64_t>(256 * ((n + 255) / 256), 16384);
  return static_cast<double>(chunk * ((n + chunk - 1) / chunk));
}

// Every tournament level of ArgMaxProtocol on q pairs: the sign of the l - 1 low bits (a batch of
// 1-out-of-16 leaf OTs, one of triple OTs, the openings), then a 64-bit OT each way. The small
// levels' batches are padded.
double argmax() {
  const Digits d(15);
  const int triples = d.depth + 2 * (d.count - 1 - d.depth);
  int size = kArgmaxElems + (kArgmaxElems % 2), small = 0;
  double bytes = 0;
  while (true) {
    const int q = ((size + 1) / 2 + 7) / 8 * 8;
    if (q == 8 && ++small > 4) break;
    bytes += 32 * padded(int64_t{d.count} * q) + d.count * q * 16 * 2 / 8.0;  // leaves
    bytes += 32 * padded(int64_t{triples} * q / 2) + triples * q / 2 * 16 * 2 / 8.0 + triples * q * kOpening;
    bytes += 2 * (16 * padded(q) + q * 2 * 64 / 8.0);  // the selections
    size = q;
  }
  return bytes / kArgmaxElems;
}
}  // namespace analytic

void report_layer(const std::string& name, double elems, double seconds, double bytes, double analytic_bytes) {
  report((name + ".rate").c_str(), elems / seconds, "elem/s");
  report((name + ".bytes_per_elem").c_str(), bytes / elems, "B");
  report((name + ".bytes_per_elem.analytic").c_str(), analytic_bytes, "B");
}

bool run(int threads, int base_port, const std::string& dir, std::map<std::string, double>& a,
         std::map<std::string, double>& b) {
  vesk_bench::Child c[3];
  const bool ok = vesk_bench::run_pair(
      "bench_mixed", base_port, kTimeoutS,
      [&](int role, int p, int fd) { return mixed_party(role, p, fd, threads, dir); }, c);
  if (!ok) {
    std::fprintf(stderr, "bench_mixed: the %d-thread run failed (logs in %s)\n", threads, dir.c_str());
    return false;
  }
  a = vesk_bench::parse_figures(c[1].out);
  b = vesk_bench::parse_figures(c[2].out);
  const std::string st = "mixed.startup.t" + std::to_string(threads);
  report((st + ".time").c_str(), a["startup_s"], "s");
  report((st + ".bytes").c_str(), a["startup_bytes"] + b["startup_bytes"], "B");
  return true;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vesk-bench-mixed-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  std::map<std::string, double> a1, b1, a4, b4;
  const vesk_bench::PortLease ports1, ports4;
  bool ok = run(1, ports1.base(), dir, a1, b1);
  ok = run(4, ports4.base(), dir, a4, b4) && ok;
  if (!ok) return 1;

  auto both = [](std::map<std::string, double>& a, std::map<std::string, double>& b, const std::string& k) {
    return a[k + "_bytes"] + b[k + "_bytes"];
  };
  const double n = kElems;
  report_layer("mixed.matadd.b16_t32", n, a1["matadd_s"], both(a1, b1, "matadd"), analytic::matadd());
  const double matadd_blocks = 2 * a1["block.s_extend_s"] + a1["block.div_pow2.s3_s"] + a1["block.div_pow2.s2_s"] +
                               a1["block.div_pow2.s3_s"];
  report("mixed.matadd.b16_t32.rate.blocks", n / matadd_blocks, "elem/s");
  report_layer("mixed.mulcir.b16.t1", n, a1["mulcir.t1_s"], both(a1, b1, "mulcir.t1"), analytic::mulcir());
  report("mixed.mulcir.b16.t1.rate.blocks", n / a1["blocks.mulcir.t1_s"], "elem/s");
  report_layer("mixed.mulcir.b16.t4", n, a4["mulcir.t4_s"], both(a4, b4, "mulcir.t4"), analytic::mulcir());
  report("mixed.mulcir.b16.t4.rate.blocks", n / a4["blocks.mulcir.t4_s"], "elem/s");
  report("mixed.mulcir.b16.t4.speedup", a1["mulcir.t1_s"] / a4["mulcir.t4_s"], "x");
  report_layer("mixed.maxpool.b16.w16", kPoolRows, a1["maxpool_s"], both(a1, b1, "maxpool"), analytic::maxpool());
  report_layer("mixed.argmax.b16.n1000", double{kArgmaxElems} * kArgmaxReps, a1["argmax_s"], both(a1, b1, "argmax"),
               analytic::argmax());
  std::filesystem::remove_all(dir);
  return 0;
}
