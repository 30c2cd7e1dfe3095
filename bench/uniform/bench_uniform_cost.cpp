// What each layer of the uniform interface costs, both parties forked over loopback (bench_fork.h):
// - the start-up and the non-linear layers at num_threads 1 and 4: each party's bytes per element
//   on all its channels (what "Total data sent" counts) beside what the layer's counter counts
//   (each thread's first channel), and the time per element from a common start to the later
//   party's return; the line through two sizes (its fixed part and its bytes per element), and at
//   other sizes what a call sends above that line;
// - what a large ReLU leaves resident at num_threads 1 and 4, and at 4 one of 262144 elements
//   alone and after smaller ones, one process pair each: after each call and at the peak;
// - the HE layers at num_threads 4, one process pair and one call each: each party's resident set
//   before the call and its peak during it, what the HE memory pool holds before and after, its
//   bytes and the time;
// - with `resnet50` only, the ResNet-50 layer sequence at 224 x 224 in one process pair at
//   num_threads 4: each party's peak resident set, bytes and the time (minutes), and where ALICE's
//   peak came and what held it, and the same of BOB's; with `mobilenet` or `resnext` only, the
//   same of a MobileNet-like network at 64 x 64 or a ResNeXt-like one at 32 x 32.
// `bench_uniform_cost layers` or `he` runs one part; without arguments both run.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_fork.h"
#include "bench_interface.h"
#include "bench_util.h"
#include "bfv/util/mempool.h"
#include "uniform/uniform_api.h"

using vesk_bench::Child;
using vesk_bench::now_s;
using vesk_bench::report;
using vesk_bench::status_bytes;

