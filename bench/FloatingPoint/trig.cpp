// sinpi, cospi, tanpi and erf over loopback, both parties in this process: the whole function
// (elements per second, bytes per element of both parties) beside its steps, the same FixOp, BoolOp,
// FPOp and FPMath calls run one by one on random operands of the same shapes (their cost does not
// depend on the values), whose summed time and bytes show what composing them costs. The local
// calls between them (components, reductions, additions, inputs) send nothing and are left out.
// The .t4 row splits the elements over four thread pairs, each on its own channels, and times the
// steps the same way on all four at once. Each row runs once to warm up, then the fastest of three
// timed runs counts. Progress lines go to a log file.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FloatingPoint/fp-math.h"
#include "FloatingPoint/fp-tables.h"
#include "bench_util.h"
#include "whole_and_steps.h"

using vesk_bench::now_s;

namespace {

constexpr int kElems = 1 << 14;
constexpr int kReps = 3;
constexpr int kWM = FPMath::kWorkM, kWE = FPMath::kWorkE;
FILE* figures = stdout;
std::string only;  // a name prefix from the command line: run only those rows

void report(const std::string& name, double value, const char* unit) {
  std::fprintf(figures, "%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(figures);
}

// This party's random shares of n numbers of (mb, 8) with biased exponents in [e_lo, e_hi]: ALICE's
// drawn from a generator both parties seed alike, BOB's completing them.
FPArray number_shares(FPOp& op, int n, int mb, int e_lo, int e_hi, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> s(n), z(n);
  std::vector<uint64_t> m(n), e(n);
  for (int i = 0; i < n; ++i) {
    const uint64_t vm = (rng() & ring_mask(mb)) | (1ULL << mb), ve = e_lo + rng() % (e_hi - e_lo + 1);
    const uint64_t rm = rng(), re = rng();
    const uint8_t rs = rng() & 1, rz = rng() & 1, vs = rng() & 1;
    if (op.party == ALICE) m[i] = rm, e[i] = re, s[i] = rs, z[i] = rz;
    else m[i] = vm - rm, e[i] = ve - re, s[i] = vs ^ rs, z[i] = rz;
  }
  return op.input(op.party, n, s.data(), z.data(), m.data(), e.data(), mb, 8);
}

// One party's operands on one thread pair: the function's input x in (mb, 8), a working-format
// array, random bits and random fixed-point shares of any width on demand.
struct Ops {
  FPMath& m;
  FixOp* fix;
  BoolOp* bop;
  FPOp* fp;
  int n, mb;
  FPArray x, w, pi;
  BoolArray bit, one;
  std::map<int, FixArray> fixed;
  std::mt19937_64 rng;

  Ops(FPMath& m, int n, int mb, uint64_t seed)
      : m(m), fix(m.fix), bop(m.bool_op), fp(m.fp_op), n(n), mb(mb), rng(seed + m.party) {
    x = number_shares(*fp, n, mb, 110, 140, seed);
    w = number_shares(*fp, n, kWM, 110, 140, seed + 1);
    pi = fp->input<double>(PUBLIC, n, 3.141592653589793, kWM, kWE, false);
    std::vector<uint8_t> b(n);
    for (auto& v : b) v = rng() & 1;
    bit = bop->input(m.party, n, b.data());
    one = bop->input(ALICE, n, 1);
  }
  // Random shares at width ell, unsigned; e(10) is an exponent, signed.
  const FixArray& u(int ell) { return shares(ell, false); }
  const FixArray& e() { return shares(kWE + 2, true); }
  std::vector<FPArray> rows(int R) const { return std::vector<FPArray>(R, w); }

 private:
  const FixArray& shares(int ell, bool signed_) {
    const int key = 2 * ell + signed_;
    auto it = fixed.find(key);
    if (it != fixed.end()) return it->second;
    std::vector<uint64_t> v(n);
    for (auto& a : v) a = rng() & ring_mask(ell);
    return fixed[key] = fix->input(m.party, n, v.data(), signed_, ell, 0);
  }
};

using Call = std::function<void(Ops&)>;

// ---- the steps of each function, in its order ---------------------------------------------------------

namespace steps {

Call lt(int ell, uint64_t c, bool exponent = false) {
  return [=](Ops& o) { o.fix->LT(exponent ? o.e() : o.u(ell), c); };
}
Call lt_e(uint64_t c) { return lt(0, c, true); }
Call ge_e(uint64_t c) { return [=](Ops& o) { o.fix->GE(o.e(), c); }; }
Call eq_e(uint64_t c) { return [=](Ops& o) { o.fix->EQ(o.e(), c); }; }
Call eq(int ell, uint64_t c) { return [=](Ops& o) { o.fix->EQ(o.u(ell), c); }; }
Call mux(int ell) { return [=](Ops& o) { o.fix->if_else(o.bit, o.u(ell), o.u(ell)); }; }
Call mux_e() { return [](Ops& o) { o.fix->if_else(o.bit, o.e(), o.e()); }; }
Call mux_const(int ell, uint64_t c) { return [=](Ops& o) { o.fix->if_else(o.bit, c, o.u(ell)); }; }
Call mux_e_const(uint64_t c) { return [=](Ops& o) { o.fix->if_else(o.bit, c, o.e()); }; }
Call wrap(int ell) { return [=](Ops& o) { o.fix->msb2wrap(o.u(ell), o.bit.data); }; }
Call truncate(int ell, int sh) { return [=](Ops& o) { o.fix->truncate_reduce(o.u(ell), sh, o.bit.data); }; }
Call extend(int ell, int to) { return [=](Ops& o) { o.fix->extend(o.u(ell), to, o.bit.data); }; }
Call left_shift(int ell_out, int bound) {
  return [=](Ops& o) { o.fix->left_shift(o.u(o.mb + 1), o.u(10), ell_out, bound, o.one.data); };
}
Call bool_and = [](Ops& o) { o.bop->AND(o.bit, o.bit); };
Call bool_or = [](Ops& o) { o.bop->OR(o.bit, o.bit); };
Call bool_mux = [](Ops& o) { o.bop->if_else(o.bit, o.bit, o.bit); };
Call bool_mux_const = [](Ops& o) { o.bop->if_else(o.bit, 0, o.bit); };
Call fp_mux = [](Ops& o) { o.fp->if_else(o.bit, o.w, o.w); };
Call fp_mul_pi = [](Ops& o) { o.fp->mul(o.w, o.pi, true); };
Call merge(double c) { return [=](Ops& o) { o.m.merge_constant(o.bit, c, o.w); }; }
Call round_to_caller = [](Ops& o) { o.m.round_to_caller(o.x, o.w, &o.bit, nullptr); };
Call index(const PiecewiseTable& t, int ell) { return [&t, ell](Ops& o) { o.m.piece_index(t, o.u(ell), o.e()); }; }

// sinpi_core from the reduced argument on: the fraction's top bit, the wraps, the parity, r, its
// zero test and conversion, both indices, the coefficients and the odd polynomial.
std::vector<Call> core(int mb, bool cos) {
  const int F = mb + 14;
  const PiecewiseTable& s = cos ? fp_pieces::cos_small : fp_pieces::sin_small;
  const PiecewiseTable& m = cos ? fp_pieces::cos_main : fp_pieces::sin_main;
  return {lt(F, 0), wrap(F), truncate(F + 1, F), extend(F, F + 1), mux(F + 1), eq(F + 1, 0),
          [=](Ops& o) { o.m.to_working(o.x, o.u(F + 1), F, &o.bit); },
          lt_e(122), index(s, kWM + 1), index(m, kWM + 1), eq_e(126), mux_const(7, 127),
          [&s, &m](Ops& o) { o.m.fetch_small_main(s, o.u(4), m, o.u(7), o.bit); },
          [](Ops& o) { o.m.horner_odd(o.rows(3), o.w, true); }};
}

std::vector<Call> sinpi(int mb) {
  std::vector<Call> v = {left_shift(mb + 16, 37)};
  for (const Call& c : core(mb, false)) v.push_back(c);
  for (const Call& c : {lt_e(113), lt_e(113), bool_or, fp_mux, fp_mul_pi, fp_mux, bool_mux_const, ge_e(150), merge(0.0),
                        round_to_caller})
    v.push_back(c);
  return v;
}

std::vector<Call> cospi(int mb) {
  std::vector<Call> v = {left_shift(mb + 16, 37)};
  for (const Call& c : core(mb, true)) v.push_back(c);
  for (const Call& c : {lt_e(113), fp_mul_pi, fp_mux, Call([](Ops& o) { o.fix->MSB_and_zero_test(o.e()); }),
                        merge(1.0)})
    v.push_back(c);
  if (mb == 23) v.push_back(bool_and);
  for (const Call& c : {lt_e(113), merge(1.0), round_to_caller}) v.push_back(c);
  return v;
}

std::vector<Call> tanpi(int mb) {
  const int F = mb + 9;
  return {ge_e(118), left_shift(mb + 10, 31),
          // the reflections
          lt(F, 0), mux(F), Call([=](Ops& o) { o.fix->GE(o.u(F), uint64_t{1} << (mb + 7)); }), mux(F),
          // the split into a table point and a remainder
          lt(mb, 0), wrap(mb), truncate(F, mb), extend(mb, mb + 1), eq(mb + 1, 0), eq(9, 0), bool_and,
          [=](Ops& o) {
            FixArray tm = o.u(mb + 1), te = o.fix->input(PUBLIC, o.n, 0, true, kWE + 2, 0);
            o.fp->normalize(tm, te, mb - 118, mb + 1);
          },
          bool_and, mux_const(mb + 1, uint64_t{1} << mb), mux_e_const(118), mux_e_const(0),
          [](Ops& o) { o.fix->B2A(o.bit, false, 9); },
          // small arguments
          mux(mb + 1), mux_e(), bool_mux, bool_and, bool_and, mux_const(9, 0),
          // tan(pi t), the table and the addition formula
          lt_e(113), index(fp_pieces::tan, mb + 1),
          [](Ops& o) { o.m.fetch_coeffs(fp_pieces::tan, o.u(5)); },
          [](Ops& o) { o.m.horner_odd(o.rows(2), o.w, false); }, fp_mul_pi, fp_mux,
          [](Ops& o) { o.fp->LUT(tan_N, o.u(7), kWM, kWE); },
          [](Ops& o) { o.fp->add(o.w, o.w, true, true, false, -1); }, [](Ops& o) { o.fp->mul(o.w, o.w, false); },
          [](Ops& o) { o.fp->sub(o.w, o.w, true, false, false); }, fp_mux, fp_mux,
          [](Ops& o) { o.fp->div(o.w, o.w, true, false); },
          // the poles and the special arguments
          bool_and, merge(std::numeric_limits<double>::infinity()), ge_e(150), merge(0.0), lt_e(113), fp_mul_pi,
          fp_mux, round_to_caller};
}

std::vector<Call> erf() {
  return {lt_e(127), lt_e(122), mux_e_const(121), index(fp_pieces::erf_small, kWM + 1),
          index(fp_pieces::erf_main, kWM + 1),
          [](Ops& o) { o.m.fetch_small_main(fp_pieces::erf_small, o.u(6), fp_pieces::erf_main, o.u(6), o.bit); },
          [](Ops& o) { o.m.horner(o.rows(4), o.w); }, lt_e(115), fp_mul_pi, fp_mux,
          [](Ops& o) { o.fp->GE<double>(o.x, 3.875, false); }, merge(1.0), round_to_caller};
}

}  // namespace steps

struct Row {
  std::string name;
  int mb, threads;
  Call whole;
  std::vector<Call> parts;
};

void measure(const Row& row, int port) {
  if (row.name.compare(0, only.size(), only) != 0) return;
  const int T = row.threads, per = kElems / T;
  vesk_bench::Barrier barrier(2 * T);
  double t_whole = 0, t_steps = 0;
  std::vector<uint64_t> b_whole(2 * T), b_steps(2 * T);
  auto worker = [&](int party, int t) {
    vesk::IOPack iopack(party, port + t, "127.0.0.1");
    // Odd threads play the other role, as the floating-point start-up arranges.
    const int role = t % 2 ? 3 - party : party;
    vesk::OTPack otpack(&iopack, role, false);
    FPMath m(role, &iopack, &otpack);
    Ops o(m, per, row.mb, 5 + t);
    row.whole(o);  // warm-up: base OTs and first-touch buffers
    std::vector<std::function<void()>> parts;
    for (const Call& c : row.parts) {
      c(o);
      parts.push_back([&o, &c] { c(o); });
    }
    const vesk_bench::WholeAndSteps r =
        vesk_bench::time_whole_and_steps(barrier, iopack, kReps, [&] { row.whole(o); }, parts);
    if (party == ALICE && t == 0) t_whole = r.whole_s, t_steps = r.steps_s;
    b_whole[2 * t + party - 1] = r.whole_bytes, b_steps[2 * t + party - 1] = r.steps_bytes;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < T; ++t)
    for (int party : {ALICE, BOB}) threads.emplace_back(worker, party, t);
  for (auto& th : threads) th.join();
  double bw = 0, bs = 0;
  for (int k = 0; k < 2 * T; ++k) bw += b_whole[k], bs += b_steps[k];
  const double n = static_cast<double>(per) * T;
  report(row.name + ".rate", n / t_whole, "elem/s");
  report(row.name + ".bytes_per_elem", bw / n, "B");
  report(row.name + ".steps.rate", n / t_steps, "elem/s");
  report(row.name + ".steps.bytes_per_elem", bs / n, "B");
}

std::vector<Row> rows() {
  std::vector<Row> r;
  for (int mb : {23, 7}) {
    const std::string f = ".m" + std::to_string(mb) + "e8.t1";
    r.push_back({"fp.sinpi" + f, mb, 1, [](Ops& o) { o.m.sinpi(o.x); }, steps::sinpi(mb)});
    r.push_back({"fp.cospi" + f, mb, 1, [](Ops& o) { o.m.cospi(o.x); }, steps::cospi(mb)});
    r.push_back({"fp.tanpi" + f, mb, 1, [](Ops& o) { o.m.tanpi(o.x); }, steps::tanpi(mb)});
    r.push_back({"fp.erf" + f, mb, 1, [](Ops& o) { o.m.erf(o.x); }, steps::erf()});
  }
  r.push_back({"fp.sinpi.m23e8.t4", 23, 4, [](Ops& o) { o.m.sinpi(o.x); }, steps::sinpi(23)});
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  vesk_bench::StdoutToLog quiet("bench_fp_trig");
  figures = quiet.figures();
  vesk_bench::LeaseSequence leases;
  for (const Row& row : rows()) measure(row, leases.next());
  unlink(quiet.path().c_str());
  return 0;
}
