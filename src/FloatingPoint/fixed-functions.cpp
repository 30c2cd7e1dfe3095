// FixOp: exponential, divisions, tanh, sigmoid and one quadratic, built from the array operations.
#include <cmath>
#include <string>
#include <vector>

#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/fixed-tables.h"
#include "FloatingPoint/progress-line.h"
#include "utils/array_size.h"

namespace vesk::arrays {

std::vector<uint64_t> exp_digit_table(int bits, int s, int s_y) {
  std::vector<uint64_t> t(size_t{1} << bits);
  const double unit = std::ldexp(1.0, s), one = std::ldexp(1.0, s_y);
  for (size_t j = 0; j < t.size(); ++j) t[j] = static_cast<uint64_t>(std::exp(-(static_cast<double>(j) / unit)) * one);
  return t;
}

int reciprocal_index_bits(int s_out, int threshold) {
  if (s_out > threshold) return static_cast<int>(std::ceil((std::ceil(s_out * 0.5) - 2) * 0.5));
  return static_cast<int>(std::ceil((s_out - 2) * 0.5));
}

namespace {

// For each interval i of width 2^-m: f(a, L) with a = 1 + i / 2^m and L = (a + 2^-m) * a, whose
// reciprocal the slope and the base of the line through the interval's ends are made of.
template <typename F>
std::vector<uint64_t> reciprocal_table(int m, int bits, const F& f) {
  std::vector<uint64_t> t(size_t{1} << m);
  const double step = std::ldexp(1.0, -m);
  for (size_t i = 0; i < t.size(); ++i) {
    const double a = 1 + static_cast<double>(i) * step, L = (a + step) * a;
    t[i] = static_cast<uint64_t>(f(L, step)) & ring_mask(bits);
  }
  return t;
}

}  // namespace

std::vector<uint64_t> reciprocal_slope_table(int m) {
  return reciprocal_table(m, m + 3, [m](double L, double) { return std::ldexp(1.0, m + 3) / L; });
}

std::vector<uint64_t> reciprocal_base_table(int m) {
  return reciprocal_table(m, 2 * m + 2,
                          [m](double L, double step) { return (step / 2 + std::sqrt(L)) / L * std::ldexp(1.0, 2 * m + 2); });
}

}  // namespace vesk::arrays

using vesk::arrays::progress;

namespace {

// Element i * batch + j of the result is element i of x.
FixArray replicate(const FixArray& x, int batch) {
  FixArray r(x.party, vesk::int_array_size(x.size, batch), x.signed_, x.ell, x.s);
  for (int i = 0; i < x.size; ++i)
    for (int j = 0; j < batch; ++j) r.data[static_cast<size_t>(i) * batch + j] = x.data[i];
  return r;
}

}  // namespace

FixArray FixOp::exp(const FixArray& x, int ell_y, int s_y, int digit_size) {
  const int n = x.size;
  FixArray y = mul(x, ~0ULL, x.ell);  // -x >= 0
  y.signed_ = false;
  const std::vector<FixArray> digits = digit_decomposition(y, digit_size);
  const int nd = static_cast<int>(digits.size());
  // t_k = e^-(digit k at its scale): at most 1.0, so s_y + 2 bits keep the top bit 0.
  std::vector<FixArray> t(nd);
  for (int k = 0; k < nd; ++k) {
    const FixArray& dk = digits[k];
    t[k] = LUT(vesk::arrays::exp_digit_table(dk.ell, dk.s, s_y), dk, true, s_y + 2, s_y, dk.ell);
  }
  const BoolArray zeros = bool_op->input(ALICE, n, 0);
  for (int g = 1; g < nd; g *= 2) {
    for (int i = 0; i + g < nd; i += 2 * g) {
      const FixArray p = mul(t[i + g], t[i], 2 * s_y + 2, zeros.data, zeros.data);
      t[i] = truncate_reduce(p, s_y);
    }
  }
  return extend(t[0], ell_y, zeros.data);
}

FixArray FixOp::div(const FixArray& nm, const FixArray& dn, int ell_out, int s_out, bool normalized) {
  return divide(nm, dn, 1, ell_out, s_out, normalized, false);
}

FixArray FixOp::div_batch(const FixArray& nm, const FixArray& dn, int batch, int ell_out, int s_out,
                          bool normalized) {
  return divide(nm, dn, batch, ell_out, s_out, normalized, true);
}