namespace {

constexpr int kReps = 2;  // the second call is the one reported: the first also warms the OT buffers
constexpr int kScale = 12;
constexpr double kMB = 1e-6;
constexpr double kUs = 1e6;

// Shares of small random values (|v| < 2^30, within half the field at every bit length): ALICE
// keeps the mask, BOB the difference.
std::vector<uint64_t> random_shares(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> s(n);
  for (auto& w : s) {
    const int64_t v = static_cast<int64_t>(rng() % (1ULL << 31)) - (1LL << 30);
    const uint64_t a = rng() % prime_mod;
    w = party == ALICE ? a : (getRingElt(v) + prime_mod - a) % prime_mod;
  }
  return s;
}

void put(int fd, const std::string& key, double v) { dprintf(fd, "%s %.17g\n", key.c_str(), v); }

// Start-up figures of this party: time and bytes from start_party, then its peaks so far.
void put_startup_peaks(int fd) {
  put(fd, "startup.peak_rss", static_cast<double>(status_bytes("VmHWM")));
  put(fd, "startup.peak_vm", static_cast<double>(status_bytes("VmPeak")));
}

// Bytes the HE layers' memory pool holds: blocks in use and the released ones it keeps for reuse.
size_t held_by_pool() { return bfv::util::global_pool().alloc_byte_count(); }

// One layer, called `reps` times after a synchronisation each: the last call's bytes on all
// channels and in the layer's counters (their sum, and each as counted<i>), the fastest call's
// time, the resident set before the first call and the peak over the calls.
void measure(int fd, const std::string& key, const std::vector<const uint64_t*>& counters,
             const std::function<void()>& call, int reps = kReps) {
  auto snapshot = [&] {
    std::vector<uint64_t> v;
    for (const uint64_t* p : counters) v.push_back(*p);
    return v;
  };
  double best = 1e300;
  uint64_t bytes = 0;
  std::vector<uint64_t> count(counters.size());
  vesk_bench::reset_peak_rss();
  put(fd, key + ".base_rss", static_cast<double>(status_bytes("VmRSS")));
  for (int r = 0; r < reps; ++r) {
    vesk_bench::sync_parties();
    const uint64_t b0 = vesk_bench::bytes_sent();
    const std::vector<uint64_t> c0 = snapshot();
    const double t0 = now_s();
    call();
    best = std::min(best, now_s() - t0);
    bytes = vesk_bench::bytes_sent() - b0;
    const std::vector<uint64_t> c1 = snapshot();
    for (size_t i = 0; i < counters.size(); ++i) count[i] = c1[i] - c0[i];
  }
  put(fd, key + ".s", best);
  put(fd, key + ".bytes", static_cast<double>(bytes));
  uint64_t sum = 0;
  for (size_t i = 0; i < count.size(); ++i) {
    put(fd, key + ".counted" + std::to_string(i), static_cast<double>(count[i]));
    sum += count[i];
  }
  put(fd, key + ".counted", static_cast<double>(sum));
  put(fd, key + ".peak_rss", static_cast<double>(status_bytes("VmHWM")));
}

// The non-linear layers. Each runs at a main size (timed) and at a second size, for the line
// through both byte counts. The two sizes of the element-wise layers and the pools give every
// thread a whole number of OT chunks (16384) at nt 1 and 4; at other sizes (ResNet's, small
// ones) the last chunk of each OT batch adds what the figures "above_fit" show.
struct Pool {
  int img, C, k, stride, pad;
  constexpr int out() const { return (img + 2 * pad - k) / stride + 1; }
  constexpr int64_t outputs() const { return int64_t{out()} * out() * C; }
};
enum class Kind { Relu, ReluTrunc, ScaleDown, MaxPool, AvgPool, ArgMax };
struct Size {
  int64_t units;  // elements or outputs
  Pool pool;
};
constexpr Size elems(int64_t n) { return {n, {}}; }
constexpr Size pooled(Pool p) { return {p.outputs(), p}; }
struct Case {
  const char* key;   // in the names of the figures at the other sizes
  const char* name;  // in the names of the figures at the main size
  Kind kind;
  const char* per;
  Size main, fit;
  std::vector<Size> extra;
};

constexpr int kElems = 1 << 17;
constexpr int kResNetStem = 112 * 112 * 64;  // ResNet's first ReLU
constexpr int kResNetStage1 = 56 * 56 * 64;
constexpr int kLargest = kResNetStem;

const std::vector<Case>& layer_cases() {
  static const std::vector<Case> cases = {
      {"relu", "relu", Kind::Relu, "elem", elems(kElems), elems(kElems / 2),
       {elems(1000), elems(4096), elems(kResNetStage1), elems(kResNetStem)}},
      {"relu_trunc", "relu_trunc", Kind::ReluTrunc, "elem", elems(kElems), elems(kElems / 2),
       {elems(1000), elems(4096), elems(kResNetStage1), elems(kResNetStem)}},
      {"scaledown", "scaledown", Kind::ScaleDown, "elem", elems(kElems), elems(kElems / 2),
       {elems(1000), elems(4096), elems(kResNetStage1), elems(kResNetStem)}},
      // ResNet's window (3 x 3, stride 2, padding 1); its own 112 x 112 x 64 among the others.
      {"maxpool.k3s2", "maxpool.k3s2", Kind::MaxPool, "output", pooled({128, 32, 3, 2, 1}), pooled({128, 16, 3, 2, 1}),
       {pooled({16, 4, 3, 2, 1}), pooled({112, 64, 3, 2, 1})}},
      {"avgpool.k2s2", "avgpool.k2s2", Kind::AvgPool, "output", pooled({128, 32, 2, 2, 0}), pooled({128, 16, 2, 2, 0}),
       {pooled({64, 2, 2, 2, 0})}},
      // ResNet's global average over 7 x 7 x 2048 among the others.
      {"avgpool.k7s1", "avgpool.k7s1", Kind::AvgPool, "output", pooled({70, 32, 7, 1, 0}), pooled({70, 16, 7, 1, 0}),
       {pooled({7, 2048, 7, 1, 0})}},
      // ImageNet's classes; through 10 the line's fixed part is what a call pays whatever its size.
      {"argmax", "argmax.n1000", Kind::ArgMax, "elem", elems(1000), elems(10), {elems(10000)}},
  };
  return cases;
}

std::vector<const uint64_t*> counters_of(Kind k) {
  switch (k) {
    case Kind::Relu: return {&ReluCommSent};
    case Kind::ReluTrunc: return {&ReluCommSent, &TruncationCommSent};
    case Kind::ScaleDown: return {&TruncationCommSent};
    case Kind::MaxPool: return {&MaxpoolCommSent};
    case Kind::AvgPool: return {&AvgpoolCommSent};
    case Kind::ArgMax: return {&ArgMaxCommSent};
  }
  return {};
}

// A call of the case's layer at one size, its operands made here, outside the timed part.
std::function<void()> layer_call(Kind kind, const Size& s, const std::vector<uint64_t>& in) {
  const int n = static_cast<int>(s.units);
  auto out = std::make_shared<std::vector<uint64_t>>(static_cast<size_t>(n));
  const uint64_t* x = in.data();
  switch (kind) {
    case Kind::Relu:
    case Kind::ReluTrunc: {
      const bool trunc = kind == Kind::ReluTrunc;
      return [=] { Relu(n, const_cast<uint64_t*>(x), out->data(), kScale, trunc); };
    }
    case Kind::ScaleDown:
      return [=] {
        std::copy(x, x + n, out->begin());
        ScaleDown(n, out->data(), kScale);
      };
    case Kind::ArgMax:
      return [=] { ArgMax(1, n, const_cast<uint64_t*>(x), out->data()); };
    case Kind::MaxPool:
    case Kind::AvgPool: {
      const Pool p = s.pool;
      auto img = std::make_shared<std::vector<uint64_t>>(random_shares(static_cast<size_t>(p.img) * p.img * p.C, 2));
      const auto layer = kind == Kind::MaxPool ? &MaxPool : &AvgPool;
      return [=] {
        layer(1, p.out(), p.out(), p.C, p.k, p.k, p.pad, p.pad, p.pad, p.pad, p.stride, p.stride, 1, p.img, p.img,
              p.C, img->data(), out->data());
      };
    }
  }
  return [] {};
}

// One call's bytes on all channels, with no timing: bytes do not vary from run to run.
void measure_bytes(int fd, const std::string& key, const std::function<void()>& call) {
  vesk_bench::sync_parties();
  const uint64_t b0 = vesk_bench::bytes_sent();
  call();
  put(fd, key + ".bytes", static_cast<double>(vesk_bench::bytes_sent() - b0));
}

std::string size_key(const Size& s) { return "n" + std::to_string(s.units); }

int layers_party(int role, int base_port, int fd, int threads, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, StartComputation)) return 96;
  put_startup_peaks(fd);

  const auto in = random_shares(kLargest, 1);
  for (const Case& c : layer_cases()) {
    const std::string k = c.key;
    measure(fd, k, counters_of(c.kind), layer_call(c.kind, c.main, in));
    measure(fd, k + ".fit", counters_of(c.kind), layer_call(c.kind, c.fit, in), 1);
    for (const Size& s : c.extra) measure_bytes(fd, k + "." + size_key(s), layer_call(c.kind, s, in));
  }
  EndComputation();
  return 0;
}

