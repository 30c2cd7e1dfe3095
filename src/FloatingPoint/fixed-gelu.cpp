// GELU and tanh on fixed-point arrays: the building blocks' tanh forms and the fitted polynomials,
// whose factorings trade secret products for public ones and pass known signs as hints.
#include "FloatingPoint/fixed-real.h"
#include "FloatingPoint/fp-math.h"
#include "utils/check.h"

using fixed_real::mul_trunc;

namespace {

// The fits' signed constants in x's shape.
struct Constants {
  FixOp& fix;
  int n, ell, s;
  FixArray operator()(double c, bool signed_ = true) const { return fixed_real::constant(fix, n, c, signed_, ell, s); }
};

// max(x, 0) at x's scale as (x + |x|) / 2; the sum is never negative.
FixArray relu_branch(FixOp& fix, const FixArray& x, const FixArray& a, uint8_t* zero) {
  // Since x + |x| is either 0 or 2|x|, the top bit hint is zero: -3 gives 0, and 3 gives 6 >> 1 =
  // 3. The sum must still fit below the sign bit.
  FixArray y = fix.right_shift(fix.add(x, a), 1, zero);
  // Pinning the scale to x's makes the one-bit shift count as the division by two.
  y.s = x.s;
  return y;
}

}  // namespace

// Computes x/2 * (1 + tanh(0.79788 * (x + 0.044715 x^3))). No sign hints are passed, since x, its
// cube and the tanh argument can have either sign. The cube has to fit x's width at scale s.
FixArray FPMath::gelu_galder(const FixArray& x) {
  const int n = x.size, ell = x.ell, s = x.s;
  const Constants k{*fix, n, ell, s};
  const FixArray x2 = mul_trunc(*fix, x, x, s);
  const FixArray x3 = mul_trunc(*fix, x2, x, s);
  const FixArray t = mul_trunc(*fix, x3, k(0.044715, false), s);
  const FixArray v = mul_trunc(*fix, fix->add(t, x), k(0.7978845608028654, false), s);
  const FixArray w = fix->add(fix->tanh(v, ell, s), uint64_t{1} << s);
  return mul_trunc(*fix, mul_trunc(*fix, x, k(0.5, false), s), w, s);
}

// GELU(x) - x/2 is an even function, so it is fitted as a quartic in a = |x| and x/2 is added
// back. The factoring needs two products of secrets. At x = 0 it yields (-24.823 * 31.652 +
// 785.772) * 0.02085, about 0.0016.
FixArray FPMath::gelu_approx(const FixArray& x) {
  const int n = x.size, s = x.s;
  const Constants k{*fix, n, x.ell, s};
  BoolArray zero = bool_op->input(ALICE, n, 0), one = bool_op->input(ALICE, n, 1);
  const FixArray a = fix->abs(x);
  // The hint says a - 4.90 is negative, which holds for a < 4.90 and so over the whole range where
  // the polynomial is kept. Raising the 2.7 cutoff past that bound would break it.
  const FixArray e = mul_trunc(*fix, fix->add(a, k(-4.901373660634577)), a, s, one.data, zero.data);
  // f stays negative up to a of about 7.3. g is positive everywhere, because e is never below
  // about -6.01; the hints of the next product rely on both.
  const FixArray f = fix->add(fix->add(e, a), k(-24.822721454603112));
  const FixArray g = fix->add(e, k(31.65224017185284));
  const FixArray h = fix->add(mul_trunc(*fix, f, g, s, one.data, zero.data), k(785.77248299658));
  const FixArray P = mul_trunc(*fix, h, k(0.02084861175412759), s, nullptr, zero.data);
  const FixArray p = fix->add(mul_trunc(*fix, x, k(0.5), s, nullptr, zero.data), P);
  // The comparison result is secret, so both branches are computed for all elements and the
  // unwanted one is dropped here.
  const BoolArray big = fix->GT(a, fixed_real::word(2.7, s));
  return fix->if_else(big, relu_branch(*fix, x, a, zero.data), p);
}

// The same quartic as in gelu_approx with its leading coefficient split over both factors
// (0.14439^2 = 0.02085), which saves the closing product by a constant.
FixArray FPMath::gelu_approx_2(const FixArray& x) {
  // The result is extended to 37 bits at the end; a wider x would be cut there instead of widened.
  VESK_ASSERT(x.ell <= 37);
  const int n = x.size, s = x.s;
  const Constants k{*fix, n, x.ell, s};
  BoolArray zero = bool_op->input(ALICE, n, 0), one = bool_op->input(ALICE, n, 1);
  const FixArray a = fix->abs(x);
  const FixArray t = mul_trunc(*fix, a, k(0.14439048359960427), s, zero.data, zero.data);
  // As in gelu_approx, this factor is negative for a < 4.90. Below, A stays above about 3.7 and B
  // is negative in the kept range, which is what the hints of their product state.
  const FixArray v = mul_trunc(*fix, fix->add(t, k(-0.7077117131613893)), a, s, one.data, zero.data);
  const FixArray A = fix->add(v, k(4.5702822654246535));
  const FixArray B = fix->add(fix->add(A, t), k(-8.15444702051307));
  const FixArray D = fix->add(mul_trunc(*fix, B, A, s, one.data, zero.data), k(16.382265425072532));
  const FixArray F = fix->add(mul_trunc(*fix, x, k(0.5), s, nullptr, zero.data), D);
  const BoolArray small = fix->LT(a, fixed_real::word(2.7, s));
  const FixArray r = fix->if_else(small, F, relu_branch(*fix, x, a, zero.data));
  // The polynomial branch is slightly positive just below zero, so the sign of x is no hint for r:
  // its own top bit is.
  BoolArray r_neg = fix->LT(r, uint64_t{0});
  // The result leaves with seven low bits shifted out after widening, so a caller must not treat
  // it as being in x's own format.
  return fix->right_shift(fix->extend(r, 37, r_neg.data), 7, r_neg.data);
}