FixArray FixOp::divide(const FixArray& nm, const FixArray& dn, int batch, int ell_out, int s_out, bool normalized,
                       bool batched) {
  const int n = dn.size;
  const int threshold = batched ? 20 : 18;
  const bool refine = s_out > threshold;
  auto say = [batched](const std::string& line) {
    if (batched) progress(line);
  };
  const BoolArray zeros = bool_op->input(ALICE, n, 0), ones = bool_op->input(ALICE, n, 1);
  const BoolArray zeros_nm = bool_op->input(ALICE, nm.size, 0);
  say("l_out: " + std::to_string(ell_out) + " s_out: " + std::to_string(s_out));
  say(normalized ? "1" : "0");

  // nd: the divisor in [1, 2) at scale h; adj: the factor 2^k that moved its top bit there.
  FixArray nd, adj;
  int h;
  if (normalized) {
    h = dn.s;
    if (dn.ell == dn.s + 1) {
      // The top bit is known to be 1: a zero extension, even for a divisor marked signed.
      FixArray u = dn;
      u.signed_ = false;
      nd = extend(u, dn.s + 2, ones.data);
      nd.signed_ = dn.signed_;
    } else {
      nd = reduce(dn, dn.s + 2);
    }
  } else {
    say("msnzb_one_hot1");
    const std::vector<FixArray> oh = msnzb_one_hot(dn, dn.ell + 1);
    say("add1");
    adj = input(PUBLIC, n, 0, false, dn.ell + 1, 0);
    for (int i = 0; i < dn.ell; ++i) adj = add(adj, mul(oh[i], uint64_t{1} << (dn.ell - 1 - i), oh[i].ell));
    adj.s = dn.ell - 1 - dn.s;
    say("LSB1");
    // The arithmetic shares of a 0/1 value differ in their lowest bit exactly when it is 1.
    const BoolArray msb_dn = LSB(oh[dn.ell - 1]);
    say("mul1");
    nd = mul(dn, adj, dn.ell + 1, msb_dn.data, zeros.data);
    h = dn.ell - 1;
  }
  const int m = vesk::arrays::reciprocal_index_bits(s_out, threshold);
  say("s_out: " + std::to_string(s_out) + " m: " + std::to_string(m) + " iters: " + (refine ? "1" : "0"));

  // nd = 1 + idx / 2^m + lo: the top m fraction bits index the tables, lo is the rest.
  FixArray lo = reduce(nd, h - m);
  lo.signed_ = false;
  const BoolArray msb_lo = LT(lo, 0);
  const BoolArray wrap = msb2wrap(lo, msb_lo.data);
  FixArray idx = truncate_reduce(reduce(nd, h), h - m, wrap.data);
  idx.signed_ = false;

  // 1/nd ~ T2[idx] - T1[idx] * lo, at scale m + h + 3 before the truncation to s_out.
  const FixArray A = LUT(vesk::arrays::reciprocal_slope_table(m), idx, true, m + 4, m + 3, m);
  const FixArray B = LUT(vesk::arrays::reciprocal_base_table(m), idx, true, 2 * m + 3, 2 * m + 2, m);
  FixArray P = mul(A, lo, h + 4, zeros.data, msb_lo.data);
  P = extend(P, m + h + 4, zeros.data);
  FixArray X(B.party, n, B.signed_, m + h + 4, m + h + 3);
  for (int i = 0; i < n; ++i) X.data[i] = (B.data[i] << (h - m + 1)) & ring_mask(X.ell);
  // Below 1.0 (T2 at index 0 already is): its top bit, bit s_out, is 0.
  const FixArray inv = truncate_reduce(sub(X, P), m + h + 3 - s_out);

  BoolArray msb_nm_bits;
  uint8_t* msb_nm = nullptr;
  if (nm.signed_) {
    msb_nm_bits = LT(nm, 0);
    msb_nm = msb_nm_bits.data;
  }
  FixArray Q = mul(nm, replicate(inv, batch), s_out + nm.ell, msb_nm, zeros_nm.data);
  Q = truncate_reduce(Q, nm.s);
  // The quotient keeps the numerator's sign: msb_nm is its top bit too.
  Q = nm.ell - nm.s < ell_out - s_out ? extend(Q, ell_out, msb_nm) : reduce(Q, ell_out);
  if (!normalized) {
    Q = mul(Q, replicate(adj, batch), ell_out + adj.s, msb_nm, zeros_nm.data);
    Q = truncate_reduce(Q, adj.s);
  }
  if (!refine) return Q;

  // One Newton step: Q * (2 - inv * nd).
  FixArray D = mul(inv, nd, s_out + h + 2, zeros.data, zeros.data);
  D = truncate_reduce(D, h);
  FixArray e = sub(uint64_t{1} << s_out, D);
  e.signed_ = true;
  const FixArray f = add(e, uint64_t{1} << s_out);
  const FixArray R = mul(replicate(f, batch), Q, s_out + ell_out, zeros_nm.data, msb_nm);
  FixArray q = truncate_reduce(R, s_out);
  q.signed_ = true;
  return q;
}