// What a sequence of ReLUs with truncation leaves resident: this party's resident set and
// malloc's count of the blocks in use and of the freed ones it keeps, after the start-up and
// after each call, and the peak over the calls.
void put_memory(int fd, const std::string& key) {
  const struct mallinfo2 m = mallinfo2();
  put(fd, key + ".rss", static_cast<double>(status_bytes("VmRSS")));
  put(fd, key + ".in_use", static_cast<double>(m.uordblks + m.hblkhd));
  put(fd, key + ".free", static_cast<double>(m.fordblks));
}

struct ResidentStep {
  const char* name;
  int size;
};
struct ResidentRun {
  const char* name;  // in the figures' names
  std::vector<ResidentStep> steps;
};

// ResNet's stem, a small call and the stem again; a call of 262144 elements alone, and after
// the smaller calls of a network's first stage.
const std::vector<ResidentRun>& resident_runs() {
  static const std::vector<ResidentRun> runs = {
      {"n802816", {{"large", kResNetStem}, {"small", 1000}, {"large_again", kResNetStem}}},
      {"n262144", {{"n262144", 262144}}},
      {"seq65536_262144", {{"n65536", 65536}, {"n131072", 131072}, {"n131072_again", 131072}, {"n262144", 262144}}},
  };
  return runs;
}

int resident_party(const ResidentRun& run, int role, int base_port, int fd, int threads, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, StartComputation)) return 96;
  int largest = 0;
  for (const ResidentStep& s : run.steps) largest = std::max(largest, s.size);
  auto in = random_shares(static_cast<size_t>(largest), 1);
  std::vector<uint64_t> out(static_cast<size_t>(largest));
  vesk_bench::sync_parties();
  put_memory(fd, "start");
  vesk_bench::reset_peak_rss();
  for (const ResidentStep& s : run.steps) {
    Relu(s.size, in.data(), out.data(), kScale, true);
    put_memory(fd, s.name);
  }
  put(fd, "peak_rss", static_cast<double>(status_bytes("VmHWM")));
  EndComputation();
  return 0;
}

// "uniform.cost.<what>.l<bitlength>.t<threads>"
std::string layer_name(const std::string& what, int threads) {
  return "uniform.cost." + what + ".l" + std::to_string(bitlength) + ".t" + std::to_string(threads);
}

// Reports party figures `alice`, `bob` under name, per unit count.
void report_pair(const std::string& name, const std::string& what, double alice, double bob, double per,
                 const char* unit) {
  report((name + ".alice_" + what).c_str(), alice / per, unit);
  report((name + ".bob_" + what).c_str(), bob / per, unit);
}

