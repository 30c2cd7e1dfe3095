// The interface's Gelu and Adam update on 16384 elements, ALICE and BOB as forked processes over
// loopback, on one worker thread (.t1) and on four (.t4). Beside each .t1 figure the worker's
// FPOp and FPMath calls run one by one on thread 0's objects in the same run, whose summed time
// and bytes show what the split and the composition cost. A warm-up call first runs every
// thread's base OTs; rates are ALICE's, bytes both parties'.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "flp_bench.h"

using flp_bench::bytes_sent;
using vesk_bench::now_s;

namespace {

constexpr int kElems = 1 << 14;
constexpr int kWarm = 1024;
constexpr double kTimeoutS = 1800;

// Times calls one at a time on this party; the protocol keeps the parties in step.
struct Steps {
  double seconds = 0;
  uint64_t bytes = 0;
  template <typename F>
  auto operator()(F&& f) {
    struct Done {
      Steps& s;
      uint64_t b0;
      double t0;
      ~Done() {
        s.seconds += now_s() - t0;
        s.bytes += bytes_sent() - b0;
      }
    } done{*this, bytes_sent(), now_s()};
    return f();
  }
};

#define STEP(...) S([&] { return __VA_ARGS__; })

std::vector<FPArray> tensor(int n, double lo, double hi, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<FPArray> v;
  v.reserve(n);
  for (int k = 0; k < n; ++k) v.push_back(__public_float_to_fp(static_cast<float>(lo + (hi - lo) * ((rng() >> 11) * 0x1p-53)), ALICE));
  return v;
}


// Gelu_thread's calls.
void gelu_steps(Steps& S, const FPArray& x) {
  FPOp* fp = fpopArr[0];
  FPMath* math = fpmathArr[0];
  const int n = x.size, mb = x.m_bits, eb = x.e_bits;
  const FPArray half = STEP(fp->input<float>(ALICE, n, 0.5f, mb, eb, true));
  const FPArray one = STEP(fp->input<float>(ALICE, n, 1.0f, mb, eb, true));
  const FPArray c1 = STEP(fp->input<float>(ALICE, n, 0.79788f, mb, eb, true));
  const FPArray c2 = STEP(fp->input<float>(ALICE, n, 0.044715f, mb, eb, true));
  const FPArray x2 = STEP(fp->mul(x, x, true));
  const FPArray x3 = STEP(fp->mul(x2, x, true));
  const FPArray t = STEP(fp->mul(x3, c2, true));
  const FPArray u = STEP(fp->add(x, t, false, true, true, -1));
  const FPArray w = STEP(fp->mul(u, c1, true));
  const FPArray th = STEP(mb == 23 ? math->tanh_fp32(w) : math->tanh_bf16(w));
  const FPArray v = STEP(fp->add(one, th, false, true, true, -1));
  const FPArray h = STEP(fp->mul(half, x, true));
  STEP(fp->mul(h, v, true));
}

// updateWeightsAdam_thread's calls.
void adam_steps(Steps& S, const FPArray& W, const FPArray& G, const FPArray& M0, const FPArray& V0, const FPArray& T) {
  FPOp* fp = fpopArr[0];
  FPMath* math = fpmathArr[0];
  const int n = W.size, mb = W.m_bits, eb = W.e_bits;
  auto c = [&](float v) { return fp->input<float>(ALICE, n, v, mb, eb, true); };
  auto mul = [&](const FPArray& a, const FPArray& b) { return fp->mul(a, b, true); };
  auto add = [&](const FPArray& a, const FPArray& b) { return fp->add(a, b, false, true, true, -1); };
  auto sub = [&](const FPArray& a, const FPArray& b) { return fp->sub(a, b, false, true, true); };
  auto div = [&](const FPArray& a, const FPArray& b) { return fp->div(std::vector<FPArray>{a}, b, false, true)[0]; };
  const FPArray L = STEP(c(0.001f)), B1 = STEP(c(0.9f)), B2 = STEP(c(0.999f)), E = STEP(c(1e-8f)), one = STEP(c(1.0f));
  const FPArray a1 = STEP(sub(one, B1));
  const FPArray p1 = STEP(mul(G, a1));
  const FPArray q1 = STEP(mul(M0, B1));
  const FPArray M = STEP(add(q1, p1));
  const FPArray a2 = STEP(sub(one, B2));
  const FPArray g2 = STEP(mul(G, G));
  const FPArray p2 = STEP(mul(g2, a2));
  const FPArray q2 = STEP(mul(V0, B2));
  const FPArray V = STEP(add(q2, p2));
  const FPArray l1 = STEP(math->ln(B1));
  const FPArray tl1 = STEP(mul(T, l1));
  const FPArray P1 = STEP(math->exp(tl1));
  const FPArray l2 = STEP(math->ln(B2));
  const FPArray tl2 = STEP(mul(T, l2));
  const FPArray P2 = STEP(math->exp(tl2));
  const FPArray d1 = STEP(sub(one, P1));
  const FPArray Mc = STEP(div(M, d1));
  const FPArray d2 = STEP(sub(one, P2));
  const FPArray Vc = STEP(div(V, d2));
  const FPArray s = STEP(fp->sqrt(Vc));
  const FPArray d = STEP(add(s, E));
  const FPArray u = STEP(div(Mc, d));
  const FPArray step = STEP(mul(u, L));
  STEP(sub(W, step));
  STEP(add(T, one));
}

#undef STEP

// One party: __init, warm-up, the timed calls, then (one thread) their steps.
int party_main(int role, int port, int fd, int nt, int m_bits, bool adam) {
  std::vector<std::string> args = {"bench", "r=" + std::to_string(role), "port=" + std::to_string(port),
                                   "nt=" + std::to_string(nt), "mbits=" + std::to_string(m_bits), "ebits=8"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  __init(static_cast<int>(args.size()), argv.data());
  auto x = tensor(kElems, -4, 4, 1), out = make_vector_float(ALICE, kElems);
  auto W = tensor(kElems, -1, 1, 2), G = tensor(kElems, -0.1, 0.1, 3), M = tensor(kElems, -0.01, 0.01, 4);
  auto V = tensor(kElems, 1e-4, 1e-3, 5), T = tensor(kElems, 3, 3, 6);
  if (adam) {
    updateWeightsAdam(kWarm, T, 0.001f, 0.9f, 0.999f, 1e-8f, W, G, M, V);
  } else {
    Gelu(kWarm, x, out);
  }
  const uint64_t b0 = bytes_sent();
  const double t0 = now_s();
  if (adam) {
    updateWeightsAdam(kElems, T, 0.001f, 0.9f, 0.999f, 1e-8f, W, G, M, V);
  } else {
    Gelu(kElems, x, out);
  }
  dprintf(fd, "whole_s %.17g\nwhole_bytes %.17g\n", now_s() - t0, static_cast<double>(bytes_sent() - b0));
  if (nt == 1) {
    Steps S;
    if (adam) {
      adam_steps(S, concat(W), concat(G), concat(M), concat(V), concat(T));
    } else {
      gelu_steps(S, concat(x));
    }
    dprintf(fd, "steps_s %.17g\nsteps_bytes %.17g\n", S.seconds, static_cast<double>(S.bytes));
  }
  __end();
  return 0;
}

bool run(const std::string& fn, int nt, int m_bits) {
  const vesk_bench::PortLease ports;
  vesk_bench::Child c[3];
  const bool adam = fn == "adam";
  const bool ok = vesk_bench::run_pair("bench_flp_activations", ports.base(), kTimeoutS,
                                       [&](int role, int port, int fd) {
                                         vesk_bench::StdoutToLog quiet("bench_flp_activations");
                                         const int rc = party_main(role, port, fd, nt, m_bits, adam);
                                         unlink(quiet.path().c_str());
                                         return rc;
                                       },
                                       c);
  if (!ok) {
    std::fprintf(stderr, "bench_flp_activations: the %s run on %d threads failed\n", fn.c_str(), nt);
    return false;
  }
  auto a = vesk_bench::parse_figures(c[1].out), b = vesk_bench::parse_figures(c[2].out);
  const std::string name = "flp." + fn + ".m" + std::to_string(m_bits) + "e8.t" + std::to_string(nt);
  vesk_bench::report((name + ".rate").c_str(), kElems / a["whole_s"], "elem/s");
  vesk_bench::report((name + ".bytes_per_elem").c_str(), (a["whole_bytes"] + b["whole_bytes"]) / kElems, "B");
  if (nt == 1) {
    vesk_bench::report((name + ".steps.rate").c_str(), kElems / a["steps_s"], "elem/s");
    vesk_bench::report((name + ".steps.bytes_per_elem").c_str(), (a["steps_bytes"] + b["steps_bytes"]) / kElems, "B");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  struct Case {
    const char* fn;
    int m_bits;
  } cases[] = {{"gelu", 23}, {"gelu", 7}, {"adam", 23}};
  bool ok = true;
  for (const Case& c : cases) {
    if (std::string(c.fn).compare(0, only.size(), only) != 0) continue;
    for (int nt : {1, 4}) ok = run(c.fn, nt, c.m_bits) && ok;
  }
  return ok ? 0 : 1;
}
