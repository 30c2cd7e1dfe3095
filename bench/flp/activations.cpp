// The interface's Gelu and Adam update on 16384 elements, in single precision and bfloat16 (Adam
// also with its state in single precision beside bfloat16 weights), ALICE and BOB as forked
// processes over loopback, on one worker thread (.t1) and on four (.t4). Beside each .t1 figure
// the worker's FPOp and FPMath calls run one after another on thread 0's objects in the same run,
// whose time and bytes show what the split and the composition cost. A warm-up call first runs
// every thread's base OTs; each figure is one call after both parties synchronise; rates are
// ALICE's, bytes both parties'. Each party's library output goes to a log in a temporary
// directory, kept when a run fails.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "flp_bench.h"

using flp_bench::measure;

namespace {

constexpr int kElems = 1 << 14;
constexpr int kWarm = 1024;
constexpr double kTimeoutS = 1800;

// In the run's format, or with m_bits set in (m_bits, 8).
std::vector<FPArray> tensor(int n, double lo, double hi, uint64_t seed, int m_bits = 0) {
  std::mt19937_64 rng(seed);
  std::vector<FPArray> v;
  v.reserve(n);
  for (int k = 0; k < n; ++k) {
    const float x = static_cast<float>(lo + (hi - lo) * ((rng() >> 11) * 0x1p-53));
    v.push_back(m_bits > 0 ? __fp_op->input<float>(ALICE, 1, x, m_bits, 8, true) : __public_float_to_fp(x, ALICE));
  }
  return v;
}

// Gelu_thread's calls.
void gelu_steps(const FPArray& x) {
  FPOp* fp = fpopArr[0];
  FPMath* math = fpmathArr[0];
  const int n = x.size, mb = x.m_bits, eb = x.e_bits;
  const FPArray half = fp->input<float>(ALICE, n, 0.5f, mb, eb, true);
  const FPArray one = fp->input<float>(ALICE, n, 1.0f, mb, eb, true);
  const FPArray c1 = fp->input<float>(ALICE, n, 0.79788f, mb, eb, true);
  const FPArray c2 = fp->input<float>(ALICE, n, 0.044715f, mb, eb, true);
  const FPArray x2 = fp->mul(x, x, true);
  const FPArray x3 = fp->mul(x2, x, true);
  const FPArray t = fp->mul(x3, c2, true);
  const FPArray u = fp->add(x, t, false, true, true, -1);
  const FPArray w = fp->mul(u, c1, true);
  const FPArray th = mb == 23 ? math->tanh_fp32(w) : math->tanh_bf16(w);
  const FPArray v = fp->add(one, th, false, true, true, -1);
  const FPArray h = fp->mul(half, x, true);
  fp->mul(h, v, true);
}

// updateWeightsAdam_thread's calls in single precision (below it the worker widens first).
void adam_steps(const FPArray& W, const FPArray& G, const FPArray& M0, const FPArray& V0, const FPArray& T) {
  FPOp* fp = fpopArr[0];
  FPMath* math = fpmathArr[0];
  const int n = W.size, mb = W.m_bits, eb = W.e_bits;
  auto c = [&](float v) { return fp->input<float>(ALICE, n, v, mb, eb, true); };
  auto mul = [&](const FPArray& a, const FPArray& b) { return fp->mul(a, b, true); };
  auto add = [&](const FPArray& a, const FPArray& b) { return fp->add(a, b, false, true, true, -1); };
  auto sub = [&](const FPArray& a, const FPArray& b) { return fp->sub(a, b, false, true, true); };
  auto div = [&](const FPArray& a, const FPArray& b) { return fp->div(std::vector<FPArray>{a}, b, false, true)[0]; };
  const FPArray L = c(0.001f), B1 = c(0.9f), B2 = c(0.999f), E = c(1e-8f), one = c(1.0f);
  const FPArray a1 = sub(one, B1);
  const FPArray p1 = mul(G, a1);
  const FPArray q1 = mul(M0, B1);
  const FPArray M = add(q1, p1);
  const FPArray a2 = sub(one, B2);
  const FPArray g2 = mul(G, G);
  const FPArray p2 = mul(g2, a2);
  const FPArray q2 = mul(V0, B2);
  const FPArray V = add(q2, p2);
  const FPArray l1 = math->ln(B1);
  const FPArray tl1 = mul(T, l1);
  const FPArray P1 = math->exp(tl1);
  const FPArray l2 = math->ln(B2);
  const FPArray tl2 = mul(T, l2);
  const FPArray P2 = math->exp(tl2);
  const FPArray d1 = sub(one, P1);
  const FPArray Mc = div(M, d1);
  const FPArray d2 = sub(one, P2);
  const FPArray Vc = div(V, d2);
  const FPArray s = fp->sqrt(Vc);
  const FPArray d = add(s, E);
  const FPArray u = div(Mc, d);
  const FPArray step = mul(u, L);
  sub(W, step);
  add(T, one);
}

// One party after __init: a warm-up, the timed call ("whole"), then at one thread its steps
// (for Adam in single precision only). Adam's M, V and T in (state_bits, 8), or in W's format.
void party_figures(int fd, int nt, bool adam, int state_bits) {
  auto x = tensor(kElems, -4, 4, 1), out = make_vector_float(ALICE, kElems);
  auto W = tensor(kElems, -1, 1, 2), G = tensor(kElems, -0.1, 0.1, 3);
  auto M = tensor(kElems, -0.01, 0.01, 4, state_bits), V = tensor(kElems, 1e-4, 1e-3, 5, state_bits);
  auto T = tensor(kElems, 3, 3, 6, state_bits);
  if (adam) {
    updateWeightsAdam(kWarm, T, 0.001f, 0.9f, 0.999f, 1e-8f, W, G, M, V);
    measure(fd, "whole", [&] { updateWeightsAdam(kElems, T, 0.001f, 0.9f, 0.999f, 1e-8f, W, G, M, V); }, 1);
  } else {
    Gelu(kWarm, x, out);
    measure(fd, "whole", [&] { Gelu(kElems, x, out); }, 1);
  }
  if (nt != 1 || (adam && __m_bits < 23)) return;
  if (adam) {
    const FPArray w = concat(W), g = concat(G), m = concat(M), v = concat(V), t = concat(T);
    measure(fd, "steps", [&] { adam_steps(w, g, m, v, t); }, 1);
  } else {
    const FPArray fx = concat(x);
    measure(fd, "steps", [&] { gelu_steps(fx); }, 1);
  }
}

bool run(const std::string& fn, int nt, int m_bits, int state_bits, const std::string& dir) {
  const vesk_bench::PortLease ports;
  const bool adam = fn == "adam";
  const std::string state = state_bits > 0 ? ".state_m" + std::to_string(state_bits) + "e8" : "";
  const std::string name = "flp." + fn + ".m" + std::to_string(m_bits) + "e8" + state + ".t" + std::to_string(nt);
  // The logs of each run in a folder of their own, so that a failed run's stay beside later runs.
  const std::string logs = dir + "/" + name;
  std::filesystem::create_directory(logs);
  flp_bench::PairFigures f;
  if (!flp_bench::run("bench_flp_activations", ports.base(), logs,
                      {"nt=" + std::to_string(nt), "mbits=" + std::to_string(m_bits), "ebits=8"},
                      [&](int fd) { party_figures(fd, nt, adam, state_bits); }, f, kTimeoutS)) {
    std::fprintf(stderr, "bench_flp_activations: the %s run on %d threads failed\n", fn.c_str(), nt);
    return false;
  }
  flp_bench::report_rate(name, kElems, "elem/s", "bytes_per_elem", f, "whole");
  if (nt == 1 && (!adam || m_bits >= 23))
    flp_bench::report_rate(name + ".steps", kElems, "elem/s", "bytes_per_elem", f, "steps");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  struct Case {
    const char* fn;
    int m_bits, state_bits;  // Adam's M, V and T in (state_bits, 8); 0: in W's format
  } cases[] = {{"gelu", 23, 0}, {"gelu", 7, 0}, {"adam", 23, 0}, {"adam", 7, 0}, {"adam", 7, 23}};
  const std::string dir = vesk_bench::temp_dir("vesk-bench-flp-activations");
  if (dir.empty()) return 1;
  bool ok = true;
  for (const Case& c : cases) {
    if (std::string(c.fn).compare(0, only.size(), only) != 0) continue;
    for (int nt : {1, 4}) ok = run(c.fn, nt, c.m_bits, c.state_bits, dir) && ok;
  }
  if (ok) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