bool bench_resident(const ResidentRun& run, int threads, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  if (!vesk_bench::run_pair("bench_uniform_cost", ports.base(), 600,
                            [&](int role, int p, int fd) { return resident_party(run, role, p, fd, threads, dir); },
                            c)) {
    std::fprintf(stderr, "bench_uniform_cost: the %d-thread resident run %s failed (logs in %s)\n", threads, run.name,
                 dir.c_str());
    return false;
  }
  auto a = vesk_bench::parse_figures(c[1].out), b = vesk_bench::parse_figures(c[2].out);
  const std::string n = layer_name(std::string("resident.relu_trunc.") + run.name, threads);
  auto added = [](std::map<std::string, double>& m, const std::string& key) { return m[key] - m["start.rss"]; };
  for (const ResidentStep& step : run.steps) {
    const std::string s = step.name;
    auto grown = [&](std::map<std::string, double>& m, const char* what) {
      return m[s + "." + what] - m[std::string("start.") + what];
    };
    report_pair(n, "after_" + s + ".rss_added", grown(a, "rss"), grown(b, "rss"), 1 / kMB, "MB");
    report_pair(n, "after_" + s + ".in_use_added", grown(a, "in_use"), grown(b, "in_use"), 1 / kMB, "MB");
    report_pair(n, "after_" + s + ".malloc_free_added", grown(a, "free"), grown(b, "free"), 1 / kMB, "MB");
  }
  // Per element of the largest call: what stays after the last call and the peak over the calls,
  // both above the resident set after the start-up.
  const std::string first = run.steps.front().name, last = run.steps.back().name;
  double largest = 0;
  for (const ResidentStep& s : run.steps) largest = std::max(largest, static_cast<double>(s.size));
  report_pair(n, "in_use_added_per_elem", a[first + ".in_use"] - a["start.in_use"],
              b[first + ".in_use"] - b["start.in_use"], run.steps.front().size, "B");
  report_pair(n, "rss_added_per_elem", added(a, last + ".rss"), added(b, last + ".rss"), largest, "B");
  report_pair(n, "peak_added_per_elem", added(a, "peak_rss"), added(b, "peak_rss"), largest, "B");
  return true;
}

bool bench_layers(int threads, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  if (!vesk_bench::run_pair("bench_uniform_cost", ports.base(), 1800,
                            [&](int role, int p, int fd) { return layers_party(role, p, fd, threads, dir); }, c)) {
    std::fprintf(stderr, "bench_uniform_cost: the %d-thread layer run failed (logs in %s)\n", threads, dir.c_str());
    return false;
  }
  auto a = vesk_bench::parse_figures(c[1].out), b = vesk_bench::parse_figures(c[2].out);
  const std::string start = layer_name("startup", threads);
  report((start + ".time").c_str(), std::max(a["startup_s"], b["startup_s"]), "s");
  report_pair(start, "sent", a["startup_bytes"], b["startup_bytes"], 1 / kMB, "MB");
  report_pair(start, "peak_rss", a["startup.peak_rss"], b["startup.peak_rss"], 1 / kMB, "MB");
  report_pair(start, "peak_vm", a["startup.peak_vm"], b["startup.peak_vm"], 1 / kMB, "MB");

  for (const Case& cs : layer_cases()) {
    const std::string k = cs.key, n = layer_name(cs.name, threads), per = cs.per;
    const double units = static_cast<double>(cs.main.units);
    report_pair(n, "bytes_per_" + per, a[k + ".bytes"], b[k + ".bytes"], units, "B");
    report_pair(n, "counted_per_" + per, a[k + ".counted"], b[k + ".counted"], units, "B");
    if (cs.kind == Kind::ReluTrunc) {
      report_pair(n, "relu_counted_per_" + per, a[k + ".counted0"], b[k + ".counted0"], units, "B");
      report_pair(n, "truncation_counted_per_" + per, a[k + ".counted1"], b[k + ".counted1"], units, "B");
    }
    if (cs.kind == Kind::MaxPool) {
      // Each output takes cells - 1 comparisons, and the bytes go with them.
      const double comparisons = units * (cs.main.pool.k * cs.main.pool.k - 1);
      report_pair(n, "bytes_per_comparison", a[k + ".bytes"], b[k + ".bytes"], comparisons, "B");
    }
    report((n + ".time_per_" + per).c_str(), std::max(a[k + ".s"], b[k + ".s"]) / units * kUs, "us");

    if (cs.kind == Kind::ArgMax) {
      // A small call, where the part that does not grow with the size shows.
      const std::string f = layer_name(k + "." + size_key(cs.fit), threads);
      report_pair(f, "bytes_per_call", a[k + ".fit.bytes"], b[k + ".fit.bytes"], 1, "B");
      report_pair(f, "counted_per_call", a[k + ".fit.counted"], b[k + ".fit.counted"], 1, "B");
      report((f + ".time_per_call").c_str(), std::max(a[k + ".fit.s"], b[k + ".fit.s"]) * kUs, "us");
    }
    // The line through the main size and the fit size: bytes = fixed + slope * units.
    const double du = static_cast<double>(cs.fit.units - cs.main.units);
    auto slope = [&](std::map<std::string, double>& m) { return (m[k + ".fit.bytes"] - m[k + ".bytes"]) / du; };
    auto fixed = [&](std::map<std::string, double>& m) { return m[k + ".bytes"] - slope(m) * units; };
    report_pair(n, "fit_bytes_per_" + per, slope(a), slope(b), 1, "B");
    report_pair(n, "fit_fixed_bytes", fixed(a), fixed(b), 1, "B");
    for (const Size& s : cs.extra) {
      const std::string sk = k + "." + size_key(s);
      auto above = [&](std::map<std::string, double>& m) {
        return m[sk + ".bytes"] - fixed(m) - slope(m) * static_cast<double>(s.units);
      };
      const std::string sn = layer_name(k + "." + size_key(s), threads);
      report_pair(sn, "sent", a[sk + ".bytes"], b[sk + ".bytes"], 1 / kMB, "MB");
      report_pair(sn, "above_fit_bytes", above(a), above(b), 1 / kMB, "MB");
    }
  }
  return true;
}

