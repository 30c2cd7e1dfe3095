// Conv2DWrapper of the uniform interface, ALICE and BOB forked as two processes over loopback: a
// 224 x 224 x 3 image to 64 channels through a 3 x 3 filter with padding 1 (ImageNet size), an
// 80 x 3000 spectrogram to 32 channels (3 x 3, padding 1) and a 20 x 4681 x 8 image to 8 channels
// through a 7 x 1 filter, whose rows are the longest that 7 of fit half of the larger key set.
// Then strided ones beside the stride-1 layer with the same output, as each stride phase runs as
// a convolution of its own: ResNet's 3 x 3 and 1 x 1 at stride 2 and its 7 x 7 stem. Then
// MobileNet's 3 x 3 depthwise layers on 16 x 16 x 128 and 32 x 32 x 64, each once through
// Conv2DGroupWrapper (one convolution per channel) and once through Conv2DWrapper with the same
// weights on the diagonal and zeros elsewhere (uniform.conv.depthwise_dense.*).
// Prints the bytes each party sends in the call, the time from a common start to the later
// party's return, each party's resident set before the call and its peak during it, and what
// the HE memory pool took from the system in the call (it keeps its blocks for reuse); the
// output is then opened to BOB and checked against the cleartext grouped convolution, so the two
// forms of a depthwise layer are checked against the same values.
// With arguments `H W CI CO F pad stride [threads [G]]` it runs that shape instead; F is a side or
// FHxFW; with G > 1 it runs the grouped layer and its dense form.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

