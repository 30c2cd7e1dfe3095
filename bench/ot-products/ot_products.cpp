// OT-based products, digit decomposition and the leading bit over loopback, both parties in this
// process, one thread pair: rate, bytes per element (both parties, all channels) beside the figure
// the message sequence implies, and a model time from today's primitive rates. The protocols'
// progress lines go to a log so that standard output holds only figures.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "OT/ot-pack.h"
#include "bench_util.h"
#include "block_costs.h"
#include "building-blocks/aux-protocols.h"
#include "building-blocks/share-util.h"
#include "ot-products/linear-ot.h"
#include "utils/io_pack.h"

using vesk_bench::now_s;
using vesk_bench::report;

namespace {

// Today's figures of the primitives, for the model times.
constexpr double kMillionaireL32 = 9.8e4;  // elem/s
constexpr double kIknp = 9.2e6;            // OT/s
constexpr double kKkot = 1.5e6;            // OT/s
constexpr double kLoopback = 3.8e9;        // B/s

const char* only = nullptr;  // run only the figures whose name contains this

bool wanted(const std::string& name) { return only == nullptr || name.find(only) != std::string::npos; }

// Counts that a call implies: comparison bits summed over its comparisons, 1-out-of-2 and
// 1-out-of-N OTs, and all bytes (both parties).
struct Cost {
  double cmp_bits = 0, iknp = 0, kkot = 0, bytes = 0;
  double model_time() const {
    return cmp_bits / 32 / kMillionaireL32 + iknp / kIknp + kkot / kKkot + bytes / kLoopback;
  }
};

// Runs the call on both parties: a warm-up, then best of `reps`; stdout goes to the log meanwhile.
void measure(const std::string& name, double elems, int reps, const Cost& cost,
             const std::function<void(int role, LinearOT& lin)>& call) {
  if (!wanted(name)) return;
  const vesk_bench::PortLease ports;
  const int port = ports.base();
  std::optional<vesk_bench::StdoutToLog> quiet;
  quiet.emplace("bench_ot_products");

  vesk_bench::Barrier barrier;
  double best = std::numeric_limits<double>::infinity();
  uint64_t bytes[3] = {};
  vesk_bench::run_two_parties([&](int party) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    LinearOT lin(party, &io, &ot);
    call(party, lin);
    for (int r = 0; r < reps; ++r) {
      barrier.wait();
      const uint64_t b0 = io.get_comm();
      const double t0 = now_s();
      call(party, lin);
      barrier.wait();
      const double t = now_s() - t0;
      bytes[party] = io.get_comm() - b0;
      if (party == vesk::ALICE) best = std::min(best, t);
    }
  });

  quiet.reset();
  report((name + ".rate").c_str(), elems / best, "elem/s");
  report((name + ".time").c_str(), best * 1e3, "ms");
  report((name + ".model_time").c_str(), cost.model_time() * 1e3, "ms");
  report((name + ".bytes_per_elem").c_str(), static_cast<double>(bytes[1] + bytes[2]) / elems, "B");
  report((name + ".bytes_per_elem.analytic").c_str(), cost.bytes / elems, "B");
}

using vesk::blocks::ceil_log2;

// What matrix_multiplication sends without hints, following its decisions step by step.
Cost matmul_cost(int d1, int d2, int d3, int bwA, int bwB, int bwC, bool sgn, bool acc, MultMode mode) {
  (void)sgn;
  namespace bc = block_costs;
  Cost c;
  const int e = acc ? ceil_log2(d2) : 0, d = bwC + e;
  const double sizeA = double(d1) * d2, sizeB = double(d2) * d3;
  bool widen_A = mode == MultMode::AliceKnowsA || mode == MultMode::AliceKnowsB;
  if (mode == MultMode::None)
    widen_A = extension_cost(d2, d3, bwB, bwB + e, nullptr) < extension_cost(d1, d2, bwA, bwA + e, nullptr);
  const int a = widen_A ? bwA + e : bwA, f = widen_A ? bwB : bwB + e;
  auto extend = [&](double n, int from, int to) {
    if (from == to) return;
    c.cmp_bits += n * from;
    c.iknp += to - from > 1 ? n : 0;
    c.bytes += n * bc::z_extend(from, to, false);
  };
  if (widen_A && mode != MultMode::AliceKnowsA) extend(sizeA, bwA, a);
  if (!widen_A && mode != MultMode::BobKnowsB) extend(sizeB, bwB, f);

  // Cross terms: per OT of plane b, the matrix row and o messages of d - b bits.
  const bool both = mode == MultMode::None;
  bool a_bitwise = mode == MultMode::BobKnowsA || mode == MultMode::BobKnowsB;
  if (both) a_bitwise = !(cross_term_cost(d1, d2, d3, a, f, d) > cross_term_cost(d2, d3, d1, f, a, d));
  const double E = a_bitwise ? sizeA : sizeB, o = a_bitwise ? d3 : d1;
  const int bw = a_bitwise ? a : f, dirs = both ? 2 : 1;
  for (int b = 0; b < bw; ++b) c.bytes += dirs * E * (16 + std::ceil(o * (d - b) / 8));
  c.iknp += dirs * E * bw;

  // Wrap corrections: a comparison per entry, then chosen-message OTs in both directions.
  auto correction = [&](double entries, int width, double msgs, int w) {
    c.cmp_bits += entries * width;
    c.bytes += entries * bc::cmp(width) + 2 * entries * (16 + std::ceil(2 * msgs * w / 8));
    c.iknp += 2 * entries;
  };
  if (a < d && mode != MultMode::AliceKnowsA && mode != MultMode::BobKnowsA) correction(sizeA, a, d3, d - a);
  if (f < d && mode != MultMode::AliceKnowsB && mode != MultMode::BobKnowsB) correction(sizeB, f, d1, d - f);
  return c;
}

