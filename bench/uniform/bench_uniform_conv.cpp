// Conv2DWrapper of the uniform interface, ALICE and BOB forked as two processes over loopback: a
// 224 x 224 x 3 image to 64 channels through a 3 x 3 filter with padding 1 (ImageNet size), an
// 80 x 3000 spectrogram to 32 channels (3 x 3, padding 1) and a 20 x 4681 x 8 image to 8 channels
// through a 7 x 1 filter, whose rows are the longest that 7 of fit half of the larger key set.
// Then strided ones beside the stride-1 layer with the same output, as each stride phase runs as
// a convolution of its own: ResNet's 3 x 3 and 1 x 1 at stride 2 and its 7 x 7 stem.
// Prints the bytes each party sends in the call and the time from a common start to the later
// party's return; the output is then opened to BOB and checked against the cleartext convolution.
// With arguments `H W CI CO F pad stride [threads]` it runs that shape instead; F is a side or
// FHxFW.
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
  int64_t out_h() const { return (H + 2 * pad - FH) / stride + 1; }
  int64_t out_w() const { return (W + 2 * pad - FW) / stride + 1; }
  std::string name() const {
    std::string n = "uniform.conv.h" + std::to_string(H);
    if (W != H) n += ".w" + std::to_string(W);
    n += ".ci" + std::to_string(CI) + ".co" + std::to_string(CO) + ".f" + std::to_string(FH);
    if (FW != FH) n += "x" + std::to_string(FW);
    if (pad != (FH - 1) / 2 || FW != FH) n += ".p" + std::to_string(pad);
    if (stride != 1) n += ".s" + std::to_string(stride);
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
  const auto img = values(static_cast<size_t>(s.H * s.W * s.CI), 40, 1);
  const auto flt = values(static_cast<size_t>(s.FH * s.FW * s.CI * s.CO), 4, 2);
  std::vector<uint64_t> in(img.size()), filters(flt.size(), 0), out(static_cast<size_t>(OH * OW * s.CO));
  std::mt19937_64 mask(3);
  for (size_t i = 0; i < img.size(); ++i) {
    const uint64_t a = mask() % prime_mod;
    in[i] = party == ALICE ? a : (getRingElt(img[i]) + prime_mod - a) % prime_mod;
  }
  if (party == ALICE)
    for (size_t i = 0; i < flt.size(); ++i) filters[i] = getRingElt(flt[i]);

  vesk_bench::sync_parties();
  const uint64_t b0 = vesk_bench::bytes_sent();
  const double t0 = now_s();
  Conv2DWrapper(1, s.H, s.W, s.CI, s.FH, s.FW, s.CO, s.pad, s.pad, s.pad, s.pad, s.stride, s.stride, in.data(),
                filters.data(), out.data());
  const double t = now_s() - t0;
  const uint64_t sent = vesk_bench::bytes_sent() - b0;
  dprintf(fd, "conv_s %.17g\nconv_bytes %llu\n", t, static_cast<unsigned long long>(sent));

  std::vector<long> got(out.size());
  funcReconstruct2PCCons(got.data(), out.data(), static_cast<int>(out.size()));
  int64_t bad = 0;
  if (party == BOB) {
    for (int64_t i = 0; i < OH; ++i)
      for (int64_t j = 0; j < OW; ++j)
        for (int64_t co = 0; co < s.CO; ++co) {
          int64_t acc = 0;
          for (int64_t u = 0; u < s.FH; ++u)
            for (int64_t v = 0; v < s.FW; ++v) {
              const int64_t y = i * s.stride + u - s.pad, x = j * s.stride + v - s.pad;
              if (y < 0 || y >= s.H || x < 0 || x >= s.W) continue;
              for (int64_t ci = 0; ci < s.CI; ++ci)
                acc += img[static_cast<size_t>((y * s.W + x) * s.CI + ci)] *
                       flt[static_cast<size_t>(((u * s.FW + v) * s.CI + ci) * s.CO + co)];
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
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Shape> shapes = {{224, 224, 3, 64, 3, 3, 1, 1, 4},  {80, 3000, 1, 32, 3, 3, 1, 1, 4},
                               {20, 4681, 8, 8, 7, 1, 0, 1, 4},    {56, 56, 64, 128, 3, 3, 1, 2, 4},
                               {28, 28, 64, 128, 3, 3, 1, 1, 4},   {56, 56, 256, 512, 1, 1, 0, 2, 4},
                               {28, 28, 256, 512, 1, 1, 0, 1, 4},  {224, 224, 3, 64, 7, 7, 3, 2, 4}};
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
    shapes = {s};
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [H W CI CO F|FHxFW pad stride [threads]]\n", argv[0]);
    return 2;
  }
  const std::string dir = vesk_bench::temp_dir("vesk-bench-conv");
  if (dir.empty()) return 1;
  bool ok = true;
  for (const Shape& s : shapes) ok = bench_shape(s, dir) && ok;
  if (ok) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
