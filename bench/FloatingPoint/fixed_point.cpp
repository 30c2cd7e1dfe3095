// FixOp over loopback, both parties in this process on one thread pair: elements per second and
// bytes sent per element (both parties, all channels), beside the figure the message sequence
// implies. Each operation runs once to warm up (base OTs run on first use), then the fastest of
// three timed runs counts. The library's progress lines go to a log file; only the figures reach
// standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FloatingPoint/fixed-op.h"
#include "bench_util.h"
#include "building-blocks/block_costs.h"

using vesk_bench::now_s;

namespace {

constexpr int kElems = 1 << 16, kReps = 3;
FILE* figures = stdout;
std::string only;  // a name prefix from the command line: run only those rows

void report(const std::string& name, double value, const char* unit) {
  std::fprintf(figures, "%s %.4g %s\n", name.c_str(), value, unit);
  std::fflush(figures);
}

// One party's view of a benchmark row: the operation on its FixOp and its own operands.
using Operation = std::function<void(FixOp& op, const FixArray& x, const FixArray& y)>;

// Random secret operands of ell bits held as shares by both parties.
struct Operands {
  std::vector<uint64_t> share[3];
};

Operands random_operands(int ell, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Operands o;
  for (int p : {1, 2}) {
    o.share[p].resize(kElems);
    for (auto& v : o.share[p]) v = rng() & ring_mask(ell);
  }
  return o;
}

void measure(const std::string& name, int port, int ell, const Operation& op, double analytic_bytes) {
  if (name.compare(0, only.size(), only) != 0) return;
  const Operands x = random_operands(ell, 1), y = random_operands(ell, 2);
  vesk_bench::Barrier barrier;
  double elapsed = 0;
  uint64_t bytes[3] = {0, 0, 0};
  vesk_bench::run_two_parties([&](int party) {
    vesk::IOPack iopack(party, port, "127.0.0.1");
    vesk::OTPack otpack(&iopack, party, false);
    FixOp fix(party, &iopack, &otpack);
    const FixArray X = fix.input(party, kElems, x.share[party].data(), true, ell);
    const FixArray Y = fix.input(party, kElems, y.share[party].data(), true, ell);
    op(fix, X.subset(0, 1024), Y.subset(0, 1024));  // warm-up: base OTs and first-touch buffers
    // The fastest of a few runs: the machine is shared, and a slow run says little of the protocol.
    for (int rep = 0; rep < kReps; ++rep) {
      barrier.wait();
      const uint64_t b0 = iopack.get_comm();
      const double t0 = now_s();
      op(fix, X, Y);
      barrier.wait();
      const double t = now_s() - t0;
      if (party == ALICE && (rep == 0 || t < elapsed)) elapsed = t;
      bytes[party] = iopack.get_comm() - b0;
    }
  });
  report(name + ".rate", kElems / elapsed, "elem/s");
  report(name + ".bytes_per_elem", static_cast<double>(bytes[1] + bytes[2]) / kElems, "B");
  report(name + ".bytes_per_elem.analytic", analytic_bytes, "B");
}

// Cross terms of an ell x ell -> ell product: ell correlated OTs each way, bit b's messages of
// ell - b bits; no wrap correction fits at the result width.
double product_bytes(int ell) {
  double per_direction = 0;
  for (int b = 0; b < ell; ++b) per_direction += block_costs::iknp_cot(ell - b);
  return 2 * per_direction;
}

// Rows of kRowLen elements cut from x: the arrays max reduces, kElems / kRowLen of them for the full operand.
constexpr int kRowLen = 16;
std::vector<FixArray> rows_of(const FixArray& x) {
  std::vector<FixArray> rows;
  for (int i = 0; i + kRowLen <= x.size; i += kRowLen) rows.push_back(x.subset(i, i + kRowLen));
  return rows;
}

// Per input element (L - 1) / L of one comparison of the ell-bit difference's MSB and one selection.
double max_bytes(int ell) {
  return (kRowLen - 1.0) / kRowLen * (block_costs::cmp(ell - 1) + block_costs::mux(ell));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  // Figures keep the original standard output; everything the library prints goes to the log.
  vesk_bench::StdoutToLog quiet("bench_fixed_point");
  figures = quiet.figures();

  // Each run takes its own leased block of free ports.
  vesk_bench::LeaseSequence leases;
  auto next_port = [&] { return leases.next(); };
  for (int ell : {32, 64}) {
    const std::string l = ".l" + std::to_string(ell) + ".t1";
    measure("fixed.add" + l, next_port(), ell, [](FixOp& f, const FixArray& x, const FixArray& y) { f.add(x, y); }, 0);
    measure("fixed.mul" + l, next_port(), ell,
            [ell](FixOp& f, const FixArray& x, const FixArray& y) { f.mul(x, y, ell); }, product_bytes(ell));
    measure("fixed.lt" + l, next_port(), ell, [](FixOp& f, const FixArray& x, const FixArray& y) { f.LT(x, y); },
            block_costs::cmp(ell - 1));
    // 4096 arrays of 16: four levels, each one batched comparison and selection over all arrays.
    measure("fixed.max" + l, next_port(), ell, [](FixOp& f, const FixArray& x, const FixArray&) { f.max(rows_of(x)); },
            max_bytes(ell));
  }
  for (auto [ell, sh] : {std::pair{32, 12}, std::pair{64, 16}}) {
    const std::string name = "fixed.trunc.l" + std::to_string(ell) + ".s" + std::to_string(sh) + ".t1";
    measure(name, next_port(), ell, [sh = sh](FixOp& f, const FixArray& x, const FixArray&) { f.right_shift(x, sh); },
            block_costs::truncate(ell, sh, false));
  }
  unlink(quiet.path().c_str());
  return 0;
}
