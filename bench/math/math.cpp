// The fixed-point math functions over loopback, both parties in this process on one thread pair:
// elements per second (best of a few runs after a warm-up that also runs the base OTs), bytes sent
// per element by both parties beside the sum of the building blocks' figures along the steps, and
// the same steps run one by one as separate calls, whose summed time shows what composing costs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "building-blocks/aux-protocols.h"
#include "building-blocks/block_costs.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "math/math-functions.h"
#include "ot-products/linear-ot.h"

using vesk_bench::now_s;
using vesk_bench::report;

namespace {

constexpr int kElems = 1 << 14;
constexpr int kReps = 3;
// It bounds every count a step maker gets: x, y, bits and bits2 are sized by it. The largest used
// is b2a(B, B) in the square root, where a 32-bit input gives B = 31.
constexpr int kMaxCount = 64;  // the widest step runs over kElems * 64 values (one bit per position)

// The 64-bit case is split off because shifting a 64-bit word by 64 is undefined in C++.
uint64_t mask(int bw) { return bw >= 64 ? ~0ULL : (1ULL << bw) - 1; }

// One party's function object and scratch inputs: random shares and bit shares for the steps,
// shares of meaningful values for the functions.
struct Party {
  int role;
  MathFunctions* math;
  // Steps read x or z and write mostly into y. z has just kElems values, so only steps with a
  // count of 1 may use it.
  std::vector<uint64_t> x, y, z;
  // msb and msnzb overwrite bits and and_gates overwrites bits2, so later steps take whatever
  // shares the earlier ones left there as selectors and hints.
  std::vector<uint8_t> bits, bits2;
  std::vector<uint64_t> value[3];  // function inputs of up to three kinds
};

using Run = std::function<void(Party&)>;

// One building-block call of a function's steps: its bytes per element and the call itself.
struct Step {
  double bytes;
  Run run;
};

namespace cost {
using namespace block_costs;

// Splits the value into nd 8-bit digits, the top one holding the remaining `last` bits. For bw =
// 31, nd = 4, last = 7 and o = 5: three 8-bit lookups and one 7-bit lookup, four extensions from 3
// to 5 bits, 2 + 3 AND gates and four muxes of 5 bits.
double msnzb_index(int bw) {
  const int nd = (bw + 7) / 8, last = bw - 8 * (nd - 1);
  int o = 0;
  while ((1 << o) < bw) ++o;
  const int entry = 4;  // three bits of position within an 8-bit digit and a zero flag
  const double digits = (nd - 1) * (cmp_eq(8) + and_gate()) + nd * b2a(8);
  const double lookups = last == 8 ? nd * lookup(8, entry) : (nd - 1) * lookup(8, entry) + lookup(last, entry);
  // A digit's 3-bit position needs widening only when the whole index is longer, that is, for bw
  // above 8.
  const double widen = entry - 1 < o ? nd * z_extend(entry - 1, o, false) : 0;
  const double lead = nd >= 2 ? (nd - 2) * and_gate() + (nd - 1) * and_gate() : 0;
  return digits + lookups + widen + lead + nd * mux(o);
}

double msnzb_one_hot(int bw) {
  int o = 0;
  while ((1 << o) < bw) ++o;
  // One more lookup turns the o-bit index into a bw-bit entry with a single bit set.
  return msnzb_index(bw) + lookup(o, bw);
}

double digits(int bw) {
  const int nd = (bw + 7) / 8;
  return (nd - 1) * (cmp_eq(8) + and_gate()) + nd * b2a(8);
}

}  // namespace cost

// Step makers; `count` multiplies the elements of one call, as the functions batch them.
Step msb(int bw, int count = 1) {
  return {count * block_costs::cmp(bw - 1),
          [=](Party& p) { p.math->aux->MSB(p.x.data(), p.bits.data(), kElems * count, bw); }};
}
Step b2a(int l, int count = 1) {
  return {count * block_costs::b2a(l), [=](Party& p) { p.math->aux->B2A(p.bits.data(), p.y.data(), kElems * count, l); }};
}
Step and_gates(int count = 1) {
  return {count * block_costs::and_gate(), [=](Party& p) {
            p.math->aux->AND(p.bits.data(), p.bits2.data(), p.bits2.data(), kElems * count);
          }};
}
Step mux(int l, int count = 1) {
  return {count * block_costs::mux(l), [=](Party& p) {
            p.math->aux->multiplexer(p.bits.data(), p.x.data(), p.y.data(), kElems * count, l, l);
          }};
}
// ALICE supplies one table per instance and BOB the indices, so the two roles make different
// calls. ALICE fills her tables inside the run, which puts that work in the step's time: eight
// index bits with count 4 make 65536 rows of 256 entries.
Step lookup(int bw_x, int bw_y, int count = 1) {
  return {count * block_costs::lookup(bw_x, bw_y), [=](Party& p) {
            const size_t n = static_cast<size_t>(kElems) * count, row = size_t{1} << bw_x;
            if (p.role == vesk::ALICE) {
              std::vector<unsigned long> table(n * row);
              std::vector<unsigned long*> rows(n);
              for (size_t i = 0; i < n; ++i) {
                rows[i] = table.data() + i * row;
                for (size_t j = 0; j < row; ++j) rows[i][j] = (p.x[i] + j) & mask(bw_y);
              }
              p.math->aux->lookup_table<unsigned long>(rows.data(), nullptr, nullptr, static_cast<int>(n), bw_x, bw_y);
            } else {
              p.math->aux->lookup_table<unsigned long>(nullptr, p.x.data(), p.y.data(), static_cast<int>(n), bw_x, bw_y);
            }
          }};
}
// With a hint, the shares in bits are passed as the operand's known top bits, and the cost formula
// is told the same, so both must use one flag.
Step zext(int from, int to, bool hint) {
  return {block_costs::z_extend(from, to, hint), [=](Party& p) {
            p.math->xt->z_extend(kElems, p.z.data(), p.y.data(), from, to, hint ? p.bits.data() : nullptr);
          }};
}
Step sext(int from, int to, bool hint) {
  return {block_costs::z_extend(from, to, hint), [=](Party& p) {
            p.math->xt->s_extend(kElems, p.z.data(), p.y.data(), from, to, hint ? p.bits.data() : nullptr);
          }};
}
// The result keeps bw - s bits, which is how the step lists below chain their widths. The library
// call takes the shift before the width, the reverse of this maker.
Step trunc(int bw, int s) {
  return {block_costs::truncate_and_reduce(bw, s),
          [=](Party& p) { p.math->trunc->truncate_and_reduce(kElems, p.z.data(), p.y.data(), s, bw); }};
}
// a and b are the operand widths and c the product width. Both operands are the same z.
Step had(int a, int b, int c, bool is_signed, bool hint_a, bool hint_b) {
  return {cost::hadamard(a, b, c, hint_a, hint_b), [=](Party& p) {
            p.math->mult->hadamard_product(kElems, p.z.data(), p.z.data(), p.y.data(), a, b, c, is_signed, false,
                                           MultMode::None, hint_a ? p.bits.data() : nullptr,
                                           hint_b ? p.bits.data() : nullptr);
          }};
}
Step digits(int bw) {
  return {cost::digits(bw),
          [=](Party& p) { p.math->aux->digit_decomposition_vesk(kElems, p.z.data(), p.y.data(), bw, 8, false); }};
}
Step msnzb(int bw) {
  return {cost::msnzb_one_hot(bw),
          [=](Party& p) { p.math->aux->msnzb_one_hot(p.z.data(), p.bits.data(), bw, kElems, 8); }};
}

using Steps = std::vector<Step>;
void append(Steps& to, const Steps& from) { to.insert(to.end(), from.begin(), from.end()); }

// The calls of div without normalisation, in order.
Steps div_steps(int bw_nm, int bw_dn, int bw_out, int s_nm, int s_dn, int s_out) {
  const int m = div_lookup_bits(s_out), s1 = s_dn, W = s_dn + 2, E = bw_nm + s_out - s_nm;
  Steps s = {trunc(s1, s1 - m), lookup(m, 3 * m + 7)};
  if (s1 > m) append(s, {had(m + 4, s1 - m, s1 + 4, false, true, false), zext(s1 + 4, s1 + m + 4, true)});
  append(s, {trunc(m + s1 + 4, m + s1 + 3 - s_out), msb(bw_nm), had(bw_nm, s_out + 1, bw_nm + s_out, true, true, true),
             trunc(bw_nm + s_out, s_nm)});
  if (E < bw_out) s.push_back(sext(E, bw_out, true));
  // The refinement multiplies the s_out + 1 bit reciprocal by the divisor, cuts the product to
  // s_out + 2 bits and scales the quotient by it. The last truncation returns to bw_out bits.
  if (s_out > div_refine_above) {
    if (bw_dn < W) s.push_back(zext(bw_dn, W, false));
    append(s, {had(s_out + 1, W, s1 + s_out + 2, false, true, true), trunc(s1 + s_out + 2, s1),
               had(bw_out, s_out + 2, bw_out + s_out, true, true, true), trunc(bw_out + s_out, s_out)});
  }
  return s;
}

// One lookup per 8-bit digit, then nd - 1 products join the factors. Each product has 2 * s_y + 2
// bits and loses s_y, returning to W. At 16 bits and scale 12 that is two lookups and one product
// of 26 bits cut to 14.
Steps exp_steps(int bw_x, int bw_y, int s_y) {
  const int W = s_y + 2, nd = (bw_x + 7) / 8, last = bw_x - 8 * (nd - 1);
  Steps s = {digits(bw_x)};
  if (last == 8) {
    s.push_back(lookup(8, W, nd));
  } else {
    // With a single short digit there are no full ones, so the step with count 0 is left out.
    if (nd > 1) s.push_back(lookup(8, W, nd - 1));
    s.push_back(lookup(last, W));
  }
  for (int k = 1; k < nd; ++k) append(s, {had(W, W, 2 * s_y + 2, false, true, true), trunc(2 * s_y + 2, s_y)});
  if (W < bw_y) s.push_back(zext(W, bw_y, true));
  return s;
}

// Sign, -|x|, the exponential, 1 + e lowered below 2 and the division: what sigmoid and tanh share.
Steps activation_head(int bw_x, int s_y) {
  const int W = s_y + 2;
  Steps s = {msb(bw_x), mux(bw_x)};
  // Passing W as the output width drops the final extension, as the exponential is used at W bits.
  // The division is appended by the callers, whose numerators differ.
  append(s, exp_steps(bw_x, W, s_y));
  append(s, {msb(W), b2a(W)});
  return s;
}

Steps sigmoid_steps(int bw_x, int bw_y, int s_y) {
  const int W = s_y + 2;
  Steps s = activation_head(bw_x, s_y);
  // The numerator has 2 bits at scale 0, so this is a reciprocal. With e = exp(-|x|), sigmoid is 1
  // / (1 + e) or e / (1 + e) by the sign of x, so one mux and one product after it serve both
  // cases.
  append(s, div_steps(2, W, W, 0, s_y, s_y));
  append(s, {mux(W), had(W, W, 2 * s_y + 2, false, true, true), trunc(2 * s_y + 2, s_y)});
  if (W < bw_y) s.push_back(zext(W, bw_y, true));
  return s;
}

Steps tanh_steps(int bw_x, int bw_y, int s_y) {
  const int W = s_y + 2;
  Steps s = activation_head(bw_x, s_y);
  append(s, div_steps(W, W, W, s_y, s_y, s_y));
  s.push_back(mux(W));
  // Unlike sigmoid, the result can be negative and its sign is not known beforehand, hence a sign
  // extension without a hint.
  if (W < bw_y) s.push_back(sext(W, bw_y, false));
  return s;
}

// V is the width of the last factor and C the final shift. At 32 bits and scale 12 there is no
// corner case, so V = 16, and C is 6 for the root and 9 for the inverse. The results have L = 23
// and 20 bits, both extended to 32.
Steps sqrt_steps(int bw_x, int bw_y, int s_x, int s_y, bool inverse) {
  const int m = sqrt_lookup_bits(s_y), B = bw_x - 1;
  const bool corner = inverse ? (bw_x % 2 == 0 && s_x % 2 != 0) : (bw_x % 2 != 0 && s_x % 2 != 0);
  const int V = bw_x / 2 + (corner ? 1 : 0);
  const int C = inverse ? (bw_x - 1 - s_x) / 2 : (s_x + 1) / 2;
  Steps s = {msnzb(B), b2a(B, B), had(B, B, B, false, false, false), trunc(bw_x - 2, bw_x - 2 - m),
             lookup(m + 1, m + 3), zext(B, bw_x, false), mux(bw_x)};
  if (!inverse) append(s, {had(bw_x, m + 3, m + bw_x + 1, false, false, false), trunc(m + bw_x + 1, m + bw_x - s_y)});
  s.push_back(trunc(bw_x, bw_x - 2 - s_y));
  for (int it = 0; it < sqrt_iterations(s_y); ++it) {
    // The first round starts from the short m + 3 bit table entry, so its square is narrower than
    // in later rounds, where the operands have grown to the full s_y + 2 bits.
    if (it == 0)
      append(s, {had(m + 3, m + 3, 2 * m + 5, false, false, false),
                 had(2 * m + 5, s_y + 2, s_y + 2 * m + 6, false, false, false), trunc(s_y + 2 * m + 6, 2 * m + 4)});
    else
      append(s, {had(s_y + 2, s_y + 2, 2 * s_y + 3, false, false, false), trunc(2 * s_y + 3, s_y + 2),
                 had(s_y + 1, s_y + 2, 2 * s_y + 2, false, false, false), trunc(2 * s_y + 2, s_y)});
    // Only the inverse still multiplies the short entry here. The plain root already has s_y + 1
    // bits from the product before the loop.
    if (inverse && it == 0)
      append(s, {had(m + 3, s_y + 2, m + s_y + 4, false, false, false), trunc(m + s_y + 4, m + 3)});
    else
      append(s, {had(s_y + 1, s_y + 2, 2 * s_y + 2, false, false, false), trunc(2 * s_y + 2, s_y + 1)});
  }
  const int L = s_y + 1 + V - C;
  append(s, {had(s_y + 1, V, s_y + 1 + V, false, false, false), trunc(s_y + 1 + V, C)});
  if (L < bw_y) s.push_back(zext(L, bw_y, false));
  return s;
}

struct Bench {
  std::string name;
  Run run;
  Steps steps;
};

std::vector<Bench> benches() {
  const int n = kElems;
  // The other lambdas copy this one through [=]; a reference would dangle once the list is
  // returned.
  auto out = [](Party& p) { return p.y.data(); };
  return {
      {"fixed.div.l16.s12",
       [=](Party& p) {
         p.math->div(n, p.value[0].data(), p.value[1].data(), out(p), 16, 16, 16, 12, 12, 12, true, false);
       },
       div_steps(16, 16, 16, 12, 12, 12)},
      {"fixed.div.l32.s24",
       [=](Party& p) {
         p.math->div(n, p.value[0].data(), p.value[2].data(), out(p), 32, 32, 32, 24, 24, 24, true, false);
       },
       div_steps(32, 32, 32, 24, 24, 24)},
      {"fixed.exp.l16.s12", [=](Party& p) { p.math->lookup_table_exp(n, p.value[0].data(), out(p), 16, 16, 12, 12); },
       exp_steps(16, 16, 12)},
      {"fixed.exp.l32.s12", [=](Party& p) { p.math->lookup_table_exp(n, p.value[0].data(), out(p), 32, 32, 12, 12); },
       exp_steps(32, 32, 12)},
      {"fixed.sigmoid.l16.s12", [=](Party& p) { p.math->sigmoid(n, p.value[0].data(), out(p), 16, 16, 12, 12); },
       sigmoid_steps(16, 16, 12)},
      {"fixed.tanh.l16.s12", [=](Party& p) { p.math->tanh(n, p.value[0].data(), out(p), 16, 16, 12, 12); },
       tanh_steps(16, 16, 12)},
      {"fixed.sqrt.l32.s12", [=](Party& p) { p.math->sqrt(n, p.value[2].data(), out(p), 32, 32, 12, 12, false); },
       sqrt_steps(32, 32, 12, 12, false)},
      {"fixed.sqrt.l32.s12.inverse",
       [=](Party& p) { p.math->sqrt(n, p.value[2].data(), out(p), 32, 32, 12, 12, true); },
       sqrt_steps(32, 32, 12, 12, true)},
      {"fixed.relu.l16", [=](Party& p) { p.math->ReLU(n, p.value[0].data(), out(p), 16, 0); }, {msb(16), mux(16)}},
      {"fixed.relu.l16.clip", [=](Party& p) { p.math->ReLU(n, p.value[0].data(), out(p), 16, 6 << 12); },
       {msb(16, 2), and_gates(), mux(16, 2)}},
  };
}

// Shares of n values drawn by `value`: both parties draw the same values and ALICE's masks.
std::vector<uint64_t> shares_of(int role, int bw, uint64_t seed, const std::function<uint64_t(std::mt19937_64&)>& value) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> s(kElems);
  for (auto& w : s) {
    const uint64_t v = value(rng), a = rng() & mask(bw);
    w = role == vesk::ALICE ? a : (v - a) & mask(bw);
  }
  return s;
}

}  // namespace

