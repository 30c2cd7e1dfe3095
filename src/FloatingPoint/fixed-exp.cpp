// Fixed-point exponentials of non-positive inputs, with the small helpers beside them: e^x by range
// reduction to [-ln 2, 0], a quadratic and a secret right shift, or by the building blocks' digit
// tables.
#include <iostream>

#include "FloatingPoint/fp-math.h"
#include "FloatingPoint/progress-line.h"

using vesk::arrays::progress;

std::pair<FixArray, FixArray> FPMath::exp4(const FixArray& x) {
  const int n = x.size, ell = x.ell, s = x.s;
  BoolArray zero = bool_op->input(ALICE, n, 0);
  // ln 2 and -log2 e as scale-12 integers, read at the input's scale.
  const FixArray kln2 = fix->input(PUBLIC, n, 2839, true, ell, s);
  const FixArray knl = fix->input(PUBLIC, n, -5909, true, ell, s);
  progress("OK1");
  FixArray t = fix->mul(x, knl, ell + s);
  progress("OK2");
  t = fix->truncate_reduce(t, s);
  progress("OK3");
  // z = floor(-x log2 e) halvings; r = x + z ln 2 is left in (-ln 2, 0].
  FixArray z = fix->truncate_reduce(t, s);
  const FixArray zs = fix->scale_up(z, ell, s);
  progress("OK4");
  const FixArray p = fix->truncate_reduce(fix->mul(zs, kln2, ell + s, zero.data, zero.data), s);
  progress("OK5");
  const FixArray r = fix->reduce(fix->add(x, p), s + 2);
  progress("OK6");
  FixArray q = fix->poly1(r);
  progress("OK7");
  q = fix->extend(q, ell, zero.data);
  progress("OK8");
  // From 13 halvings on q < 2^13 shifts to 0, so the amount is clamped to the table's range.
  FixArray zu(z);
  zu.signed_ = false;
  const FixArray k13 = fix->input(PUBLIC, n, 13, false, ell - s, 0);
  const FixArray zc = fix->if_else(fix->GT(zu, k13), k13, zu);
  FixArray y = fix->right_shift(q, zc, s + 1, zero.data);
  return {std::move(z), std::move(y)};
}

FixArray FPMath::lookup_table_exp(const FixArray& x) {
  FixArray r(party, x.size, x.signed_, x.ell, x.s);
  math->lookup_table_exp(x.size, x.data, r.data, x.ell, x.ell, x.s, x.s);
  return r;
}

FPArray FPMath::exp3(const FPArray& x) {
  return fp_op->input(x.party, x.size, x.s, x.z, x.m, x.e, x.m_bits, x.e_bits);
}

void FPMath::print(const FixArray& x) {
  const FixArray r = fix->output(PUBLIC, x);
  std::cout << "x" << "_pub: " << r << std::endl;
}

FixArray FPMath::gt_p_sub(const FixArray& x, const FixArray& p) {
  const BoolArray g = fix->GT(x, p);
  FixArray d = fix->sub(x, p);
  d.modulus = x.modulus;
  return fix->if_else(g, d, x);
}