std::tuple<FixArray, BoolArray> FixOp::minus_abs(const FixArray& x) {
  BoolArray negative = LT(x, 0);
  FixArray t = if_else(negative, x, mul(x, ~0ULL, x.ell));
  return {std::move(t), std::move(negative)};
}

FixArray FixOp::one_plus_below_two(const FixArray& e) {
  const FixArray den = add(e, uint64_t{1} << e.s);
  const FixArray two = input(PUBLIC, e.size, uint64_t{2} << den.s, den.signed_, den.ell, den.s);
  const BoolArray is_two = EQ(den, two);
  return if_else(is_two, sub(den, 1), den);
}

FixArray FixOp::tanh(const FixArray& x, int ell_y, int s_y) {
  auto [t, negative] = minus_abs(x);
  t.s -= 1;  // the same integers at one bit less of scale: 2t
  const FixArray e = exp(t, s_y + 2, s_y, 8);
  const FixArray num = sub(uint64_t{1} << e.s, e);
  const FixArray den = one_plus_below_two(e);
  FixArray q = div(num, den, s_y + 2, s_y, true);
  // q >= 0, so it widens with a known top bit of 0 before the sign goes in; -q's top bit is not
  // [x < 0] where q is 0.
  const BoolArray zeros = bool_op->input(ALICE, x.size, 0);
  q = s_y + 1 < ell_y ? extend(q, ell_y, zeros.data) : reduce(q, ell_y);
  return if_else(negative, mul(q, ~0ULL, q.ell), q);
}

FixArray FixOp::sigmoid(const FixArray& x, int ell_y, int s_y) {
  const int n = x.size;
  auto [t, negative] = minus_abs(x);
  const FixArray e = exp(t, s_y + 2, s_y, 8);
  const FixArray den = one_plus_below_two(e);
  FixArray one(party, n, true, 2, 0);
  for (int i = 0; i < n; ++i) one.data[i] = party == ALICE ? 1 : 0;
  const FixArray q = div(one, den, s_y + 2, s_y, true);
  // e / (1 + e) for negative x, 1 / (1 + e) otherwise.
  const FixArray sel = if_else(negative, e, input(PUBLIC, n, uint64_t{1} << e.s, true, e.ell, e.s));
  const BoolArray zeros = bool_op->input(ALICE, n, 0);
  FixArray r = mul(sel, q, 2 * s_y + 2, zeros.data, zeros.data);
  r = truncate_reduce(r, s_y);
  return s_y + 1 < ell_y ? extend(r, ell_y, zeros.data) : reduce(r, ell_y);
}

FixArray FixOp::poly1(const FixArray& x) {
  const int n = x.size;
  const FixArray c0 = input(PUBLIC, n, 1468, true, x.ell, x.s);
  const FixArray c1 = input(PUBLIC, n, 5542, true, x.ell, x.s);
  const FixArray c2 = input(PUBLIC, n, 1409, true, x.ell, x.s);
  const BoolArray zeros = bool_op->input(ALICE, n, 0);
  FixArray t = add(x, c1);
  progress("OK1.1");
  t = mul(t, t, x.ell + x.s, zeros.data, zeros.data);
  progress("OK1.2");
  t = truncate_reduce(t, x.s);
  t = mul(t, c0, x.ell + x.s, zeros.data, zeros.data);
  progress("OK1.3s");
  t = truncate_reduce(t, x.s);
  return add(t, c2);
}