// One HE layer: a convolution (H W CI -> CO, F x F, padding F / 2, stride 1) or, with F = 0, the
// dense layer 1 x CI x CO.
struct HeShape {
  int H, W, CI, CO, F;
  std::string name() const {
    if (F == 0) return "uniform.cost.matmul.s2_" + std::to_string(CI) + ".s3_" + std::to_string(CO);
    return "uniform.cost.conv.h" + std::to_string(H) + (W != H ? ".w" + std::to_string(W) : "") + ".ci" +
           std::to_string(CI) + ".co" + std::to_string(CO) + ".f" + std::to_string(F);
  }
};

int he_party(const HeShape& s, int threads, int role, int base_port, int fd, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, StartComputation)) return 96;
  put_startup_peaks(fd);
  put(fd, "pool_before", static_cast<double>(held_by_pool()));
  std::mt19937_64 rng(3);
  std::vector<uint64_t> model;
  if (s.F == 0) {
    auto in = random_shares(static_cast<size_t>(s.CI), 4);
    model.assign(static_cast<size_t>(s.CI) * s.CO, 0);
    if (party == ALICE)
      for (auto& w : model) w = getRingElt(static_cast<long>(rng() % 17) - 8);
    std::vector<uint64_t> out(static_cast<size_t>(s.CO));
    measure(fd, "layer", {&MatMulCommSent}, [&] { MatMul2D(1, s.CI, s.CO, in.data(), model.data(), out.data(), false); }, 1);
  } else {
    auto in = random_shares(static_cast<size_t>(s.H) * s.W * s.CI, 4);
    model.assign(static_cast<size_t>(s.F) * s.F * s.CI * s.CO, 0);
    if (party == ALICE)
      for (auto& w : model) w = getRingElt(static_cast<long>(rng() % 17) - 8);
    std::vector<uint64_t> out(static_cast<size_t>(s.H) * s.W * s.CO);
    const int p = s.F / 2;
    measure(fd, "layer", {&ConvCommSent}, [&] {
      Conv2DWrapper(1, s.H, s.W, s.CI, s.F, s.F, s.CO, p, p, p, p, 1, 1, in.data(), model.data(), out.data());
    }, 1);
  }
  put(fd, "peak_vm", static_cast<double>(status_bytes("VmPeak")));
  put(fd, "pool_after", static_cast<double>(held_by_pool()));
  EndComputation();
  return 0;
}

bool bench_he(const HeShape& s, int threads, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const std::string n = s.name() + ".t" + std::to_string(threads);
  if (!vesk_bench::run_pair("bench_uniform_cost", ports.base(), 1800,
                            [&](int role, int p, int fd) { return he_party(s, threads, role, p, fd, dir); }, c)) {
    std::fprintf(stderr, "bench_uniform_cost: %s failed (logs in %s)\n", n.c_str(), dir.c_str());
    return false;
  }
  auto a = vesk_bench::parse_figures(c[1].out), b = vesk_bench::parse_figures(c[2].out);
  report_pair(n, "sent", a["layer.bytes"], b["layer.bytes"], 1 / kMB, "MB");
  report((n + ".time").c_str(), std::max(a["layer.s"], b["layer.s"]), "s");
  report_pair(n, "rss_before", a["layer.base_rss"], b["layer.base_rss"], 1 / kMB, "MB");
  report_pair(n, "peak_rss", a["layer.peak_rss"], b["layer.peak_rss"], 1 / kMB, "MB");
  report_pair(n, "peak_vm", a["peak_vm"], b["peak_vm"], 1 / kMB, "MB");
  report_pair(n, "pool_before", a["pool_before"], b["pool_before"], 1 / kMB, "MB");
  report_pair(n, "pool_after", a["pool_after"], b["pool_after"], 1 / kMB, "MB");
  return true;
}

// A network's layer sequence with random weights; the output is not checked. Every call's bytes
// on all channels go to its kind: the HE layers or the non-linear ones.
class Network {
 public:
  explicit Network(int fd) : fd_(fd) {}
  virtual ~Network() = default;