// Fifth-degree fit of tanh, evaluated term by term. The hints declare x and its powers
// non-negative, so callers must pass x >= 0.
FixArray FPMath::tanh_inner(const FixArray& x) {
  const int n = x.size, s = x.s;
  const Constants k{*fix, n, x.ell, s};
  BoolArray zero = bool_op->input(ALICE, n, 0), one = bool_op->input(ALICE, n, 1);
  uint8_t *z = zero.data, *o = one.data;
  const FixArray x2 = mul_trunc(*fix, x, x, s, z, z);
  const FixArray x3 = mul_trunc(*fix, x2, x, s, z, z);
  const FixArray x4 = mul_trunc(*fix, x2, x2, s, z, z);
  const FixArray x5 = mul_trunc(*fix, x4, x, s, z, z);
  const FixArray t5 = mul_trunc(*fix, x5, k(-0.013232131886235352), s, z, o);
  const FixArray t4 = mul_trunc(*fix, x4, k(0.09948747962825866), s, z, z);
  const FixArray t3 = mul_trunc(*fix, x3, k(-0.20093640347818847), s, z, o);
  const FixArray t2 = mul_trunc(*fix, x2, k(-0.17616532856475706), s, z, o);
  const FixArray t1 = mul_trunc(*fix, x, k(1.0542492677156243), s, z, z);
  FixArray r = fix->add(t1, k(-0.0024920889620412097));
  for (const FixArray* t : {&t2, &t3, &t4, &t5}) r = fix->add(r, *t);
  return r;
}

FixArray FPMath::tanh_inner_preprocess(const FixArray& x) {
  const int n = x.size, s = x.s;
  const Constants k{*fix, n, x.ell, s};
  BoolArray zero = bool_op->input(ALICE, n, 0), one = bool_op->input(ALICE, n, 1);
  uint8_t *z = zero.data, *o = one.data;
  // u = x^2 + e0 x + e1 > 0 and r = u + x + e2 < 0 on [0, 2.855], as the hints say.
  const FixArray u = fix->add(mul_trunc(*fix, fix->add(x, k(-4.259314087994767)), x, s, o, z), k(18.86353816972803));
  FixArray r = fix->add(fix->add(u, x), k(-36.42402897526823));
  // Near x = 0 this product reaches about -331, so x's width needs nine integer bits and a sign
  // bit above the scale.
  r = mul_trunc(*fix, r, u, s, o, z);
  r = mul_trunc(*fix, r, k(-0.013232131886235352), s, o, o);
  r = mul_trunc(*fix, r, x, s, z, z);
  const FixArray t = mul_trunc(*fix, x, k(-3.3289339650097993), s, z, o);
  return fix->add(fix->add(r, t), k(-0.0024920889620412097));
}

// Uses that tanh is odd: the fit runs on |x| and the sign is multiplied back in at the end.
FixArray FPMath::tanh_approx(const FixArray& x) {
  const int n = x.size, ell = x.ell, s = x.s;
  const Constants k{*fix, n, ell, s};
  BoolArray zero = bool_op->input(ALICE, n, 0);
  const BoolArray pos = fix->GT(x, uint64_t{0});
  const FixArray a = fix->if_else(pos, x, fix->mul(x, ~uint64_t{0}, ell));
  // sign(x) as +-2^s; 0 counts as negative.
  const FixArray b = fix->scale_up(fix->B2A(pos, true, ell), ell, s);
  // Maps the bit from {0, 1} to {-1, 1} as 2b - 1; b itself is never negative.
  const FixArray sg = fix->add(mul_trunc(*fix, b, k(2.0), s, zero.data, zero.data), k(-1.0));
  const BoolArray big = fix->GT(a, fixed_real::word(2.855, s));
  // From 2.855 on the result saturates at 1.0. The polynomial still runs on those elements, where
  // its sign hints need not hold, but its value is discarded.
  const FixArray q = fix->if_else(big, k(1.0), tanh_inner_preprocess(a));
  return mul_trunc(*fix, q, sg, s, zero.data, nullptr);
}

FixArray FPMath::tanh_galder(const FixArray& x) {
  FixArray r(party, x.size, x.signed_, x.ell, x.s);
  math->tanh(x.size, x.data, r.data, x.ell, x.ell, x.s, x.s);
  return r;
}
