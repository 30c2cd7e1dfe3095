// The floating-point interface over loopback: start-up, element-wise add, mul and div, the back
// end's matrix product, row sums and softmax on one and four threads, each beside the one FPOp or
// FPMath call on the same shares (".steps"), which the interface adds only its split and copies to. ALICE and BOB run as
// forked processes (bench_fork.h); the library's output goes to a log per party. Times are
// ALICE's best of a few synchronised calls after a warm-up that runs every thread's base OTs;
// bytes are both parties' sends on every channel of every thread.
//
// Built once per back end: the Tolvane program prints the start-up, element-wise and Tolvane
// product, sum and softmax figures, the Brisel program those of its product, sum and softmax.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "flp/backend_variant.h"
#include "flp_bench.h"

using flp_bench::bytes_sent;
using flp_bench::measure;
using vesk_bench::now_s;
using vesk_bench::report;

namespace {

constexpr int kElems = 16384;
constexpr int kDim = 32;
constexpr double kTimeoutS = 600;
const char* const kBackend = flp_backend::kBrisel ? "brisel" : "tolvane";

std::vector<FPArray> tensor(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<FPArray> v;
  v.reserve(n);
  for (int k = 0; k < n; ++k) {
    const float x = static_cast<float>((rng() & 1 ? -1 : 1) * std::ldexp(1.0 + (rng() >> 41) * 0x1p-23, rng() % 9 - 4));
    v.push_back(__public_float_to_fp(x, ALICE));
  }
  return v;
}

FPArray flat(const std::vector<FPArray>& v) { return concat(v); }

void elementwise(int fd, const std::string& tag) {
  auto a = tensor(kElems, 1), b = tensor(kElems, 2), out = make_vector_float(ALICE, kElems);
  struct Op {
    const char* name;
    void (*call)(int, std::vector<FPArray>&, std::vector<FPArray>&, std::vector<FPArray>&);
    std::function<FPArray(FPOp*, const FPArray&, const FPArray&)> step;
  } ops[] = {
      {"add", ElemWiseAdd, [](FPOp* f, const FPArray& x, const FPArray& y) { return f->add(x, y, false, true, true); }},
      {"mul", ElemWiseMul, [](FPOp* f, const FPArray& x, const FPArray& y) { return f->mul(x, y, true); }},
      {"div", ElemWiseDiv, [](FPOp* f, const FPArray& x, const FPArray& y) { return f->div(x, y, false, true); }},
  };
  const FPArray fa = flat(a), fb = flat(b);
  for (const auto& op : ops) {
    op.call(4 * __nt, a, b, out);  // warm-up: every thread's base OTs
    measure(fd, std::string(op.name) + "." + tag, [&] { op.call(kElems, a, b, out); });
    if (__nt == 1) measure(fd, std::string(op.name) + ".steps", [&] { op.step(__fp_op, fa, fb); });
  }
}

std::vector<std::vector<FPArray>> matrix(int rows, int cols, uint64_t seed) {
  const auto v = tensor(rows * cols, seed);
  std::vector<std::vector<FPArray>> m(rows);
  for (int i = 0; i < rows; ++i) m[i].assign(v.begin() + i * cols, v.begin() + (i + 1) * cols);
  return m;
}

void matmul(int fd, const std::string& tag) {
  auto A = matrix(kDim, kDim, 3), B = matrix(kDim, kDim, 4), C = make_vector_float<int>(ALICE, kDim, kDim);
  {
    auto a = matrix(__nt + 1, 2, 5), b = matrix(2, 2, 6), c = make_vector_float<int>(ALICE, __nt + 1, 2);
    MatMul(__nt + 1, 2, 2, a, b, c);  // warm-up on every thread
  }
  measure(fd, "matmul." + tag, [&] { MatMul(kDim, kDim, kDim, A, B, C); });
  if (__nt != 1) return;
  std::vector<FPArray> fa, fb;
  for (int i = 0; i < kDim; ++i) fa.insert(fa.end(), A[i].begin(), A[i].end()), fb.insert(fb.end(), B[i].begin(), B[i].end());
  const FPMatrix Am(kDim, kDim, concat(fa)), Bm(kDim, kDim, concat(fb));
  measure(fd, "matmul.steps", [&] { flp_backend::matrix_product(__fp_op, Am, Bm, __chunk_exp); });
}

// vectorSum2 on 16 rows of 1024 and Softmax2 on 64 rows of 100, beside the back end's one call on
// the same rows on thread 0 (at one thread).
constexpr int kSumRows = 16, kSumLen = 1024, kSoftRows = 64, kSoftLen = 100;

void reductions(int fd, const std::string& tag) {
  auto M = matrix(kSumRows, kSumLen, 7), P = matrix(kSoftRows, kSoftLen, 8);
  auto sums = make_vector_float(ALICE, kSumRows);
  auto soft = make_vector_float<int>(ALICE, kSoftRows, kSoftLen);
  {
    auto m = matrix(__nt, 4, 9);
    auto s = make_vector_float(ALICE, __nt);
    auto o = make_vector_float<int>(ALICE, __nt, 4);
    vectorSum2(__nt, 4, m, s);  // warm-up on every thread
    Softmax2(__nt, 4, m, o);
  }
  measure(fd, "vectorsum." + tag, [&] { vectorSum2(kSumRows, kSumLen, M, sums); });
  measure(fd, "softmax2." + tag, [&] { Softmax2(kSoftRows, kSoftLen, P, soft); });
  if (__nt != 1) return;
  auto rows = [](const std::vector<std::vector<FPArray>>& T) {
    std::vector<FPArray> r;
    for (const auto& row : T) r.push_back(concat(row));
    return r;
  };
  std::vector<FPArray> m = rows(M), p = rows(P);
  measure(fd, "vectorsum.steps", [&] { flp_backend::vector_sum(__fp_op, m); });
  measure(fd, "softmax2.steps", [&] { flp_backend::softmax(__fp_math, p); });
}

int party(int role, int port, int fd, int threads, const std::string& dir) {
  const std::string log = dir + "/party" + std::to_string(role) + ".t" + std::to_string(threads) + ".log";
  const int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (lf < 0 || dup2(lf, STDOUT_FILENO) < 0) return 96;
  close(lf);
  std::vector<std::string> args = {"bench_flp", "r=" + std::to_string(role), "port=" + std::to_string(port),
                                   "nt=" + std::to_string(threads), "mbits=23", "ebits=8"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  const double t0 = now_s();
  __init(static_cast<int>(argv.size()), argv.data());
  dprintf(fd, "startup_s %.17g\nstartup_bytes %llu\n", now_s() - t0, static_cast<unsigned long long>(bytes_sent()));
  const std::string tag = "t" + std::to_string(threads);
  if (!flp_backend::kBrisel) elementwise(fd, tag);
  matmul(fd, tag);
  reductions(fd, tag);
  __end();
  return 0;
}

bool run(int threads, int port, const std::string& dir, std::map<std::string, double>& a,
         std::map<std::string, double>& b) {
  vesk_bench::Child c[3];
  if (!vesk_bench::run_pair("bench_flp", port, kTimeoutS,
                            [&](int role, int p, int fd) { return party(role, p, fd, threads, dir); }, c)) {
    std::fprintf(stderr, "bench_flp: the %d-thread run failed (logs in %s)\n", threads, dir.c_str());
    return false;
  }
  a = vesk_bench::parse_figures(c[1].out);
  b = vesk_bench::parse_figures(c[2].out);
  return true;
}

}  // namespace

int main() {
  const std::string dir = vesk_bench::temp_dir("vesk-bench-flp");
  if (dir.empty()) return 1;
  vesk_bench::LeaseSequence ports;
  std::map<std::string, double> a1, b1, a4, b4;
  if (!run(1, ports.next(), dir, a1, b1) || !run(4, ports.next(), dir, a4, b4)) return 1;

  auto bytes = [](std::map<std::string, double>& a, std::map<std::string, double>& b, const std::string& k) {
    return a[k + "_bytes"] + b[k + "_bytes"];
  };
  if (!flp_backend::kBrisel) {
    report("flp.startup.t1.time", a1["startup_s"], "s");
    report("flp.startup.t4.time", a4["startup_s"], "s");
    report("flp.startup.t4.bytes", a4["startup_bytes"] + b4["startup_bytes"], "B");
    for (const char* op : {"add", "mul", "div"}) {
      const std::string name = std::string("flp.elemwise.") + op + ".m23e8";
      const std::pair<std::string, std::map<std::string, double>*> figures[][2] = {
          {{".t1", &a1}, {std::string(op) + ".t1", &b1}},
          {{".t4", &a4}, {std::string(op) + ".t4", &b4}},
          {{".t1.steps", &a1}, {std::string(op) + ".steps", &b1}},
      };
      for (const auto& f : figures) {
        auto& a = *f[0].second;
        auto& b = *f[1].second;
        report((name + f[0].first + ".rate").c_str(), kElems / a[f[1].first + "_s"], "elem/s");
        report((name + f[0].first + ".bytes_per_elem").c_str(), bytes(a, b, f[1].first) / kElems, "B");
      }
    }
  }
  const double macs = double{kDim} * kDim * kDim;
  const std::string name = std::string("flp.matmul.") + kBackend + ".m23e8.d32";
  const std::pair<const char*, std::string> rows[] = {{".t1", "matmul.t1"}, {".t4", "matmul.t4"},
                                                      {".t1.steps", "matmul.steps"}};
  for (const auto& [suffix, key] : rows) {
    auto& a = suffix == std::string(".t4") ? a4 : a1;
    auto& b = suffix == std::string(".t4") ? b4 : b1;
    report((name + suffix + ".rate").c_str(), macs / a[key + "_s"], "mac/s");
    report((name + suffix + ".bytes_per_mac").c_str(), bytes(a, b, key) / macs, "B");
  }
  const std::pair<std::string, double> reduced[] = {{"vectorsum", double{kSumRows} * kSumLen},
                                                     {"softmax2", double{kSoftRows} * kSoftLen}};
  for (const auto& [op, elems] : reduced) {
    const std::string base = "flp." + op + "." + kBackend + ".m23e8." +
                             (op == "vectorsum" ? "l" + std::to_string(kSumLen)
                                                : "r" + std::to_string(kSoftRows) + "_n" + std::to_string(kSoftLen));
    const std::pair<const char*, std::string> runs[] = {{".t1", op + ".t1"}, {".t4", op + ".t4"},
                                                        {".t1.steps", op + ".steps"}};
    for (const auto& [suffix, key] : runs) {
      auto& a = suffix == std::string(".t4") ? a4 : a1;
      auto& b = suffix == std::string(".t4") ? b4 : b1;
      report((base + suffix + ".rate").c_str(), elems / a[key + "_s"], "elem/s");
      report((base + suffix + ".bytes_per_elem").c_str(), bytes(a, b, key) / elems, "B");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