  void run() {
    memory_.push_back(Memory::now());
    layers();
    put(fd_, "he_bytes", static_cast<double>(he_bytes_));
    put(fd_, "nonlinear_bytes", static_cast<double>(nonlinear_bytes_));
    put(fd_, "he_s", he_s_);
    put(fd_, "nonlinear_s", nonlinear_s_);
    // The call in which the resident peak was reached (0: in the start-up), what was held after
    // it and before it. Within 0.1 %: the small calls at the end can raise it by a few MB.
    size_t at = 0;
    while (memory_[at].hwm < 0.999 * memory_.back().hwm) ++at;
    put(fd_, "peak_call", static_cast<double>(at));
    memory_[at].put(fd_, "peak");
    memory_[at > 0 ? at - 1 : 0].put(fd_, "before_peak");
    memory_[0].put(fd_, "start");
  }

 protected:
  struct Act {
    int H, W, C;
    std::vector<uint64_t> v;
  };

  virtual void layers() = 0;

  Act random_act(int H, int W, int C) { return {H, W, C, random_shares(static_cast<size_t>(H) * W * C, 5)}; }

  // F x F filters in `groups` groups (one group is Conv2DWrapper).
  Act conv(const Act& x, int CO, int F, int stride, int pad, int groups = 1) {
    const int OH = (x.H + 2 * pad - F) / stride + 1, OW = (x.W + 2 * pad - F) / stride + 1;
    std::vector<uint64_t> w(static_cast<size_t>(F) * F * (x.C / groups) * CO, 0);
    fill_model(w);
    Act y{OH, OW, CO, std::vector<uint64_t>(static_cast<size_t>(OH) * OW * CO)};
    auto& in = const_cast<std::vector<uint64_t>&>(x.v);
    if (groups == 1)
      he([&] { Conv2DWrapper(1, x.H, x.W, x.C, F, F, CO, pad, pad, pad, pad, stride, stride, in.data(), w.data(), y.v.data()); });
    else
      he([&] {
        Conv2DGroupWrapper(1, x.H, x.W, x.C, F, F, CO, pad, pad, pad, pad, stride, stride, groups, in.data(), w.data(),
                           y.v.data());
      });
    return y;
  }
  // The convolution and a ReLU with truncation of its output.
  Act conv_relu(const Act& x, int CO, int F, int stride, int pad, int groups = 1) {
    Act y = conv(x, CO, F, stride, pad, groups);
    relu(y, true);
    return y;
  }
  void relu(Act& x, bool truncate) {
    nonlinear([&] { Relu(static_cast<int>(x.v.size()), x.v.data(), x.v.data(), kScale, truncate); });
  }
  void scale_down(Act& x) { nonlinear([&] { ScaleDown(static_cast<int>(x.v.size()), x.v.data(), kScale); }); }
  Act maxpool(const Act& x) {
    const int O = (x.H + 2 - 3) / 2 + 1;
    Act y{O, O, x.C, std::vector<uint64_t>(static_cast<size_t>(O) * O * x.C)};
    auto& in = const_cast<std::vector<uint64_t>&>(x.v);
    nonlinear([&] { MaxPool(1, O, O, x.C, 3, 3, 1, 1, 1, 1, 2, 2, 1, x.H, x.W, x.C, in.data(), y.v.data()); });
    return y;
  }
  // The average over the whole image, a dense layer to 1000 classes and their argmax.
  void classify(const Act& x) {
    auto& in = const_cast<std::vector<uint64_t>&>(x.v);
    std::vector<uint64_t> pooled(static_cast<size_t>(x.C)), logits(1000), w(static_cast<size_t>(x.C) * 1000, 0), cls(1);
    nonlinear([&] { AvgPool(1, 1, 1, x.C, x.H, x.W, 0, 0, 0, 0, 1, 1, 1, x.H, x.W, x.C, in.data(), pooled.data()); });
    fill_model(w);
    he([&] { MatMul2D(1, x.C, 1000, pooled.data(), w.data(), logits.data(), false); });
    nonlinear([&] { ArgMax(1, 1000, logits.data(), cls.data()); });
  }

 private:
  // Taken after each call: the peak resident set so far, the resident set, what the HE layers'
  // pool holds and what malloc counts in use and freed but kept.
  struct Memory {
    double hwm, rss, pool, in_use, free;
    static Memory now() {
      const struct mallinfo2 m = mallinfo2();
      return {static_cast<double>(status_bytes("VmHWM")), static_cast<double>(status_bytes("VmRSS")),
              static_cast<double>(held_by_pool()), static_cast<double>(m.uordblks + m.hblkhd),
              static_cast<double>(m.fordblks)};
    }
    void put(int fd, const std::string& key) const {
      ::put(fd, key + ".rss", rss);
      ::put(fd, key + ".pool", pool);
      ::put(fd, key + ".in_use", in_use);
      ::put(fd, key + ".malloc_free", free);
    }
  };

