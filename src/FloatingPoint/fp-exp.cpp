// FPMath: e^x and 2^x. Both split the argument into an integer power of two and a small
// remainder, evaluate the remainder's piecewise quadratic at the working width, add the integer
// to the result's exponent and round; out-of-range and tiny inputs are then replaced obliviously.
#include <cstdint>
#include <limits>
#include <string>

#include "FloatingPoint/fp-math.h"
#include "FloatingPoint/progress-line.h"

using vesk::arrays::progress;

namespace {

constexpr uint64_t kLog2eQ27 = 193635250;     // log2 e * 2^27, truncated
constexpr uint64_t kLn2Q34 = 11908177887ULL;  // ln 2 * 2^34
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

FPArray FPMath::exp2(const FPArray& x) {
  const int n = x.size, mb = x.m_bits, bias = x.ebias();
  const BoolArray zeros = bool_op->input(ALICE, n, 0), ones = bool_op->input(ALICE, n, 1);
  auto [s, z, m, e] = fp_op->get_components(x);

  // |x| = X / 2^(mb + 24): exact for E in [-24, 7]; every other x is merged away below.
  FixArray shift = fix->add(e, static_cast<uint64_t>(25 - (bias + 1)));
  shift.signed_ = false;
  const FixArray X = fix->left_shift(m, shift, mb + 32, 31, ones.data);
  FixArray F = fix->reduce(X, mb + 24);
  const BoolArray top = fix->LT(F, 0);
  // The fraction's top bit gives its wrap bits, which make the truncation to the integer local.
  const BoolArray wrap = fix->msb2wrap(F, top.data);
  FixArray K = fix->truncate_reduce(X, mb + 24, wrap.data);
  K.signed_ = true;
  K = fix->if_else(s, fix->mul(K, ~uint64_t{0}, K.ell), K);
  F = fix->extend(F, mb + 25, top.data);
  const BoolArray fz = fix->EQ(F, 0);
  // A negative x with a fraction: x = -(K + F) = -(K + 1) + (1 - F).
  const BoolArray adjust = bool_op->AND(s, bool_op->NOT(fz));
  F = fix->if_else(adjust, fix->sub(uint64_t{1} << (mb + 24), F), F);
  K = fix->if_else(adjust, fix->sub(K, 1), K);

  const FPArray f = to_working(x, F, mb + 24, &fz);
  auto [fs, fzz, mF, eF] = fp_op->get_components(f);
  const BoolArray tiny = fix->LT(eF, 103);
  // Every f below 2^-6 indexes as exponent 120: the table's first pieces cover [0, 1/64).
  const FixArray eI = fix->if_else(fix->LT(eF, 121), 120, eF);
  const std::vector<FPArray> C = fetch_coeffs(fp_pieces::exp2, piece_index(fp_pieces::exp2, mF, eI));
  FPArray p = merge_constant(tiny, 1.0, horner(C, f));
  FPArray r = round_to_caller(x, p, &zeros, &zeros, &K);

  const BoolArray huge = bool_op->AND(bool_op->NOT(s), fix->GE(e, static_cast<uint64_t>(bias + 7)));
  r = merge_constant(huge, kInf, r);
  r = merge_constant(fp_op->LT<double>(x, -126.0, false), 0.0, r);
  return merge_constant(fix->LE(e, static_cast<uint64_t>(bias - 25)), 1.0, r);
}

FPArray FPMath::exp(const FPArray& x) {
  const int n = x.size, mb = x.m_bits, bias = x.ebias();
  const BoolArray zeros = bool_op->input(ALICE, n, 0), ones = bool_op->input(ALICE, n, 1);
  auto [s, z, m, e] = fp_op->get_components(x);
  const FPArray a = fp_op->input(x.party, n, zeros, z, m, e, mb, x.e_bits);
  const BoolArray big = fp_op->GE<double>(a, 0.6931471805599453, false);

  FixArray shift = fix->add(e, static_cast<uint64_t>(2 - (bias + 1)));
  progress("1 - x.ebias()" + std::to_string(bias));
  shift.signed_ = false;
  // |x| with mb + 1 fraction bits, exact for E in [-1, 8].
  FixArray X = fix->left_shift(m, shift, mb + 10, 9, ones.data);
  X.s += 1;
  FixArray Y = fix->mul(X, kLog2eQ27, mb + 38, zeros.data);
  Y.s += 27;
  FixArray k = fix->round_ties_to_even(Y, mb + 28);
  // r = |x| - k ln 2, modulo 2 at 34 fraction bits, read as a signed 35-bit value.
  FixArray L = fix->mul(k, kLn2Q34, 35, zeros.data);
  L.s = 34;
  FixArray r = fix->sub(fix->scale_up(X, 35, 34), L);
  auto [neg, rz] = fix->MSB_and_zero_test(r);
  BoolArray sign = bool_op->XOR(s, neg);
  r = fix->if_else(neg, fix->sub(uint64_t{0}, r), r);
  r.signed_ = false;
  k = fix->if_else(s, fix->sub(uint64_t{0}, k), k);
  k.signed_ = true;

  // Below ln 2 the argument itself is the remainder, unreduced, so small results keep their
  // relative precision.
  const FPArray rf = to_working(x, r, 34, &rz);
  const FPArray af = working_abs(x);
  sign = bool_op->if_else(big, sign, s);
  k = fix->if_else(big, k, uint64_t{0});
  const FPArray t = fp_op->if_else(big, rf, af);

  auto [ts, tz, mt, et] = fp_op->get_components(t);
  const BoolArray tiny = fix->LT(et, 103);
  const BoolArray small = fix->LT(et, 121);
  std::vector<FPArray> C =
      fetch_small_main(fp_pieces::exp_small, piece_index(fp_pieces::exp_small, mt, et), fp_pieces::exp_main,
                       piece_index(fp_pieces::exp_main, mt, et), small);
  C = select_variant(sign, C, 1);
  const FPArray p = merge_constant(tiny, 1.0, horner(C, t));
  FPArray res = round_to_caller(x, p, &zeros, &zeros, &k);

  res = merge_constant(fp_op->GE<double>(x, 88.72283172607422, false), kInf, res);
  res = merge_constant(fp_op->LT<double>(x, -87.33654022216797, false), 0.0, res);
  return merge_constant(fix->LE(e, static_cast<uint64_t>(bias - 25)), 1.0, res);
}
