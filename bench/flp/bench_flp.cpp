// The floating-point interface over loopback: start-up, element-wise add, mul and div, the back
// end's matrix product, row sums and softmax on one and four threads, each beside the one FPOp or
// FPMath call on the same shares (".steps"), which the interface adds only its split and copies to. ALICE and BOB run as
// forked processes (bench_fork.h); the library's output goes to a log per party. Times are
// ALICE's best of a few synchronised calls after a warm-up that runs every thread's base OTs;
// bytes are both parties' sends on every channel of every thread.
//
// Built once per back end: the Tolvane program prints the start-up, element-wise and Tolvane
// product, sum and softmax figures, the Brisel program those of its product, sum and softmax.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flp/backend_variant.h"
#include "flp_bench.h"

using flp_bench::measure;
using flp_bench::report_runs;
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

// One party's figures after __init: the element-wise ones in the Tolvane program, then the
// back end's product, sums and softmax.
void figures(int fd, int threads) {
  const std::string tag = "t" + std::to_string(threads);
  if (!flp_backend::kBrisel) elementwise(fd, tag);
  matmul(fd, tag);
  reductions(fd, tag);
}

}  // namespace

int main() {
  const std::string dir = vesk_bench::temp_dir("vesk-bench-flp");
  if (dir.empty()) return 1;
  vesk_bench::LeaseSequence ports;
  flp_bench::PairFigures t1, t4;
  for (const auto& [threads, f] : {std::pair{1, &t1}, std::pair{4, &t4}}) {
    const int nt = threads;
    if (!flp_bench::run("bench_flp", ports.next(), dir, {"nt=" + std::to_string(nt), "mbits=23", "ebits=8"},
                        [nt](int fd) { figures(fd, nt); }, *f, kTimeoutS)) {
      std::fprintf(stderr, "bench_flp: the %d-thread run failed (logs in %s)\n", nt, dir.c_str());
      return 1;
    }
  }

  if (!flp_backend::kBrisel) {
    using flp_bench::figure;
    report("flp.startup.t1.time", figure(t1.alice, "startup_s"), "s");
    report("flp.startup.t4.time", figure(t4.alice, "startup_s"), "s");
    report("flp.startup.t4.bytes", figure(t4.alice, "startup_bytes") + figure(t4.bob, "startup_bytes"), "B");
    for (const char* op : {"add", "mul", "div"})
      report_runs(std::string("flp.elemwise.") + op + ".m23e8", op, kElems, "elem/s", "bytes_per_elem", t1, t4);
  }
  report_runs(std::string("flp.matmul.") + kBackend + ".m23e8.d32", "matmul", double{kDim} * kDim * kDim, "mac/s",
              "bytes_per_mac", t1, t4);
  report_runs(std::string("flp.vectorsum.") + kBackend + ".m23e8.l" + std::to_string(kSumLen), "vectorsum",
              double{kSumRows} * kSumLen, "elem/s", "bytes_per_elem", t1, t4);
  report_runs(std::string("flp.softmax2.") + kBackend + ".m23e8.r" + std::to_string(kSoftRows) + "_n" +
                  std::to_string(kSoftLen),
              "softmax2", double{kSoftRows} * kSoftLen, "elem/s", "bytes_per_elem", t1, t4);
  std::filesystem::remove_all(dir);
  return 0;
}