  void fill_model(std::vector<uint64_t>& w) {
    if (party == ALICE)
      for (auto& x : w) x = getRingElt(static_cast<long>(rng_() % 17) - 8);
  }
  void account(uint64_t& bytes, double& s, const std::function<void()>& call) {
    const uint64_t b0 = vesk_bench::bytes_sent();
    const double t0 = now_s();
    call();
    s += now_s() - t0;
    bytes += vesk_bench::bytes_sent() - b0;
    memory_.push_back(Memory::now());
  }
  void he(const std::function<void()>& call) { account(he_bytes_, he_s_, call); }
  void nonlinear(const std::function<void()>& call) { account(nonlinear_bytes_, nonlinear_s_, call); }

  int fd_;
  std::vector<Memory> memory_;  // [0] before the first call
  std::mt19937_64 rng_{7};
  uint64_t he_bytes_ = 0, nonlinear_bytes_ = 0;
  double he_s_ = 0, nonlinear_s_ = 0;
};

// ResNet-50 (stride in the 3 x 3 convolution, batch normalisation folded into the filters) at
// 224 x 224.
class ResNet50 : public Network {
 public:
  using Network::Network;

 private:
  void layers() override {
    Act x = conv(random_act(224, 224, 3), 64, 7, 2, 3);
    relu(x, true);
    x = maxpool(x);
    const int widths[] = {64, 128, 256, 512}, blocks[] = {3, 4, 6, 3};
    for (int st = 0; st < 4; ++st)
      for (int b = 0; b < blocks[st]; ++b) x = bottleneck(x, widths[st], b == 0 && st > 0 ? 2 : 1, b == 0);
    classify(x);
  }
  Act bottleneck(const Act& x, int width, int stride, bool project) {
    Act a = conv_relu(x, width, 1, 1, 0);
    Act b = conv_relu(a, width, 3, stride, 1);
    Act c = conv(b, 4 * width, 1, 1, 0);
    scale_down(c);
    Act shortcut = project ? conv(x, 4 * width, 1, stride, 0) : x;
    if (project) scale_down(shortcut);
    for (size_t i = 0; i < c.v.size(); ++i) c.v[i] = SecretAdd(c.v[i], shortcut.v[i]);
    relu(c, false);
    return c;
  }
};

// A MobileNet-like network at 64 x 64: a 3 x 3 stem at stride 2 to 32 channels, then 13 blocks of
// a depthwise 3 x 3 convolution (one group per channel) and a pointwise 1 x 1 one, a ReLU with
// truncation after each, whose strides bring the image down to 2 x 2.
class MobileNet : public Network {
 public:
  using Network::Network;

 private:
  void layers() override {
    Act x = conv_relu(random_act(64, 64, 3), 32, 3, 2, 1);
    const int blocks[][2] = {{64, 1},  {128, 2}, {128, 1}, {256, 2}, {256, 1}, {512, 2}, {512, 1},
                             {512, 1}, {512, 1}, {512, 1}, {512, 1}, {1024, 2}, {1024, 1}};  // CO, stride
    for (const auto& b : blocks) {
      x = conv_relu(x, x.C, 3, b[1], 1, x.C);
      x = conv_relu(x, b[0], 1, 1, 0);
    }
    classify(x);
  }
};

// A ResNeXt-like network at 32 x 32: a 3 x 3 stem to 64 channels, then three stages of a 1 x 1
// convolution, a grouped 3 x 3 one and a 1 x 1 one, a ReLU with truncation after each, whose
// strides bring the image down to 4 x 4 x 1024. Its first ReLUs grow 65536 -> 131072 -> 131072 ->
// 262144 elements, the largest.
class ResNeXt : public Network {
 public:
  using Network::Network;

 private:
  void layers() override {
    Act x = conv_relu(random_act(32, 32, 3), 64, 3, 1, 1);
    // width, groups, stride of the first 1 x 1, stride of the 3 x 3, output channels
    const int stages[][5] = {{128, 32, 1, 1, 256}, {256, 8, 1, 2, 512}, {512, 32, 2, 2, 1024}};
    for (const auto& s : stages) {
      x = conv_relu(x, s[0], 1, s[2], 0);
      x = conv_relu(x, s[0], 3, s[3], 1, s[1]);
      x = conv_relu(x, s[4], 1, 1, 0);
    }
    classify(x);
  }
};

template <typename Net>
int network_party(int threads, int role, int base_port, int fd, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, StartComputation)) return 96;
  put_startup_peaks(fd);
  vesk_bench::sync_parties();
  const uint64_t b0 = vesk_bench::bytes_sent();
  const double t0 = now_s();
  Net(fd).run();
  put(fd, "net.s", now_s() - t0);
  put(fd, "net.bytes", static_cast<double>(vesk_bench::bytes_sent() - b0));
  put(fd, "peak_rss", static_cast<double>(status_bytes("VmHWM")));
  put(fd, "peak_vm", static_cast<double>(status_bytes("VmPeak")));
  EndComputation();
  return 0;
}

