// The piecewise polynomial scheme of the floating-point functions over loopback, both parties in
// this process on one thread pair: the coefficient fetch on its own (8-bit indices, three rows of
// 64 pieces, beside the bytes its lookup and conversion imply), and the whole scheme on the exp2
// table (index, fetch, degree-2 Horner at (27, 8), rounding to 23 bits) beside the same FixOp and
// FPOp calls run one by one, whose summed time and bytes show what composing them costs. Every
// figure is the best of a few runs after a warm-up that also runs the base OTs.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "FloatingPoint/fp-math.h"
#include "FloatingPoint/fp-tables.h"
#include "bench_util.h"
#include "building-blocks/block_costs.h"

using vesk_bench::now_s;

namespace {

constexpr int kElems = 1 << 14;
constexpr int kWarm = 1024;
constexpr int kReps = 3;
FILE* figures = stdout;

void report(const std::string& name, double value, const char* unit) {
  std::fprintf(figures, "%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(figures);
}

// This party's random shares of n working-format fractions in [2^-24, 1): ALICE's drawn from a
// generator both parties seed alike, BOB's completing them.
FPArray fraction_shares(FPOp& op, int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> s(n, 0), z(n);
  std::vector<uint64_t> m(n), e(n);
  for (int i = 0; i < n; ++i) {
    const uint64_t vm = (rng() & ring_mask(27)) | (1ULL << 27), ve = 103 + rng() % 24;
    const uint64_t rm = rng(), re = rng();
    const uint8_t rz = rng() & 1;
    if (op.party == ALICE) m[i] = rm, e[i] = re, z[i] = rz;
    else m[i] = vm - rm, e[i] = ve - re, z[i] = rz;
  }
  return op.input(op.party, n, s.data(), z.data(), m.data(), e.data(), 27, 8);
}

FixArray index_shares(FixOp& fix, int n, int bits, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  for (auto& w : v) {
    const uint64_t value = rng(), mask = rng();
    w = fix.party == ALICE ? mask : value - mask;
  }
  return fix.input(fix.party, n, v.data(), false, bits);
}

// One party's operands of the scheme and what each step leaves for the next.
struct Scheme {
  FPArray x, t;
  FixArray m, e, group, frac, idx;
  std::vector<FPArray> c;
  FPArray p;
};

using Call = std::function<void(FPMath& math, Scheme& s)>;

constexpr int kB = 5, kC = 3;  // the exp2 table's index: 5 fraction bits above 3 exponent bits

// The scheme on the exp2 table, keeping what the steps run one by one take as operands.
void whole_scheme(FPMath& math, Scheme& s) {
  auto [sg, z, m, e] = math.fp_op->get_components(s.t);
  s.m = m, s.e = e;
  s.idx = math.piece_index(fp_pieces::exp2, s.m, s.e);
  s.c = math.fetch_coeffs(fp_pieces::exp2, s.idx);
  s.p = math.horner(s.c, s.t);
  const BoolArray zeros = math.bool_op->input(ALICE, s.t.size, 0);
  math.round_to_caller(s.x, s.p, &zeros, &zeros);
}

// The scheme once more, with what get_idx_from_input forms on the way.
void prepare_steps(FPMath& math, Scheme& s) {
  whole_scheme(math, s);
  s.group = math.fix->mul(math.fix->reduce(math.fix->add(s.e, -fp_pieces::exp2.e0), kB + kC), 1ULL << kB, kB + kC);
  s.frac = math.fix->sub(math.fix->truncate_reduce(s.m, s.m.ell - kB - 1), 1ULL << kB);
}

// The FixOp and FPOp calls of whole_scheme in order: get_idx_from_input's, GetCoeffs, Horner's
// products and sums, the rounding's.
std::vector<Call> scheme_steps() {
  return {
      [](FPMath& math, Scheme& s) { math.fp_op->get_components(s.t); },
      [](FPMath& math, Scheme& s) {
        math.fix->mul(math.fix->reduce(math.fix->add(s.e, -fp_pieces::exp2.e0), kB + kC), 1ULL << kB, kB + kC);
      },
      [](FPMath& math, Scheme& s) { math.fix->sub(math.fix->truncate_reduce(s.m, s.m.ell - kB - 1), 1ULL << kB); },
      [](FPMath& math, Scheme& s) {
        const BoolArray zeros = math.fix->bool_op->input(ALICE, s.m.size, 0);
        math.fix->add(s.group, math.fix->extend(s.frac, kB + kC, zeros.data));
      },
      [](FPMath& math, Scheme& s) {
        math.fp_op->GetCoeffs(exp2_coeffs, exp2_knots_bits, s.idx, fp_pieces::exp2.pieces(), 27, 8);
      },
      [](FPMath& math, Scheme& s) { math.fp_op->mul(s.c[2], s.t, false); },
      [](FPMath& math, Scheme& s) { math.fp_op->add(s.c[2], s.c[1], true, true, false, -1); },
      [](FPMath& math, Scheme& s) { math.fp_op->mul(s.c[1], s.t, false); },
      [](FPMath& math, Scheme& s) { math.fp_op->add(s.c[1], s.c[0], true, true, false, -1); },
      // The rounding to 23 bits: components, the overflow test, the rounding, two selections and
      // the two that clear a zero's mantissa and exponent.
      [](FPMath& math, Scheme& s) {
        auto [sg, z, M, E] = math.fp_op->get_components(s.p);
        const BoolArray fits = math.fix->LT(M, (1ULL << 28) - (1ULL << 3));
        const FixArray Mr = math.fix->round_ties_to_even(M, 4);
        const FixArray Mo = math.fix->if_else(fits, Mr, 1ULL << 23);
        const FixArray Eo = math.fix->if_else(fits, E, math.fix->add(E, 1));
        const BoolArray zeros = math.bool_op->input(ALICE, s.p.size, 0);
        math.fp_op->input(s.x.party, s.x.size, zeros, zeros, math.fix->if_else(zeros, 0, Mo),
                          math.fix->if_else(zeros, 0, Eo), 23, 8);
      },
  };
}

struct Figures {
  double seconds = 1e300;
  uint64_t bytes = 0;  // both parties
};

// Runs every call of `calls` at both parties on one pair of channels: each is warmed up on a
// slice, then timed kReps times; a call's figure is its fastest run and the bytes of its last.
std::vector<Figures> measure(int port, const std::vector<Call>& calls, const Call& prepare) {
  std::vector<Figures> out(calls.size());
  vesk_bench::Barrier barrier;
  std::vector<uint64_t> bytes[3];
  vesk_bench::run_two_parties([&](int party) {
    vesk::IOPack iopack(party, port, "127.0.0.1");
    vesk::OTPack otpack(&iopack, party, false);
    FPMath math(party, &iopack, &otpack);
    Scheme full, warm;
    full.t = fraction_shares(*math.fp_op, kElems, 7);
    full.x = math.fp_op->input<float>(ALICE, kElems, 1.0f, 23, 8, false);
    full.idx = index_shares(*math.fix, kElems, 8, 11);
    warm.t = full.t.subset(0, kWarm), warm.x = full.x.subset(0, kWarm), warm.idx = full.idx.subset(0, kWarm);
    prepare(math, warm);
    prepare(math, full);
    for (size_t k = 0; k < calls.size(); ++k) {
      calls[k](math, warm);
      for (int rep = 0; rep < kReps; ++rep) {
        barrier.wait();
        const uint64_t b0 = iopack.get_comm();
        const double t0 = now_s();
        calls[k](math, full);
        barrier.wait();
        const double t = now_s() - t0;
        if (party == ALICE && t < out[k].seconds) out[k].seconds = t;
        if (rep == kReps - 1) bytes[party].push_back(iopack.get_comm() - b0);
      }
    }
  });
  for (size_t k = 0; k < calls.size(); ++k) out[k].bytes = bytes[1][k] + bytes[2][k];
  return out;
}

}  // namespace

int main() {
  std::optional<vesk_bench::StdoutToLog> quiet;
  quiet.emplace("bench_fp_piecewise");
  figures = quiet->figures();
  vesk_bench::LeaseSequence leases;

  // The fetch the exp2 table needs: one indicator lookup of 8 index bits and 64 pieces, one
  // conversion of the piece bits to 28-bit shares.
  {
    const Call fetch = [](FPMath& math, Scheme& s) {
      math.fp_op->GetCoeffs(exp2_coeffs, exp2_knots_bits, s.idx, fp_pieces::exp2.pieces(), 27, 8);
    };
    const Figures f = measure(leases.next(), {fetch}, [](FPMath&, Scheme&) {})[0];
    const std::string name = "fp.getcoeffs.p64.r3.m27e8.t1";
    report(name + ".rate", kElems / f.seconds, "elem/s");
    report(name + ".bytes_per_elem", static_cast<double>(f.bytes) / kElems, "B");
    report(name + ".bytes_per_elem.analytic", block_costs::lookup(8, 64) + 64 * block_costs::b2a(28), "B");
  }
  {
    const std::vector<Call> steps = scheme_steps();
    std::vector<Call> calls = {whole_scheme};
    calls.insert(calls.end(), steps.begin(), steps.end());
    const std::vector<Figures> f = measure(leases.next(), calls, prepare_steps);
    double seconds = 0, bytes = 0;
    for (size_t k = 1; k < f.size(); ++k) seconds += f[k].seconds, bytes += f[k].bytes;
    const std::string name = "fp.piecewise.exp2.m23e8.t1";
    report(name + ".rate", kElems / f[0].seconds, "elem/s");
    report(name + ".bytes_per_elem", static_cast<double>(f[0].bytes) / kElems, "B");
    report(name + ".steps.rate", kElems / seconds, "elem/s");
    report(name + ".steps.bytes_per_elem", bytes / kElems, "B");
  }
  const std::string log = quiet->path();
  quiet.reset();
  unlink(log.c_str());
  return 0;
}
