// FPOp over loopback, both parties in this process on one thread pair: elements per second and
// bytes sent per element (both parties, all channels) of the exact addition, the product and the
// comparison, in single precision and bfloat16. Each operation runs once on a slice to warm up
// (base OTs run on first use) before it is timed. The library's progress lines go to a log file;
// only the figures reach standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FloatingPoint/floating-point.h"
#include "bench_util.h"
#include "building-blocks/block_costs.h"

using vesk_bench::now_s;

namespace {

constexpr int kElems = 1 << 14;
FILE* figures = stdout;

void report(const std::string& name, double value, const char* unit) {
  std::fprintf(figures, "%s %.4g %s\n", name.c_str(), value, unit);
  std::fflush(figures);
}

using Operation = std::function<void(FPOp& op, const FPArray& x, const FPArray& y)>;

// Random normal numbers of the format with exponents around the bias, as clear components.
std::vector<FPWord> random_numbers(int mb, int eb, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int bias = (1 << (eb - 1)) - 1;
  std::vector<FPWord> w(kElems);
  for (auto& v : w)
    v = {(rng() & ring_mask(mb)) | (1ULL << mb), static_cast<uint64_t>(bias - 20 + static_cast<int>(rng() % 41)),
         static_cast<uint8_t>(rng() & 1), 0};
  return w;
}

// This party's random shares of the numbers: ALICE's drawn from a generator both parties seed
// alike, BOB's completing them.
FPArray shares_of(FPOp& op, const std::vector<FPWord>& w, int mb, int eb, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int n = static_cast<int>(w.size());
  std::vector<uint8_t> s(n), z(n);
  std::vector<uint64_t> m(n), e(n);
  for (int i = 0; i < n; ++i) {
    const FPWord r{rng(), rng(), static_cast<uint8_t>(rng() & 1), static_cast<uint8_t>(rng() & 1)};
    if (op.party == ALICE) {
      s[i] = r.s, z[i] = r.z, m[i] = r.m, e[i] = r.e;
    } else {
      s[i] = w[i].s ^ r.s, z[i] = w[i].z ^ r.z, m[i] = w[i].m - r.m, e[i] = w[i].e - r.e;
    }
  }
  return op.input(op.party, n, s.data(), z.data(), m.data(), e.data(), mb, eb);
}

// Returns the timed run's seconds.
double measure(const std::string& name, int port, int mb, int eb, const Operation& op, double analytic_bytes) {
  const std::vector<FPWord> x = random_numbers(mb, eb, 1), y = random_numbers(mb, eb, 2);
  vesk_bench::Barrier barrier;
  double elapsed = 0;
  uint64_t bytes[3] = {0, 0, 0};
  vesk_bench::run_two_parties([&](int party) {
    vesk::IOPack iopack(party, port, "127.0.0.1");
    vesk::OTPack otpack(&iopack, party, false);
    FPOp fp(party, &iopack, &otpack);
    const FPArray X = shares_of(fp, x, mb, eb, 3), Y = shares_of(fp, y, mb, eb, 4);
    op(fp, X.subset(0, 1024), Y.subset(0, 1024));  // warm-up: base OTs and first-touch buffers
    barrier.wait();
    const uint64_t b0 = iopack.get_comm();
    const double t0 = now_s();
    op(fp, X, Y);
    barrier.wait();
    if (party == ALICE) elapsed = now_s() - t0;
    bytes[party] = iopack.get_comm() - b0;
  });
  report(name + ".rate", kElems / elapsed, "elem/s");
  report(name + ".bytes_per_elem", static_cast<double>(bytes[1] + bytes[2]) / kElems, "B");
  if (analytic_bytes > 0) report(name + ".bytes_per_elem.analytic", analytic_bytes, "B");
  return elapsed;
}

// Two mantissa widenings with a known top bit, one comparison with equality on the key width,
// and six ANDs (two in the zero test of the difference, four in the sign handling).
double lt_bytes(int mb, int eb) {
  const int key = mb + eb + 2;
  return 2 * block_costs::z_extend(mb + 1, key, true) + block_costs::cmp_eq(key) + 6 * block_costs::and_gate();
}

// Work on `threads` worker pairs at once, each with its own channels, OT pack and FPOp, roles
// swapped on odd threads as the floating-point interface does. work(op, thread, warm) builds its
// operands from shares and runs once; the warm-up run (small operands) precedes the timed one.
// Rates count `count` units over the timed run; bytes are those of both parties on all threads.
// Returns the timed run's seconds.
using ThreadWork = std::function<void(FPOp& op, int thread, bool warm)>;

double measure_threads(const std::string& name, int port, int threads, double count, const char* unit,
                       const ThreadWork& work) {
  vesk_bench::Barrier barrier;
  double elapsed = 0;
  std::vector<uint64_t> bytes(2 * threads, 0);
  vesk_bench::run_two_parties([&](int party) {
    std::vector<std::thread> pool;
    std::vector<double> t(threads, 0);
    std::vector<std::unique_ptr<vesk::IOPack>> io(threads);
    std::vector<std::unique_ptr<vesk::OTPack>> ot(threads);
    std::vector<std::unique_ptr<FPOp>> fp(threads);
    for (int i = 0; i < threads; ++i) {
      const int role = i % 2 ? 3 - party : party;
      io[i].reset(new vesk::IOPack(party, port + i, "127.0.0.1"));
      ot[i].reset(new vesk::OTPack(io[i].get(), role, false));
      fp[i].reset(new FPOp(role, io[i].get(), ot[i].get()));
    }
    for (int i = 0; i < threads; ++i) work(*fp[i], i, true);
    barrier.wait();
    std::vector<uint64_t> b0(threads);
    for (int i = 0; i < threads; ++i) b0[i] = io[i]->get_comm();
    const double t0 = now_s();
    for (int i = 0; i < threads; ++i) pool.emplace_back([&, i] { work(*fp[i], i, false); });
    for (auto& th : pool) th.join();
    barrier.wait();
    if (party == ALICE) elapsed = now_s() - t0;
    for (int i = 0; i < threads; ++i) bytes[2 * i + party - 1] = io[i]->get_comm() - b0[i];
  });
  uint64_t total = 0;
  for (uint64_t b : bytes) total += b;
  report(name + ".rate", count / elapsed, unit);
  report(name + ".bytes_per_elem", static_cast<double>(total) / count, "B");
  return elapsed;
}

// n random numbers of (mb, eb) as this party's shares, drawn alike at both parties from seed.
FPArray random_shares(FPOp& op, int n, int mb, int eb, uint64_t seed) {
  std::vector<FPWord> w = random_numbers(mb, eb, seed);
  w.resize(n, w[0]);
  return shares_of(op, w, mb, eb, seed + 1000);
}

// nv vectors of len elements each.
std::vector<FPArray> random_vectors(FPOp& op, int nv, int len, uint64_t seed) {
  std::vector<FPArray> v;
  for (int j = 0; j < nv; ++j) v.push_back(random_shares(op, len, 23, 8, seed + j));
  return v;
}

void bench_division_and_reductions(const std::function<int()>& next_port) {
  for (auto [mb, eb] : {std::pair{23, 8}, std::pair{7, 8}}) {
    const std::string f = ".m" + std::to_string(mb) + "e" + std::to_string(eb) + ".t1";
    measure("fp.div" + f, next_port(), mb, eb,
            [](FPOp& op, const FPArray& x, const FPArray& y) { op.div(x, y, false, true); }, 0);
    measure("fp.sqrt" + f, next_port(), mb, eb, [](FPOp& op, const FPArray& x, const FPArray&) { op.sqrt(x); }, 0);
  }
  // 16 vectors (pairs) of 1024 single-precision numbers.
  const int nv = 16, len = 1024;
  auto vectors = [&](const std::string& name, const std::function<void(FPOp&, std::vector<FPArray>&, std::vector<FPArray>&)>& run) {
    measure_threads(name, next_port(), 1, nv * len, "elem/s", [&](FPOp& op, int, bool warm) {
      std::vector<FPArray> x = random_vectors(op, warm ? 2 : nv, warm ? 64 : len, 10);
      std::vector<FPArray> y = random_vectors(op, warm ? 2 : nv, warm ? 64 : len, 50);
      run(op, x, y);
    });
  };
  vectors("fp.vsum.tolvane.m23e8.l1024.t1", [](FPOp& op, std::vector<FPArray>& x, std::vector<FPArray>&) { op.treesum(x); });
  vectors("fp.vsum.brisel.m23e8.l1024.t1",
          [](FPOp& op, std::vector<FPArray>& x, std::vector<FPArray>&) { op.general_vector_sum(x, 23, 23, 23, 8); });
  vectors("fp.dot.tolvane.m23e8.l1024.t1",
          [](FPOp& op, std::vector<FPArray>& x, std::vector<FPArray>& y) { op.treesum(op.mul(x, y)); });
  vectors("fp.dot.brisel.m23e8.l1024.t1",
          [](FPOp& op, std::vector<FPArray>& x, std::vector<FPArray>& y) { op.dot_product(x, y); });
}

// 32 x 32 times 32 x 32 in (23, 8), the rows of A split over the threads; multiply-adds per second.
void bench_matmul(const std::function<int()>& next_port) {
  const int d = 32;
  double one_thread[2] = {0, 0};
  for (int threads : {1, 4})
    for (bool brisel : {false, true}) {
      const std::string base = std::string("fp.matmul.") + (brisel ? "brisel" : "tolvane") + ".m23e8.d32";
      const std::string name = base + ".t" + std::to_string(threads);
      const double s = measure_threads(name, next_port(), threads, static_cast<double>(d) * d * d, "mac/s",
                      [&](FPOp& op, int thread, bool warm) {
                        const int rows = warm ? 2 : d / threads, inner = warm ? 4 : d;
                        const FPMatrix A(rows, inner, random_shares(op, rows * inner, 23, 8, 70 + thread));
                        const FPMatrix B(inner, d, random_shares(op, inner * d, 23, 8, 90));
                        if (brisel) op.matrix_multiplication_brisel(A, B, 26);
                        else op.matrix_multiplication_tolvane(A, B, 15);
                      });
      if (threads == 1) one_thread[brisel] = s;
      else report(base + ".t4.speedup", one_thread[brisel] / s, "x");
    }
}

// The single-precision addition of kElems numbers split over four worker pairs, against the one
// pair's time of the same call.
void bench_add_threads(const std::function<int()>& next_port, double one_thread_s) {
  const int threads = 4, part = kElems / threads;
  const double s = measure_threads("fp.add.m23e8.t4", next_port(), threads, kElems, "elem/s",
                                   [&](FPOp& op, int thread, bool warm) {
                                     const int n = warm ? 256 : part;
                                     const FPArray x = random_shares(op, n, 23, 8, 110 + thread);
                                     const FPArray y = random_shares(op, n, 23, 8, 130 + thread);
                                     op.add(x, y, false, true, true);
                                   });
  report("fp.add.m23e8.t4.speedup", one_thread_s / s, "x");
}

}  // namespace