// `what` is the network and its input size, as in "resnet50.h224".
template <typename Net>
bool bench_network(const std::string& what, int threads, int timeout_s, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const std::string n = "uniform.cost." + what + ".t" + std::to_string(threads);
  if (!vesk_bench::run_pair("bench_uniform_cost", ports.base(), timeout_s,
                            [&](int role, int p, int fd) { return network_party<Net>(threads, role, p, fd, dir); }, c)) {
    std::fprintf(stderr, "bench_uniform_cost: %s failed (logs in %s)\n", n.c_str(), dir.c_str());
    return false;
  }
  auto a = vesk_bench::parse_figures(c[1].out), b = vesk_bench::parse_figures(c[2].out);
  report((n + ".time").c_str(), std::max(a["net.s"], b["net.s"]), "s");
  report_pair(n, "sent", a["net.bytes"], b["net.bytes"], 1 / kMB, "MB");
  report_pair(n, "he_sent", a["he_bytes"], b["he_bytes"], 1 / kMB, "MB");
  report_pair(n, "nonlinear_sent", a["nonlinear_bytes"], b["nonlinear_bytes"], 1 / kMB, "MB");
  report((n + ".he_time").c_str(), std::max(a["he_s"], b["he_s"]), "s");
  report((n + ".nonlinear_time").c_str(), std::max(a["nonlinear_s"], b["nonlinear_s"]), "s");
  report_pair(n, "peak_rss", a["peak_rss"], b["peak_rss"], 1 / kMB, "MB");
  report_pair(n, "peak_vm", a["peak_vm"], b["peak_vm"], 1 / kMB, "MB");
  // Each party's peak: the call (counted from 1; 0 for the start-up) that reached it and what was
  // held after it and before.
  auto peak_of = [&](const std::string& who, std::map<std::string, double>& m) {
    report((n + "." + who + "_peak_call").c_str(), m["peak_call"], "call");
    for (const char* when : {"start", "before_peak", "peak"})
      for (const char* what : {"rss", "pool", "in_use", "malloc_free"}) {
        const std::string k = std::string(when) + "." + what;
        report((n + "." + who + "_" + k).c_str(), m[k] * kMB, "MB");
      }
  };
  peak_of("alice", a);
  peak_of("bob", b);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  if (argc > 2 || (part != "" && part != "layers" && part != "he" && part != "resnet50" && part != "mobilenet" &&
                    part != "resnext")) {
    std::fprintf(stderr, "usage: %s [layers | he | resnet50 | mobilenet | resnext]\n", argv[0]);
    return 2;
  }
  const std::string dir = vesk_bench::temp_dir("vesk-bench-cost");
  if (dir.empty()) return 1;
  bool ok = true;
  if (part == "" || part == "layers") {
    for (int t : {1, 4}) ok = bench_layers(t, dir) && ok;
    for (int t : {1, 4}) ok = bench_resident(resident_runs()[0], t, dir) && ok;
    for (size_t r = 1; r < resident_runs().size(); ++r) ok = bench_resident(resident_runs()[r], 4, dir) && ok;
  }
  if (part == "" || part == "he") {
    // ResNet-50's 3 x 3 convolutions, then one factor changed at a time: CO, the image, CI.
    const HeShape shapes[] = {{56, 56, 64, 64, 3},    {28, 28, 128, 128, 3}, {14, 14, 256, 256, 3},
                              {7, 7, 512, 512, 3},    {7, 7, 512, 256, 3},   {14, 14, 512, 512, 3},
                              {7, 7, 256, 512, 3},    {56, 56, 64, 128, 3},  {0, 0, 2048, 1000, 0}};
    for (const HeShape& s : shapes) ok = bench_he(s, 4, dir) && ok;
    // Small images, 1 x 1: the partial sums are kept per channel block of a ciphertext half, so
    // ALICE's growth rises as P falls whatever CI and CO.
    const HeShape small[] = {{2, 2, 16, 16, 1},  {2, 2, 128, 128, 1}, {2, 2, 1024, 1024, 1}, {4, 4, 16, 16, 1},
                             {4, 4, 128, 128, 1}, {8, 8, 16, 16, 1},   {8, 8, 128, 128, 1}};
    for (const HeShape& s : small) ok = bench_he(s, 4, dir) && ok;
  }
  if (part == "resnet50") ok = bench_network<ResNet50>("resnet50.h224", 4, 4 * 3600, dir);
  if (part == "mobilenet") ok = bench_network<MobileNet>("mobilenet.h64", 4, 3600, dir);
  if (part == "resnext") ok = bench_network<ResNeXt>("resnext.h32", 4, 3600, dir);
  if (ok) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
