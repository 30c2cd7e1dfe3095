// FPOp: addition (exact and cheap), subtraction, multiplication, negation and scaling by 2^k.
#include "FloatingPoint/floating-point.h"

FPArray FPOp::add(const FPArray& x, const FPArray& y, bool cheap, bool sort, bool check_bounds_, int m_out) {
  const int n = x.size, M = x.m_bits;
  if (m_out == -1) m_out = M;
  auto [s1, z1, m1, e1] = get_components(x);
  auto [s2, z2, m2, e2] = get_components(y);
  const BoolArray zero = bool_op->input(ALICE, n, 0);
  FixArray d = fix->sub(e1, e2);
  FPArray X, Y;
  if (sort) {
    // One comparison of e * 2^M + m orders the magnitudes; on a tie X is y.
    const FixArray k1 = magnitude_key(m1, e1, z1, x.m_bits), k2 = magnitude_key(m2, e2, z2, y.m_bits);
    const BoolArray c = fix->GT(k1, k2);
    X = if_else(c, x, y);
    Y = if_else(c, y, x);
    d = fix->if_else(c, d, fix->mul(d, ~0ULL, d.ell));
  } else {
    X = x;
    Y = y;
  }
  auto [sx, zx, mx, ex] = get_components(X);
  auto [sy, zy, my, ey] = get_components(Y);
  const int width = cheap ? M + 2 : 2 * M + 3;
  const BoolArray top_x = bool_op->NOT(zx), top_y = bool_op->NOT(zy);
  const FixArray wx = fix->extend(mx, width, top_x.data), wy = fix->extend(my, width, top_y.data);
  // Beyond a gap of M + 1 the smaller operand cannot reach the rounding bit of the larger one.
  const BoolArray big = fix->GT(d, static_cast<uint64_t>(M + 1));
  const BoolArray neg = bool_op->XOR(sx, sy);
  FixArray P, Q;
  if (cheap) {
    P = wx;
    Q = fix->right_shift(wy, d, M + 2, zero.data);
  } else {
    // Shifting the larger mantissa up keeps every bit of both operands in the sum.
    P = fix->left_shift(wx, d, width, M + 1, zero.data);
    Q = wy;
  }
  Q = fix->if_else(neg, fix->mul(Q, ~0ULL, Q.ell), Q);
  const FixArray S = fix->add(P, Q);  // never negative: X has the larger magnitude
  FixArray Mr = fix->if_else(big, wx, S);
  FixArray E;
  if (cheap) {
    E = ex;
    normalize(Mr, E, M, M + 2);
    Mr = fix->truncate_reduce(Mr, 1);
  } else {
    E = fix->if_else(big, ex, ey);
    normalize(Mr, E, M, 2 * M + 2);
    Mr = fix->reduce(Mr, 2 * M + 2);
    round_and_check(Mr, E, 2 * M + 1 - m_out, true);
  }
  const BoolArray z = fix->EQ(Mr, 0);
  FPArray r = input(party, n, sx, z, Mr, E, m_out, x.e_bits);
  return check_bounds_ ? check_bounds(r, false) : r;
}

FPArray FPOp::sub(const FPArray& x, const FPArray& y, bool cheap, bool sort, bool check_bounds_) {
  return add(x, flip_sign(y), cheap, sort, check_bounds_, -1);
}

FPArray FPOp::flip_sign(const FPArray& x) {
  auto [s, z, m, e] = get_components(x);
  return input(x.party, x.size, bool_op->NOT(s), z, m, e, x.m_bits, x.e_bits);
}

FPArray FPOp::mul(const FPArray& x, const FPArray& y, bool check_bounds_) {
  const int n = x.size, M = x.m_bits;
  auto [s1, z1, m1, e1] = get_components(x);
  auto [s2, z2, m2, e2] = get_components(y);
  BoolArray top1 = bool_op->NOT(z1), top2 = bool_op->NOT(z2);
  FixArray P = fix->mul(m1, m2, 2 * M + 2, top1.data, top2.data);
  // M + 4 bits remain, the lowest one recording whether anything below was set: enough to round
  // either way exactly.
  P = fix->truncate_with_sticky_bit(P, M - 2);
  FixArray E = fix->sub(fix->add(e1, e2), static_cast<uint64_t>(x.ebias()));
  // Products of 2 or more take the 3-bit rounding, and so do the two largest below 2, whose 2-bit
  // rounding would carry: they become exactly 2^M with the exponent raised.
  const BoolArray g = fix->GE(P, (1ULL << (M + 3)) - 2);
  FixArray R3 = fix->round_ties_to_even(P, 3);
  R3.s += 1;
  const FixArray R2 = fix->reduce(fix->round_ties_to_even(P, 2), M + 1);
  const FixArray Mr = fix->if_else(g, R3, R2);
  E = fix->if_else(g, fix->add(E, 1), E);
  const BoolArray s = bool_op->XOR(s1, s2), z = bool_op->OR(z1, z2);
  const int owner = x.party == PUBLIC && y.party == PUBLIC ? PUBLIC : party;
  FPArray r = input(owner, n, s, z, Mr, E, M, x.e_bits);
  return check_bounds_ ? check_bounds(r, false) : r;
}

FPArray FPOp::mulpow2(const FPArray& x, const FixArray& k, bool check_bounds_) {
  // A PUBLIC number scaled by a secret amount is secret: it enters at ALICE, as in the additions
  // of the array layer, so that it counts once.
  if (x.party == PUBLIC && k.party != PUBLIC)
    return mulpow2(input(ALICE, x.size, x.s, x.z, x.m, x.e, x.m_bits, x.e_bits), k, check_bounds_);
  FixArray kw = k.ell <= x.e_bits + 1 ? fix->extend(k, x.e_bits + 2) : k;
  auto [s, z, m, e] = get_components(x);
  const FixArray e2 = fix->add(e, kw);
  FPArray r = input(x.party, x.size, s, z, m, e2, x.m_bits, x.e_bits);
  return check_bounds_ ? check_bounds(r, false) : r;
}

FPArray FPOp::mulpow2(const FPArray& x, int k, bool check_bounds_) {
  const FixArray kw = fix->input(PUBLIC, x.size, static_cast<uint64_t>(static_cast<int64_t>(k)), true, x.e_bits + 2, 0);
  return mulpow2(x, kw, check_bounds_);
}
