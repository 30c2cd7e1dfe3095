// What one call of the floating-point interface costs whatever its size: each function on one
// element at one worker thread (.t1.e1) and on four elements at four threads (.t4.e4), one per
// worker, since a one-element call at four threads starts only one worker and a small tensor
// occupies all four. The matrix product is 1 x 1 x 1 (four rows of A at four threads), the softmax
// one row of 10 (four rows). ALICE and BOB run as forked processes (bench_fork.h); a warm-up call
// of the same function and shape runs the base OTs it needs on every thread. Times are ALICE's
// best of five synchronised calls, rounds ALICE's as __end counts them, bytes both parties'
// sends on every channel of every thread.
//
// Built once per back end: the Tolvane program prints the functions that do not depend on the
// back end and its product and softmax, the Brisel program its product and softmax.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "flp/backend_variant.h"
#include "flp_bench.h"

using vesk_bench::report;

namespace {

constexpr double kTimeoutS = 600;
constexpr int kSoftLen = 10;
const char* const kBackend = flp_backend::kBrisel ? "brisel" : "tolvane";

std::vector<FPArray> filled(int n, float x) { return std::vector<FPArray>(n, __public_float_to_fp(x, ALICE)); }

struct Call {
  std::string name;  // the line's name up to the widths
  // The call on n elements (rows of A, rows of the softmax), its tensors made beforehand.
  std::function<std::function<void()>(int n)> make;
};

std::vector<Call> calls() {
  std::vector<Call> c;
  if (!flp_backend::kBrisel) {
    using Binary = void (*)(int, std::vector<FPArray>&, std::vector<FPArray>&, std::vector<FPArray>&);
    for (const auto& [name, fn] : {std::pair<const char*, Binary>{"add", ElemWiseAdd}, {"mul", ElemWiseMul},
                                   {"div", ElemWiseDiv}})
      c.push_back({name, [fn = fn](int n) {
                     return [fn, n, a = filled(n, 1.5f), b = filled(n, 0.75f),
                             out = make_vector_float(ALICE, n)]() mutable { fn(n, a, b, out); };
                   }});
    c.push_back({"relu", [](int n) {
                   return [n, x = filled(n, -1.5f), out = make_vector_float(ALICE, n),
                           mask = make_vector_bool(ALICE, n)]() mutable { Relu(n, x, out, mask); };
                 }});
    using Unary = void (*)(int, std::vector<FPArray>&, std::vector<FPArray>&);
    for (const auto& [name, fn] : {std::pair<const char*, Unary>{"sigmoid", Sigmoid}, {"gelu", Gelu}})
      c.push_back({name, [fn = fn](int n) {
                     return [fn, n, x = filled(n, 0.75f), out = make_vector_float(ALICE, n)]() mutable {
                       fn(n, x, out);
                     };
                   }});
    c.push_back({"sgd", [](int n) {
                   return [n, W = filled(n, 0.5f), G = filled(n, 0.05f)]() mutable { updateWeights(n, 0.01f, W, G); };
                 }});
    c.push_back({"momentum", [](int n) {
                   return [n, W = filled(n, 0.5f), G = filled(n, 0.05f), V = filled(n, 0.01f)]() mutable {
                     updateWeightsMomentum(n, 0.01f, 0.9f, W, G, V);
                   };
                 }});
    c.push_back({"adam", [](int n) {
                   return [n, W = filled(n, 0.5f), G = filled(n, 0.05f), M = filled(n, 0.01f), V = filled(n, 1e-4f),
                           T = filled(n, 3.0f)]() mutable {
                     updateWeightsAdam(n, T, 0.001f, 0.9f, 0.999f, 1e-8f, W, G, M, V);
                   };
                 }});
  }
  c.push_back({std::string("matmul.") + kBackend, [](int n) {
                 auto A = make_vector_float<int>(ALICE, n, 1), B = make_vector_float<int>(ALICE, 1, 1);
                 for (auto& row : A) row[0] = __public_float_to_fp(1.5f, ALICE);
                 B[0][0] = __public_float_to_fp(0.75f, ALICE);
                 return [n, A, B, C = make_vector_float<int>(ALICE, n, 1)]() mutable { MatMul(n, 1, 1, A, B, C); };
               }});
  c.push_back({std::string("softmax2.") + kBackend, [](int n) {
                 auto X = make_vector_float<int>(ALICE, n, kSoftLen);
                 for (auto& row : X)
                   for (int j = 0; j < kSoftLen; ++j) row[j] = __public_float_to_fp(0.25f * j - 1, ALICE);
                 return [n, X, Y = make_vector_float<int>(ALICE, n, kSoftLen)]() mutable {
                   Softmax2(n, kSoftLen, X, Y);
                 };
               }});
  return c;
}

// The size suffix of a line: elements, or the product's or the softmax's shape.
std::string shape(const std::string& name, int n) {
  const std::string k = std::to_string(n);
  if (name.compare(0, 7, "matmul.") == 0) return "d" + k + "x1x1";
  if (name.compare(0, 9, "softmax2.") == 0) return "r" + k + "_n" + std::to_string(kSoftLen);
  return "e" + k;
}

}  // namespace

int main() {
  const std::string dir = vesk_bench::temp_dir("vesk-bench-flp-fixed");
  if (dir.empty()) return 1;
  const std::vector<Call> all = calls();
  vesk_bench::LeaseSequence ports;
  flp_bench::PairFigures t1, t4;
  for (const auto& [nt, f] : {std::pair{1, &t1}, std::pair{4, &t4}}) {
    const auto body = [nt = nt, &all](int fd) {
      for (const Call& c : all) {
        std::function<void()> call = c.make(nt);
        call();  // warm-up
        flp_bench::measure(fd, c.name, call, 5);
      }
    };
    if (!flp_bench::run("bench_flp_fixed", ports.next(), dir, {"nt=" + std::to_string(nt), "mbits=23", "ebits=8"},
                        body, *f, kTimeoutS)) {
      std::fprintf(stderr, "bench_flp_fixed: the %d-thread run failed (logs in %s)\n", nt, dir.c_str());
      return 1;
    }
  }

  using flp_bench::figure;
  for (const Call& c : all) {
    for (const auto& [nt, f] : {std::pair{1, &t1}, std::pair{4, &t4}}) {
      const std::string line = "flp.fixed." + c.name + ".m23e8.t" + std::to_string(nt) + "." + shape(c.name, nt);
      report((line + ".bytes").c_str(), (figure(f->alice, c.name + "_bytes") + figure(f->bob, c.name + "_bytes")) / 1e6,
             "MB");
      report((line + ".rounds").c_str(), figure(f->alice, c.name + "_rounds"), "rounds");
      report((line + ".time").c_str(), figure(f->alice, c.name + "_s") * 1e3, "ms");
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
