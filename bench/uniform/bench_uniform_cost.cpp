// What each layer of the uniform interface costs, both parties forked over loopback (bench_fork.h):
// - the start-up and the non-linear layers at num_threads 1 and 4: each party's bytes per element
//   on all its channels (what "Total data sent" counts) beside what the layer's counter counts
//   (each thread's first channel), and the time per element from a common start to the later
//   party's return;
// - the HE layers at num_threads 4, one process pair and one call each: each party's resident set
//   before the call and its peak during it, its bytes and the time;
// - with `resnet50` only, the ResNet-50 layer sequence at 224 x 224 in one process pair at
//   num_threads 4: each party's peak resident set, bytes and the time (minutes).
// `bench_uniform_cost layers` or `he` runs one part; without arguments both run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_fork.h"
#include "bench_interface.h"
#include "bench_util.h"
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

// One layer, called `reps` times after a synchronisation each: the last call's bytes on all
// channels and in the layer's counters, the fastest call's time, the resident set before the
// first call and the peak over the calls.
void measure(int fd, const std::string& key, const std::vector<const uint64_t*>& counters,
             const std::function<void()>& call, int reps = kReps) {
  auto counted = [&] {
    uint64_t c = 0;
    for (const uint64_t* p : counters) c += *p;
    return c;
  };
  double best = 1e300;
  uint64_t bytes = 0, count = 0;
  vesk_bench::reset_peak_rss();
  put(fd, key + ".base_rss", static_cast<double>(status_bytes("VmRSS")));
  for (int r = 0; r < reps; ++r) {
    vesk_bench::sync_parties();
    const uint64_t b0 = vesk_bench::bytes_sent(), c0 = counted();
    const double t0 = now_s();
    call();
    best = std::min(best, now_s() - t0);
    bytes = vesk_bench::bytes_sent() - b0;
    count = counted() - c0;
  }
  put(fd, key + ".s", best);
  put(fd, key + ".bytes", static_cast<double>(bytes));
  put(fd, key + ".counted", static_cast<double>(count));
  put(fd, key + ".peak_rss", static_cast<double>(status_bytes("VmHWM")));
}

// The non-linear layers, each on the shapes below.
constexpr int kElems = 1 << 17;
struct Pool {
  int img, C, k, stride, pad;
  int out() const { return (img + 2 * pad - k) / stride + 1; }
  int64_t outputs() const { return int64_t{out()} * out() * C; }
};
constexpr Pool kMaxPool{112, 16, 3, 2, 1};  // ResNet-50's window on 16 of its 64 channels
constexpr Pool kAvgPool{128, 32, 2, 2, 0};
constexpr int kArgMax = 1000;  // ImageNet's classes
constexpr int kArgMaxSmall = 10;  // where the fixed part of a call shows

int layers_party(int role, int base_port, int fd, int threads, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, StartComputation)) return 96;
  put_startup_peaks(fd);

  auto in = random_shares(kElems, 1);
  std::vector<uint64_t> out(kElems);
  measure(fd, "relu", {&ReluCommSent}, [&] { Relu(kElems, in.data(), out.data(), kScale, false); });
  measure(fd, "relu_trunc", {&ReluCommSent, &TruncationCommSent},
          [&] { Relu(kElems, in.data(), out.data(), kScale, true); });
  measure(fd, "scaledown", {&TruncationCommSent}, [&] {
    out = in;
    ScaleDown(kElems, out.data(), kScale);
  });

  auto pool_call = [&](const Pool& p, decltype(&MaxPool) layer) {
    const auto img = random_shares(static_cast<size_t>(p.img) * p.img * p.C, 2);
    std::vector<uint64_t> res(static_cast<size_t>(p.outputs()));
    return [=]() mutable {
      layer(1, p.out(), p.out(), p.C, p.k, p.k, p.pad, p.pad, p.pad, p.pad, p.stride, p.stride, 1, p.img, p.img, p.C,
            const_cast<uint64_t*>(img.data()), res.data());
    };
  };
  measure(fd, "maxpool", {&MaxpoolCommSent}, pool_call(kMaxPool, &MaxPool));
  measure(fd, "avgpool", {&AvgpoolCommSent}, pool_call(kAvgPool, &AvgPool));
  measure(fd, "argmax", {&ArgMaxCommSent}, [&] { ArgMax(1, kArgMax, in.data(), out.data()); });
  measure(fd, "argmax_small", {&ArgMaxCommSent}, [&] { ArgMax(1, kArgMaxSmall, in.data(), out.data()); });
  EndComputation();
  return 0;
}

