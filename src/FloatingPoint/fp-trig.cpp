// FPMath: sin(pi x), cos(pi x) and tan(pi x). Each reduces |x| exactly in fixed point (one secret
// left shift of the mantissa), evaluates an odd polynomial of the reduced argument at the working
// width and merges the tiny and huge arguments before rounding back to x's width.
#include <cstdint>
#include <limits>
#include <vector>

#include "FloatingPoint/fp-math.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kWM = FPMath::kWorkM, kWE = FPMath::kWorkE;
// Biased exponents of 2^-14, 2^-9, 2^-5, 1/2 and 2^23.
constexpr int kTinyE = 113, kTanBigE = 118, kSmallE = 122, kHalfE = 126, kHugeE = 150;

// (|x| + half) mod 2 at width mb + 15, scale mb + 14, from x's mantissa and exponent. The shift
// runs into mb + 16 bits: at mb + 15 the largest shift mb + 14 (for 2^mb <= |x| < 2^(mb+1)) would
// be the product's width - 1, which the shift gives as 0, losing the parity of |x|.
FixArray reduced_mod_two(FixOp* fix, BoolOp* bool_op, const FixArray& mant, const FixArray& e, int mb, bool half) {
  const int F = mb + 14;
  FixArray k = fix->add(e, static_cast<uint64_t>(static_cast<int64_t>(14 - 127)));
  k.signed_ = false;
  const BoolArray ones = bool_op->input(ALICE, e.size, 1);  // a non-zero mantissa's top bit
  FixArray w = fix->reduce(fix->left_shift(mant, k, F + 2, 37, ones.data), F + 1);
  if (half) w = fix->add(w, uint64_t{1} << (F - 1));
  w.s = F;
  return w;
}

FPArray pi_constant(FPOp* fp_op, int n) { return fp_op->input<double>(PUBLIC, n, kPi, kWM, kWE, false); }

}  // namespace

FPArray sinpi_core(FPOp* fp_op, FixOp* fix, BoolOp* bool_op, const FPArray& x, const FixArray& w, FPArray& r_out,
                   BoolArray& parity_out, bool use_cos) {
  FPMath steps(bool_op, fix, fp_op);
  const int F = x.m_bits + 14;
  FixArray f = fix->reduce(w, F);
  const BoolArray h = fix->LT(f, 0);
  // The carries of f's shares make the integer part an exact local shift.
  const BoolArray wrap = fix->msb2wrap(f, h.data);
  parity_out = fix->LSB(fix->truncate_reduce(w, F, wrap.data));
  f = fix->extend(f, F + 1, h.data);
  const FixArray r = fix->if_else(h, fix->sub(uint64_t{1} << F, f), f);
  const BoolArray zr = fix->EQ(r, 0);
  r_out = steps.to_working(x, r, F, &zr);
  auto [rs, rz, rm, re] = fp_op->get_components(r_out);
  const PiecewiseTable& small_table = use_cos ? fp_pieces::cos_small : fp_pieces::sin_small;
  const PiecewiseTable& main_table = use_cos ? fp_pieces::cos_main : fp_pieces::sin_main;
  const BoolArray small = fix->LT(re, kSmallE);
  const FixArray i1 = steps.piece_index(small_table, rm, re);
  FixArray i2 = steps.piece_index(main_table, rm, re);
  // r = 1/2 would wrap to index 0: it belongs to the last piece.
  i2 = fix->if_else(fix->EQ(re, kHalfE), (uint64_t{1} << (main_table.b + main_table.c)) - 1, i2);
  return steps.horner_odd(steps.fetch_small_main(small_table, i1, main_table, i2, small), r_out, true);
}

FPArray FPMath::sinpi(const FPArray& x) {
  const int n = x.size;
  auto [s, z, mant, e] = fp_op->get_components(x);
  const FixArray w = reduced_mod_two(fix, bool_op, mant, e, x.m_bits, false);
  FPArray r;
  BoolArray parity;
  FPArray P = sinpi_core(fp_op, fix, bool_op, x, w, r, parity, false);
  auto [rs, rz, rm, re] = fp_op->get_components(r);
  const BoolArray small_x = fix->LT(e, kTinyE);
  const BoolArray tiny = bool_op->OR(small_x, fix->LT(re, kTinyE));
  // sin(pi t) = pi t to single precision below 2^-14, for |x| itself or for the reduced r.
  const FPArray t = fp_op->if_else(small_x, working_abs(x), r);
  P = fp_op->if_else(tiny, fp_op->mul(t, pi_constant(fp_op, n), true), P);
  parity = bool_op->if_else(small_x, 0, parity);
  P = merge_constant(fix->GE(e, kHugeE), 0.0, P);
  const BoolArray sign = bool_op->XOR(parity, s);
  return round_to_caller(x, P, &sign, nullptr);
}