int main() {
  // Figures keep the original standard output; everything the library prints goes to the log.
  vesk_bench::StdoutToLog quiet("bench_floating_point");
  figures = quiet.figures();

  // Each run takes its own leased block of free ports.
  vesk_bench::LeaseSequence leases;
  auto next_port = [&] { return leases.next(); };
  for (auto [mb, eb] : {std::pair{23, 8}, std::pair{7, 8}}) {
    const std::string f = ".m" + std::to_string(mb) + "e" + std::to_string(eb) + ".t1";
    const double add_t1 = measure("fp.add" + f, next_port(), mb, eb,
                                  [](FPOp& op, const FPArray& x, const FPArray& y) { op.add(x, y, false, true, true); }, 0);
    if (mb == 23) bench_add_threads(next_port, add_t1);
    measure("fp.mul" + f, next_port(), mb, eb, [](FPOp& op, const FPArray& x, const FPArray& y) { op.mul(x, y, true); },
            0);
    measure("fp.lt" + f, next_port(), mb, eb, [](FPOp& op, const FPArray& x, const FPArray& y) { op.LT(x, y, false); },
            lt_bytes(mb, eb));
  }
  bench_division_and_reductions(next_port);
  bench_matmul(next_port);
  unlink(quiet.path().c_str());
  return 0;
}