namespace {

constexpr double kTimeoutS = 900;
constexpr double kMB = 1e-6;

struct Shape {
  int64_t H, W, CI, CO, FH, FW, pad, stride;
  int threads;
  int64_t G = 1;       // groups, as Conv2DGroupWrapper takes them
  bool dense = false;  // the grouped filter spread over a CI x CO one, run by Conv2DWrapper
  int64_t out_h() const { return (H + 2 * pad - FH) / stride + 1; }
  int64_t out_w() const { return (W + 2 * pad - FW) / stride + 1; }
  std::string name() const {
    std::string n = "uniform.conv.";
    const bool depthwise = G > 1 && G == CI && G == CO;
    if (depthwise) n += dense ? "depthwise_dense." : "depthwise.";
    n += "h" + std::to_string(H);
    if (W != H) n += ".w" + std::to_string(W);
    if (depthwise)
      n += ".c" + std::to_string(CI) + ".f" + std::to_string(FH);
    else
      n += ".ci" + std::to_string(CI) + ".co" + std::to_string(CO) + ".f" + std::to_string(FH);
    if (FW != FH) n += "x" + std::to_string(FW);
    if (pad != (FH - 1) / 2 || FW != FH) n += ".p" + std::to_string(pad);
    if (stride != 1) n += ".s" + std::to_string(stride);
    if (G > 1 && !depthwise) n += ".g" + std::to_string(G) + (dense ? ".dense" : "");
    return n + ".t" + std::to_string(threads);
  }
};

// Small signed values, the same at both parties.
std::vector<int64_t> values(size_t n, int64_t bound, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> v(n);
  for (auto& x : v) x = static_cast<int64_t>(rng() % static_cast<uint64_t>(2 * bound + 1)) - bound;
  return v;
}

int conv_party(const Shape& s, int role, int base_port, int fd, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  if (!vesk_bench::start_party(role, base_port, s.threads, dir, fd, StartComputation)) return 96;

  const int64_t OH = s.out_h(), OW = s.out_w();
  const int64_t gi = s.CI / s.G, go = s.CO / s.G;
  const auto img = values(static_cast<size_t>(s.H * s.W * s.CI), 40, 1);
  // FH x FW x CI/G x CO, the layout Conv2DGroupWrapper takes; the same in both forms.
  const auto flt = values(static_cast<size_t>(s.FH * s.FW * gi * s.CO), 4, 2);
  const size_t model_size = static_cast<size_t>(s.FH * s.FW * (s.dense ? s.CI : gi) * s.CO);
  std::vector<uint64_t> in(img.size()), filters(model_size, 0), out(static_cast<size_t>(OH * OW * s.CO));
  std::mt19937_64 mask(3);
  for (size_t i = 0; i < img.size(); ++i) {
    const uint64_t a = mask() % prime_mod;
    in[i] = party == ALICE ? a : (getRingElt(img[i]) + prime_mod - a) % prime_mod;
  }
  if (party == ALICE) {
    if (!s.dense) {
      for (size_t i = 0; i < flt.size(); ++i) filters[i] = getRingElt(flt[i]);
    } else {
      for (int64_t t = 0; t < s.FH * s.FW; ++t)
        for (int64_t ci = 0; ci < s.CI; ++ci)
          for (int64_t co = 0; co < s.CO; ++co)
            if (ci / gi == co / go)
              filters[static_cast<size_t>((t * s.CI + ci) * s.CO + co)] =
                  getRingElt(flt[static_cast<size_t>((t * gi + ci % gi) * s.CO + co)]);
    }
  }

  const uint64_t rss0 = vesk_bench::status_bytes("VmRSS");
  const size_t pool0 = bfv::util::global_pool().alloc_byte_count();
  vesk_bench::reset_peak_rss();
  vesk_bench::sync_parties();
  const uint64_t b0 = vesk_bench::bytes_sent();
  const double t0 = now_s();
  if (s.G > 1 && !s.dense)
    Conv2DGroupWrapper(1, s.H, s.W, s.CI, s.FH, s.FW, s.CO, s.pad, s.pad, s.pad, s.pad, s.stride, s.stride, s.G,
                       in.data(), filters.data(), out.data());
  else
    Conv2DWrapper(1, s.H, s.W, s.CI, s.FH, s.FW, s.CO, s.pad, s.pad, s.pad, s.pad, s.stride, s.stride, in.data(),
                  filters.data(), out.data());
  const double t = now_s() - t0;
  const uint64_t sent = vesk_bench::bytes_sent() - b0;
  dprintf(fd, "conv_s %.17g\nconv_bytes %llu\nrss_before %llu\npeak_rss %llu\npool_added %llu\n", t,
          static_cast<unsigned long long>(sent), static_cast<unsigned long long>(rss0),
          static_cast<unsigned long long>(vesk_bench::status_bytes("VmHWM")),
          static_cast<unsigned long long>(bfv::util::global_pool().alloc_byte_count() - pool0));

  std::vector<long> got(out.size());
  funcReconstruct2PCCons(got.data(), out.data(), static_cast<int>(out.size()));
  int64_t bad = 0;
  if (party == BOB) {
    for (int64_t i = 0; i < OH; ++i)
      for (int64_t j = 0; j < OW; ++j)
        for (int64_t co = 0; co < s.CO; ++co) {
          int64_t acc = 0;
          const int64_t ci0 = co / go * gi;
          for (int64_t u = 0; u < s.FH; ++u)
            for (int64_t v = 0; v < s.FW; ++v) {
              const int64_t y = i * s.stride + u - s.pad, x = j * s.stride + v - s.pad;
              if (y < 0 || y >= s.H || x < 0 || x >= s.W) continue;
              for (int64_t c = 0; c < gi; ++c)
                acc += img[static_cast<size_t>((y * s.W + x) * s.CI + ci0 + c)] *
                       flt[static_cast<size_t>(((u * s.FW + v) * gi + c) * s.CO + co)];
            }
          if (got[static_cast<size_t>((i * OW + j) * s.CO + co)] != acc) ++bad;
        }
  }
  EndComputation();
  dprintf(fd, "bad %lld\n", static_cast<long long>(bad));
  return bad == 0 ? 0 : 1;
}

bool bench_shape(const Shape& s, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const bool ok = vesk_bench::run_pair("bench_uniform_conv", ports.base(), kTimeoutS,
                                       [&](int role, int p, int fd) { return conv_party(s, role, p, fd, dir); }, c);
  if (!ok) {
    auto how = [](int st) {
      return WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st)) : "status " + std::to_string(WEXITSTATUS(st));
    };
    std::fprintf(stderr, "bench_uniform_conv: %s failed: ALICE %s, BOB %s (logs in %s)\n", s.name().c_str(),
                 how(c[1].status).c_str(), how(c[2].status).c_str(), dir.c_str());
    return false;
  }
  auto a = vesk_bench::parse_figures(c[1].out), b = vesk_bench::parse_figures(c[2].out);
  const std::string n = s.name();
  report((n + ".alice_sent").c_str(), a["conv_bytes"] * kMB, "MB");
  report((n + ".bob_sent").c_str(), b["conv_bytes"] * kMB, "MB");
  report((n + ".time").c_str(), std::max(a["conv_s"], b["conv_s"]), "s");
  report((n + ".alice_rss_before").c_str(), a["rss_before"] * kMB, "MB");
  report((n + ".alice_peak_rss").c_str(), a["peak_rss"] * kMB, "MB");
  report((n + ".alice_pool_added").c_str(), a["pool_added"] * kMB, "MB");
  report((n + ".bob_rss_before").c_str(), b["rss_before"] * kMB, "MB");
  report((n + ".bob_peak_rss").c_str(), b["peak_rss"] * kMB, "MB");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Shape> shapes = {{224, 224, 3, 64, 3, 3, 1, 1, 4},  {80, 3000, 1, 32, 3, 3, 1, 1, 4},
                               {20, 4681, 8, 8, 7, 1, 0, 1, 4},    {56, 56, 64, 128, 3, 3, 1, 2, 4},
                               {28, 28, 64, 128, 3, 3, 1, 1, 4},   {56, 56, 256, 512, 1, 1, 0, 2, 4},
                               {28, 28, 256, 512, 1, 1, 0, 1, 4},  {224, 224, 3, 64, 7, 7, 3, 2, 4}};
  for (const int64_t hc : {16, 32}) {
    const int64_t c = hc == 16 ? 128 : 64;
    for (const bool dense : {false, true}) shapes.push_back({hc, hc, c, c, 3, 3, 1, 1, 4, c, dense});
  }
  if (argc >= 8) {
    Shape s{0, 0, 0, 0, 0, 0, 0, 0, 4};
    int64_t* fields[] = {&s.H, &s.W, &s.CI, &s.CO, nullptr, &s.pad, &s.stride};
    for (int i = 0; i < 7; ++i)
      if (fields[i] != nullptr) *fields[i] = std::atoll(argv[i + 1]);
    const std::string f = argv[5];
    const size_t x = f.find('x');
    s.FH = std::atoll(f.c_str());
    s.FW = x == std::string::npos ? s.FH : std::atoll(f.c_str() + x + 1);
    if (argc >= 9) s.threads = std::atoi(argv[8]);
    if (argc >= 10) s.G = std::atoll(argv[9]);
    if (s.G < 1 || s.CI % s.G != 0 || s.CO % s.G != 0) {
      std::fprintf(stderr, "%s: G must be positive and divide CI and CO\n", argv[0]);
      return 2;
    }
    shapes = {s};
    if (s.G > 1) {
      s.dense = true;
      shapes.push_back(s);
    }
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [H W CI CO F|FHxFW pad stride [threads [G]]]\n", argv[0]);
    return 2;
  }
  const std::string dir = vesk_bench::temp_dir("vesk-bench-conv");
  if (dir.empty()) return 1;
  bool ok = true;
  for (const Shape& s : shapes) ok = bench_shape(s, dir) && ok;
  if (ok) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