struct MatCase {
  const char* name;
  int d1, d2, d3, bwA, bwB, bwC;
  MultMode mode;
  int reps;
};

// Signed summed products on random shares; the party without the clear operand holds zeros.
void bench_matmul(const MatCase& m) {
  if (!wanted(m.name)) return;
  const size_t sizeA = size_t(m.d1) * m.d2, sizeB = size_t(m.d2) * m.d3;
  std::mt19937_64 rng(m.bwA * 131 + m.bwC);
  std::vector<uint64_t> A[3], B[3];
  for (int r = 1; r <= 2; ++r) {
    A[r].resize(sizeA);
    B[r].resize(sizeB);
    for (auto& v : A[r]) v = rng() & vesk::blocks::mask(m.bwA);
    for (auto& v : B[r]) v = rng() & vesk::blocks::mask(m.bwB);
  }
  if (m.mode == MultMode::AliceKnowsB) std::fill(B[2].begin(), B[2].end(), 0);
  if (m.mode == MultMode::AliceKnowsA) std::fill(A[2].begin(), A[2].end(), 0);
  const Cost cost = matmul_cost(m.d1, m.d2, m.d3, m.bwA, m.bwB, m.bwC, true, true, m.mode);
  measure(m.name, double(m.d1) * m.d2 * m.d3, m.reps, cost, [&](int role, LinearOT& lin) {
    std::vector<uint64_t> C(size_t(m.d1) * m.d3);
    lin.matrix_multiplication(m.d1, m.d2, m.d3, A[role].data(), B[role].data(), C.data(), m.bwA, m.bwB, m.bwC, true,
                              true, true, m.mode, nullptr, nullptr);
  });
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  namespace bc = block_costs;
  const MatCase mats[] = {
      {"linear.matmul.m64.a16_b16_c32.none", 64, 64, 64, 16, 16, 32, MultMode::None, 3},
      {"linear.matmul.m64.a16_b16_c32.aliceknowsb", 64, 64, 64, 16, 16, 32, MultMode::AliceKnowsB, 3},
      {"linear.matmul.m64.a32_b32_c32.none", 64, 64, 64, 32, 32, 32, MultMode::None, 3},
  };
  for (const MatCase& m : mats) bench_matmul(m);

  const int n = 1 << 16;
  std::mt19937_64 rng(9);
  std::vector<uint64_t> x[3], y[3];
  for (int r = 1; r <= 2; ++r) {
    x[r].resize(n);
    y[r].resize(n);
    for (auto& v : x[r]) v = rng() & 0xFFFF;
    for (auto& v : y[r]) v = rng() & 0xFFFF;
  }
  measure("linear.hadamard.a16_b16_c32", n, 3, matmul_cost(1, n, 1, 16, 16, 32, true, false, MultMode::None),
          [&](int role, LinearOT& lin) {
            std::vector<uint64_t> z(n);
            lin.hadamard_product(n, x[role].data(), y[role].data(), z.data(), 16, 16, 32, true, true, MultMode::None,
                                 nullptr, nullptr);
          });

  std::vector<uint64_t> w[3];
  for (int r = 1; r <= 2; ++r) {
    w[r].resize(n);
    for (auto& v : w[r]) v = rng() & 0xFFFFFFFFULL;
  }
  // 32 bits in four 8-bit digits: three comparisons with equality, three ANDs, four B2As.
  Cost digits;
  digits.cmp_bits = n * 3 * 8.0;
  digits.kkot = n * 3 / 2.0;
  digits.iknp = n * 4.0;
  digits.bytes = n * (3 * bc::cmp_eq(8) + 3 * bc::and_gate() + 4 * bc::b2a(8));
  measure("digits.l32.d8", n, 3, digits, [&](int role, LinearOT& lin) {
    std::vector<uint64_t> out(4 * size_t(n));
    lin.aux->digit_decomposition_vesk(n, w[role].data(), out.data(), 32, 8, false);
  });

  // The leading bit adds four 1-out-of-256 lookups of 4-bit entries, the 3-to-5-bit extension of
  // four positions, five ANDs, a multiplexer over four positions and the 1-out-of-32 one-hot lookup.
  Cost msnzb = digits;
  msnzb.cmp_bits += n * 4 * 3.0;
  msnzb.kkot += n * (4 + 4 + 5 / 2.0 + 1);
  msnzb.iknp += n * (4 + 8);
  msnzb.bytes += n * (4 * bc::lookup(8, 4) + 4 * bc::z_extend(3, 5, false) + 5 * bc::and_gate() + 4 * bc::mux(5) +
                      bc::lookup(5, 32));
  measure("msnzb.onehot.l32.d8", n, 3, msnzb, [&](int role, LinearOT& lin) {
    std::vector<uint8_t> hot(32 * size_t(n));
    lin.aux->msnzb_one_hot(w[role].data(), hot.data(), 32, n, 8);
  });

  report("linear.peak_rss", peak_rss_mb(), "MB");

  // A convolution's shape (64 filters of 3 x 3 x 64 over a 28 x 28 image): each bit plane of the
  // image holds 28.9 M message words and goes in two parts of at most 2^24 words.
  const MatCase conv{"linear.matmul.conv28.m64_k576_n784.a8_b8_c16.aliceknowsa", 64, 576, 784, 8, 8, 16,
                     MultMode::AliceKnowsA, 1};
  bench_matmul(conv);
  if (wanted(conv.name)) report((std::string(conv.name) + ".peak_rss").c_str(), peak_rss_mb(), "MB");
  return 0;
}