// "uniform.cost.<what>.l<bitlength>.t<threads>"
std::string layer_name(const char* what, int threads) {
  return std::string("uniform.cost.") + what + ".l" + std::to_string(bitlength) + ".t" + std::to_string(threads);
}

// Reports party figures `alice`, `bob` under name, per unit count.
void report_pair(const std::string& name, const char* what, double alice, double bob, double per, const char* unit) {
  report((name + ".alice_" + what).c_str(), alice / per, unit);
  report((name + ".bob_" + what).c_str(), bob / per, unit);
}

bool bench_layers(int threads, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  if (!vesk_bench::run_pair("bench_uniform_cost", ports.base(), 600,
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

  struct Row {
    const char* key;
    const char* name;
    double elems;
    const char* per;
  };
  const Row rows[] = {
      {"relu", "relu", kElems, "elem"},
      {"relu_trunc", "relu_trunc", kElems, "elem"},
      {"scaledown", "scaledown", kElems, "elem"},
      {"maxpool", "maxpool.k3s2", static_cast<double>(kMaxPool.outputs()), "output"},
      {"avgpool", "avgpool.k2s2", static_cast<double>(kAvgPool.outputs()), "output"},
      {"argmax", "argmax.n1000", kArgMax, "elem"},
      {"argmax_small", "argmax.n10", 1, "call"},
  };
  for (const Row& r : rows) {
    const std::string k = r.key, n = layer_name(r.name, threads);
    const std::string bytes = std::string("bytes_per_") + r.per, counted = std::string("counted_per_") + r.per;
    report_pair(n, bytes.c_str(), a[k + ".bytes"], b[k + ".bytes"], r.elems, "B");
    report_pair(n, counted.c_str(), a[k + ".counted"], b[k + ".counted"], r.elems, "B");
    if (k == "maxpool") {
      const double cells = r.elems * kMaxPool.k * kMaxPool.k;
      report_pair(n, "bytes_per_cell", a[k + ".bytes"], b[k + ".bytes"], cells, "B");
    }
    report((n + ".time_per_" + r.per).c_str(), std::max(a[k + ".s"], b[k + ".s"]) / r.elems * kUs, "us");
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
  return true;
}

// ResNet-50 (stride in the 3 x 3 convolution, batch normalisation folded into the filters) at
// 224 x 224 with random weights; the output is not checked. Every call's bytes on all channels go
// to its kind: the HE layers or the non-linear ones.
class ResNet50 {
 public:
  explicit ResNet50(int fd) : fd_(fd) {}

  void run() {
    Act x = conv(random_act(224, 224, 3), 64, 7, 2, 3);
    relu(x, true);
    x = maxpool(x);
    const int widths[] = {64, 128, 256, 512}, blocks[] = {3, 4, 6, 3};
    for (int st = 0; st < 4; ++st)
      for (int b = 0; b < blocks[st]; ++b) x = bottleneck(x, widths[st], b == 0 && st > 0 ? 2 : 1, b == 0);
    std::vector<uint64_t> pooled(static_cast<size_t>(x.C)), logits(1000), w(static_cast<size_t>(x.C) * 1000, 0), cls(1);
    nonlinear([&] { AvgPool(1, 1, 1, x.C, x.H, x.W, 0, 0, 0, 0, 1, 1, 1, x.H, x.W, x.C, x.v.data(), pooled.data()); });
    fill_model(w);
    he([&] { MatMul2D(1, x.C, 1000, pooled.data(), w.data(), logits.data(), false); });
    nonlinear([&] { ArgMax(1, 1000, logits.data(), cls.data()); });
    put(fd_, "he_bytes", static_cast<double>(he_bytes_));
    put(fd_, "nonlinear_bytes", static_cast<double>(nonlinear_bytes_));
    put(fd_, "he_s", he_s_);
    put(fd_, "nonlinear_s", nonlinear_s_);
  }

 private:
  struct Act {
    int H, W, C;
    std::vector<uint64_t> v;
  };

  Act random_act(int H, int W, int C) { return {H, W, C, random_shares(static_cast<size_t>(H) * W * C, 5)}; }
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
  }
  void he(const std::function<void()>& call) { account(he_bytes_, he_s_, call); }
  void nonlinear(const std::function<void()>& call) { account(nonlinear_bytes_, nonlinear_s_, call); }

  Act conv(const Act& x, int CO, int F, int stride, int pad) {
    const int OH = (x.H + 2 * pad - F) / stride + 1, OW = (x.W + 2 * pad - F) / stride + 1;
    std::vector<uint64_t> w(static_cast<size_t>(F) * F * x.C * CO, 0);
    fill_model(w);
    Act y{OH, OW, CO, std::vector<uint64_t>(static_cast<size_t>(OH) * OW * CO)};
    auto& in = const_cast<std::vector<uint64_t>&>(x.v);
    he([&] { Conv2DWrapper(1, x.H, x.W, x.C, F, F, CO, pad, pad, pad, pad, stride, stride, in.data(), w.data(), y.v.data()); });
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
  Act bottleneck(const Act& x, int width, int stride, bool project) {
    Act a = conv(x, width, 1, 1, 0);
    relu(a, true);
    Act b = conv(a, width, 3, stride, 1);
    relu(b, true);
    Act c = conv(b, 4 * width, 1, 1, 0);
    scale_down(c);
    Act shortcut = project ? conv(x, 4 * width, 1, stride, 0) : x;
    if (project) scale_down(shortcut);
    for (size_t i = 0; i < c.v.size(); ++i) c.v[i] = SecretAdd(c.v[i], shortcut.v[i]);
    relu(c, false);
    return c;
  }

  int fd_;
  std::mt19937_64 rng_{7};
  uint64_t he_bytes_ = 0, nonlinear_bytes_ = 0;
  double he_s_ = 0, nonlinear_s_ = 0;
};

int resnet_party(int threads, int role, int base_port, int fd, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, threads, dir, fd, StartComputation)) return 96;
  put_startup_peaks(fd);
  vesk_bench::sync_parties();
  const uint64_t b0 = vesk_bench::bytes_sent();
  const double t0 = now_s();
  ResNet50(fd).run();
  put(fd, "net.s", now_s() - t0);
  put(fd, "net.bytes", static_cast<double>(vesk_bench::bytes_sent() - b0));
  put(fd, "peak_rss", static_cast<double>(status_bytes("VmHWM")));
  put(fd, "peak_vm", static_cast<double>(status_bytes("VmPeak")));
  EndComputation();
  return 0;
}

bool bench_resnet50(int threads, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const std::string n = "uniform.cost.resnet50.h224.t" + std::to_string(threads);
  if (!vesk_bench::run_pair("bench_uniform_cost", ports.base(), 4 * 3600,
                            [&](int role, int p, int fd) { return resnet_party(threads, role, p, fd, dir); }, c)) {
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
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  if (argc > 2 || (part != "" && part != "layers" && part != "he" && part != "resnet50")) {
    std::fprintf(stderr, "usage: %s [layers | he | resnet50]\n", argv[0]);
    return 2;
  }
  const std::string dir = vesk_bench::temp_dir("vesk-bench-cost");
  if (dir.empty()) return 1;
  bool ok = true;
  if (part == "" || part == "layers")
    for (int t : {1, 4}) ok = bench_layers(t, dir) && ok;
  if (part == "" || part == "he") {
    // ResNet-50's 3 x 3 convolutions, then one factor changed at a time: CO, the image, CI.
    const HeShape shapes[] = {{56, 56, 64, 64, 3},    {28, 28, 128, 128, 3}, {14, 14, 256, 256, 3},
                              {7, 7, 512, 512, 3},    {7, 7, 512, 256, 3},   {14, 14, 512, 512, 3},
                              {7, 7, 256, 512, 3},    {56, 56, 64, 128, 3},  {0, 0, 2048, 1000, 0}};
    for (const HeShape& s : shapes) ok = bench_he(s, 4, dir) && ok;
  }
  if (part == "resnet50") ok = bench_resnet50(4, dir);
  if (ok) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