FPArray FPMath::cospi(const FPArray& x) {
  const int n = x.size, mb = x.m_bits;
  auto [s, z, mant, e] = fp_op->get_components(x);
  // cos(pi x) = sin(pi (|x| + 1/2)).
  const FixArray w = reduced_mod_two(fix, bool_op, mant, e, mb, true);
  FPArray r;
  BoolArray parity;
  FPArray P = sinpi_core(fp_op, fix, bool_op, x, w, r, parity, true);
  auto [rs, rz, rm, re] = fp_op->get_components(r);
  P = fp_op->if_else(fix->LT(re, kTinyE), fp_op->mul(r, pi_constant(fp_op, n), true), P);
  {
    auto [ps, pz, pm, pe] = fp_op->get_components(P);
    P = fp_op->input(P.party, n, parity, pz, pm, pe, kWM, kWE);
  }
  auto [msb, at_huge] = fix->MSB_and_zero_test(fix->sub(static_cast<uint64_t>(kHugeE), e));
  P = merge_constant(bool_op->XOR(msb, at_huge), 1.0, P);
  // From 2^23 on every value is an integer: at single precision those in [2^23, 2^24) differ by 1,
  // so the odd ones give -1; with fewer mantissa bits every one of them is even.
  const BoolArray odd = mb == 23 ? bool_op->AND(fix->LSB(mant), at_huge) : bool_op->input(ALICE, n, 0);
  P = merge_constant(fix->LT(e, kTinyE), 1.0, P);
  auto [ps, pz, pm, pe] = fp_op->get_components(P);
  const BoolArray sign = bool_op->XOR(odd, ps);
  return round_to_caller(x, P, &sign, nullptr);
}

FPArray FPMath::tanpi(const FPArray& x) {
  const int n = x.size, mb = x.m_bits;
  auto [s, z, mant, e] = fp_op->get_components(x);
  const BoolArray zeros = bool_op->input(ALICE, n, 0), ones = bool_op->input(ALICE, n, 1);
  const BoolArray big = fix->GE(e, kTanBigE);
  // |x| mod 2 at width mb + 10, scale mb + 9; the fraction f of |x| is its low mb + 9 bits.
  FixArray k = fix->add(e, static_cast<uint64_t>(static_cast<int64_t>(9 - 127)));
  k.signed_ = false;
  FixArray w = fix->left_shift(mant, k, mb + 10, 31, ones.data);
  w.s = mb + 9;
  const FixArray f = fix->reduce(w, mb + 9);
  // tan(pi (1 - f)) = -tan(pi f) and tan(pi (1/2 - r)) = 1 / tan(pi r): r2 in [0, 1/4].
  BoolArray neg = fix->LT(f, 0);
  const FixArray r1 = fix->if_else(neg, fix->sub(uint64_t{1} << (mb + 9), f), f);
  BoolArray cot = fix->GE(r1, uint64_t{1} << (mb + 7));
  const FixArray r2 = fix->if_else(cot, fix->sub(uint64_t{1} << (mb + 8), r1), r1);
  // r2 = i / 512 + t: the table point i and the remainder t (lo = 512 t at scale mb).
  FixArray lo = fix->reduce(r2, mb);
  lo.s = mb;
  const BoolArray top = fix->LT(lo, 0);
  const BoolArray wrap = fix->msb2wrap(lo, top.data);
  FixArray i = fix->truncate_reduce(r2, mb, wrap.data);
  lo = fix->extend(lo, mb + 1, top.data);
  const BoolArray lz = fix->EQ(lo, 0), iz = fix->EQ(i, 0);
  const BoolArray both = bool_op->AND(lz, iz);  // r2 = 0
  FixArray tm = lo, te = fix->input(PUBLIC, n, 0, e.signed_, e.ell, e.s);
  fp_op->normalize(tm, te, mb - 127 + 9, mb + 1);
  // On a table point the split moves one step down, to t = 2^-9, which keeps i <= 127.
  const BoolArray down = bool_op->AND(lz, bool_op->NOT(iz));
  tm = fix->if_else(down, uint64_t{1} << mb, tm);
  te = fix->if_else(both, 0, fix->if_else(down, kTanBigE, te));
  i = fix->sub(i, fix->B2A(down, false, i.ell));
  // Below 2^-9 the argument itself is t.
  tm = fix->if_else(big, tm, mant);
  te = fix->if_else(big, te, e);
  const BoolArray zt = bool_op->if_else(big, both, z);
  neg = bool_op->AND(neg, big);
  cot = bool_op->AND(cot, big);
  const FixArray index = fix->reduce(fix->if_else(big, i, 0), 7);
  const FPArray tf = fp_op->input(x.party, n, zeros, zt, fix->scale_up(tm, kWM + 1, kWM), te, kWM, kWE);

  const FPArray pi = pi_constant(fp_op, n);
  FPArray p = horner_odd(fetch_coeffs(fp_pieces::tan, piece_index(fp_pieces::tan, tm, te)), tf, false);
  p = fp_op->if_else(fix->LT(te, kTinyE), fp_op->mul(tf, pi, true), p);
  const FPArray T = fp_op->LUT(tan_N, index, kWM, kWE);
  // tan(a + b) = (tan a + tan b) / (1 - tan a tan b), inverted for the cotangent.
  const FPArray num = fp_op->add(p, T, true, true, false, -1);
  const FPArray one = fp_op->input<float>(ALICE, n, 1.0f, kWM, kWE, false);
  const FPArray den = fp_op->sub(one, fp_op->mul(p, T, false), true, false, false);
  FPArray Q = fp_op->div(fp_op->if_else(cot, den, num), fp_op->if_else(cot, num, den), true, false);
  // x = k + 1/2: the cotangent of 0, whose division by zero gave no value.
  Q = merge_constant(bool_op->AND(both, cot), std::numeric_limits<double>::infinity(), Q);
  Q = merge_constant(fix->GE(e, kHugeE), 0.0, Q);
  Q = fp_op->if_else(fix->LT(e, kTinyE), fp_op->mul(working_abs(x), pi, true), Q);
  const BoolArray sign = bool_op->XOR(neg, s);
  return round_to_caller(x, Q, &sign, nullptr);
}