int main() {
  const std::vector<Bench> list = benches();
  const size_t k_count = list.size();
  // Both party threads can see these, but only ALICE's writes them. Each party appends to its own
  // entry of bytes.
  std::vector<double> best(k_count, 1e300), steps_time(k_count, 0);
  std::vector<uint64_t> bytes[3];
  vesk_bench::Barrier barrier;

  const vesk_bench::PortLease ports;
  std::optional<vesk_bench::StdoutToLog> quiet;
  quiet.emplace("bench_math");

  vesk_bench::run_two_parties([&](int party) {
    vesk::IOPack io(party, ports.base(), "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    MathFunctions math(party, &io, &ot);
    // The initialisers follow the member order, so the sized vector is y. x and the bits are
    // filled in the loop below.
    Party p{party, &math, {}, std::vector<uint64_t>(static_cast<size_t>(kElems) * kMaxCount), {}, {}, {}, {}};
    std::mt19937_64 rng(party);
    for (size_t i = 0; i < static_cast<size_t>(kElems) * kMaxCount; ++i) {
      p.x.push_back(rng());
      p.bits.push_back(rng() & 1);
      p.bits2.push_back(rng() & 1);
    }
    p.z.resize(kElems);
    for (auto& v : p.z) v = rng() & mask(24);
    // Inputs: signed values of a few units at scale 12 (16 bits), divisors in [1, 2) at scale 12
    // in 16-bit shares, and at scale 24 in 32-bit shares (also the square roots' inputs).
    p.value[0] = shares_of(party, 16, 1, [](std::mt19937_64& r) { return (r() % (8 << 12)) - (4 << 12); });
    p.value[1] = shares_of(party, 16, 2, [](std::mt19937_64& r) { return (1 << 12) | (r() & mask(12)); });
    // The square roots read these at scale 12, where they lie from 4096 up to 8192.
    p.value[2] = shares_of(party, 32, 3, [](std::mt19937_64& r) { return (1 << 24) | (r() & mask(24)); });
    auto timed = [&](const Run& run, Party& q) {
      // Both parties start together, and the second wait comes before the clock is read, so the
      // time is that of the slower one.
      barrier.wait();
      const uint64_t b0 = io.get_comm();
      const double t0 = now_s();
      run(q);
      barrier.wait();
      return std::make_pair(now_s() - t0, io.get_comm() - b0);
    };
    // Every call needs its peer, so both threads must walk the same list with the same repetition
    // counts.
    for (size_t k = 0; k < k_count; ++k) {
      for (int rep = 0; rep <= kReps; ++rep) {  // rep 0 is the warm-up
        const auto [t, b] = timed(list[k].run, p);
        // Taking the last repetition keeps the base OTs of the warm-up out of the byte count.
        if (rep == kReps) bytes[party].push_back(b);
        if (party == vesk::ALICE && rep > 0 && t < best[k]) best[k] = t;
      }
      for (const Step& s : list[k].steps) {
        double fastest = 1e300;
        // Steps get no warm-up of their own, as the function before them has already run; the
        // faster of two runs counts.
        for (int rep = 0; rep < 2; ++rep) fastest = std::min(fastest, timed(s.run, p).first);
        if (party == vesk::ALICE) steps_time[k] += fastest;
      }
    }
  });

  // Buffered library output must reach the log before stdout is restored, or it would mix with the
  // figures. The path is copied first because reset destroys the object that holds it.
  std::fflush(stdout);
  const std::string log = quiet->path();
  quiet.reset();
  unlink(log.c_str());
  for (size_t k = 0; k < k_count; ++k) {
    const std::string& name = list[k].name;
    double analytic = 0;
    for (const Step& s : list[k].steps) analytic += s.bytes;
    report((name + ".rate").c_str(), kElems / best[k], "elem/s");
    report((name + ".steps.rate").c_str(), kElems / steps_time[k], "elem/s");
    // Each party counted its own traffic, so the two are added to compare with the analytic sum
    // over the steps.
    report((name + ".bytes_per_elem").c_str(), static_cast<double>(bytes[1][k] + bytes[2][k]) / kElems, "B");
    report((name + ".bytes_per_elem.analytic").c_str(), analytic, "B");
  }
  return 0;
}
