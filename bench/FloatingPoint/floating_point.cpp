// FPOp over loopback, both parties in this process on one thread pair: elements per second and
// bytes sent per element (both parties, all channels) of the exact addition, the product and the
// comparison, in single precision and bfloat16. Each operation runs once on a slice to warm up
// (base OTs run on first use) before it is timed. The library's progress lines go to a log file;
// only the figures reach standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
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

void measure(const std::string& name, int port, int mb, int eb, const Operation& op, double analytic_bytes) {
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
}

// Two mantissa widenings with a known top bit, one comparison with equality on the key width,
// and six ANDs (two in the zero test of the difference, four in the sign handling).
double lt_bytes(int mb, int eb) {
  const int key = mb + eb + 2;
  return 2 * block_costs::z_extend(mb + 1, key, true) + block_costs::cmp_eq(key) + 6 * block_costs::and_gate();
}

}  // namespace

int main() {
  // Figures keep the original standard output; everything the library prints goes to the log.
  const std::string log = "/tmp/vesk-bench-floating-point." + std::to_string(getpid()) + ".log";
  const int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int out = dup(STDOUT_FILENO);
  if (lf < 0 || out < 0 || (figures = fdopen(out, "w")) == nullptr || dup2(lf, STDOUT_FILENO) < 0) {
    std::perror("bench_floating_point: log");
    return 1;
  }
  close(lf);

  int port = 29000;
  auto next_port = [&] { return port += 128; };
  for (auto [mb, eb] : {std::pair{23, 8}, std::pair{7, 8}}) {
    const std::string f = ".m" + std::to_string(mb) + "e" + std::to_string(eb) + ".t1";
    measure("fp.add" + f, next_port(), mb, eb,
            [](FPOp& op, const FPArray& x, const FPArray& y) { op.add(x, y, false, true, true); }, 0);
    measure("fp.mul" + f, next_port(), mb, eb, [](FPOp& op, const FPArray& x, const FPArray& y) { op.mul(x, y, true); },
            0);
    measure("fp.lt" + f, next_port(), mb, eb, [](FPOp& op, const FPArray& x, const FPArray& y) { op.LT(x, y, false); },
            lt_bytes(mb, eb));
  }
  unlink(log.c_str());
  return 0;
}
