// FPOp: division and square root. Sign, zero flag and exponent are handled on the components; the
// mantissa comes from a Newton iteration seeded by a public table and, in the exact forms, one
// correction step that rounds it to nearest.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FloatingPoint/floating-point.h"

namespace {

// The mantissa products of the iterations must fit one share word: beyond these widths they would
// not, so the program stops rather than compute garbage.
void require_width(const char* op, int m_bits, int widest) {
  if (m_bits <= widest) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: m_bits %d exceeds the widest supported format (%d, 8): its products need more than 64 bits\n",
               op, m_bits, widest);
  std::abort();
}

constexpr int kDivWidest = 27, kSqrtWidest = 24;

// n copies of x end to end.
FixArray replicate(const FixArray& x, int copies) { return concat(std::vector<FixArray>(copies, x)); }
BoolArray replicate(const BoolArray& x, int copies) { return concat(std::vector<BoolArray>(copies, x)); }

// Elements k * len .. (k + 1) * len - 1 of x as array k.
std::vector<FixArray> cut(const FixArray& x, int len) {
  std::vector<FixArray> parts;
  for (int at = 0; at < x.size; at += len) parts.push_back(x.subset(at, at + len));
  return parts;
}

// A table of 2^bits entries computed in double precision, each truncated toward zero.
template <typename F>
std::vector<uint64_t> seed_table(int bits, const F& f) {
  std::vector<uint64_t> t(size_t{1} << bits);
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint64_t>(f(static_cast<int>(i)));
  return t;
}

// One Newton step from t = the current product at scale p (p + 2 bits) and the estimate w at scale
// O: w + w (1 - t), or with halve w + w (1 - t) / 2, at scale p in p + 2 bits.
FixArray newton_step(FixOp* fix, FixArray w, const FixArray& t, int O, int p, bool halve, const BoolArray& zeros) {
  FixArray u = fix->sub(uint64_t{1} << p, t);
  u.signed_ = true;
  w.signed_ = true;
  const FixArray w_up = fix->scale_up(w, p + 2, p);
  FixArray d = fix->mul(w, u, O + p + 2 + halve, zeros.data, nullptr);
  d.signed_ = false;
  d.s += halve;
  return fix->add(w_up, fix->truncate_reduce(d, O + halve));
}

// q + 1 where T < Y, or T = Y with q odd (the rounding to nearest even of the corrections).
FixArray round_up_below(FixOp* fix, const FixArray& q, const FixArray& T, const FixArray& Y) {
  BoolOp* b = fix->bool_op;
  auto [lt, eq] = fix->LT_and_EQ(T, Y);
  const BoolArray c = b->XOR(lt, b->AND(fix->LSB(q), eq));
  return fix->if_else(c, fix->add(q, 1), q);
}

}  // namespace

std::vector<uint64_t> reciprocal_seed_table(int M) {
  return seed_table(M, [M](int i) { return std::ldexp(1.0, M + 1) / (1.0 + std::ldexp(i, -M)); });
}

std::vector<uint64_t> inverse_root_seed_table(int M) {
  return seed_table(M, [M](int i) {
    const double f = std::ldexp(i & ((1 << (M - 1)) - 1), -(M - 1));
    const int b = i >> (M - 1);
    return std::ldexp(1.0, M + 1) * (1.0 / std::sqrt((1.0 + f) * (1 << b)));
  });
}

std::vector<FixArray> quotient_mantissa(FixOp* fix, const std::vector<FixArray>& nm, const FixArray& dm, bool cheap) {
  const int K = dm.ell;
  require_width("quotient_mantissa", K - 1, kDivWidest);
  const int n = dm.size, copies = static_cast<int>(nm.size());
  // bfloat16 needs one iteration from a 5-bit table; wider formats two.
  const bool bf16 = K - 1 == 7;
  const int iters = bf16 ? 1 : 2;
  const int M = static_cast<int>(std::ceil(K / (bf16 ? 2.0 : 4.0)) + 1.0);
  BoolOp* b = fix->bool_op;
  const BoolArray zeros = b->input(ALICE, n, 0), ones = b->input(ALICE, n, 1);

  // 1/dm at scale M + 1 from dm's top M fraction bits.
  const FixArray idx = fix->reduce(fix->truncate_reduce(dm, K - 1 - M), M);
  const std::vector<uint64_t> T = reciprocal_seed_table(M);
  FixArray w = fix->LUT(T, idx, false, M + 3, M + 1, M);

  // w <- w (2 - dm w), each step doubling the correct bits.
  int O = M + 1, p = 0;
  for (int r = 1; r <= iters; ++r) {
    p = (M - 1) * (1 << r) + 3;
    const FixArray t = fix->truncate_reduce(fix->mul(dm, w, K + O + 1, ones.data, zeros.data), K - 1 + O - p);
    w = newton_step(fix, w, t, O, p, false, zeros);
    O = p;
  }

  const FixArray W = replicate(w, copies), D = replicate(dm, copies), NM = concat(nm);
  const int N = NM.size;
  const BoolArray zN = b->input(ALICE, N, 0), oN = b->input(ALICE, N, 1);
  FixArray Q;
  if (cheap) {
    Q = fix->truncate_reduce(fix->mul(NM, W, K - 1 + p + 1, zN.data, zN.data), p);
  } else {
    Q = fix->truncate_reduce(fix->mul(NM, W, K - 1 + p + 2, zN.data, zN.data), p);
    // Q goes up one unit where Q + 1/2 lies below NM / dm, or on it with Q odd: compare
    // dm (2Q + 1) with 2 NM, both in units of 2^-2(K-1). The Newton quotient is within one unit, so
    // the wrapped (K + 2)-bit difference has the right sign.
    FixArray DX = replicate(fix->extend(dm, K + 2, ones.data), copies);
    DX.s = 2 * (K - 1);
    const FixArray P = fix->mul(D, Q, K + 2, oN.data, zN.data);
    const FixArray Tq = fix->add(P, fix->add(P, DX));
    FixArray Y = fix->scale_up(NM, K + 2, 2 * (K - 1) + 1);
    Y.s = 2 * (K - 1);
    Q = round_up_below(fix, Q, Tq, Y);
  }
  return cut(fix->reduce(Q, K), n);
}

std::vector<FPArray> FPOp::div(const std::vector<FPArray>& x, const FPArray& y, bool cheap, bool check_bounds_) {
  require_width("FPOp::div", y.m_bits, kDivWidest);
  const int c = static_cast<int>(x.size()), len = y.size, M = y.m_bits;
  const int64_t bias = y.ebias();
  const FPArray X = concat(x);
  auto [s1, z1, m1, e1] = get_components(X);
  auto [s2, z2, m2, e2] = get_components(y);
  const BoolArray s2r = replicate(s2, c);
  const FixArray m2r = replicate(m2, c), e2r = replicate(e2, c);
  FixArray E = fix->add(fix->sub(e1, e2r), static_cast<uint64_t>(bias));
  // A numerator mantissa below the divisor's is doubled, so that every ratio lies in [1, 2).
  const BoolArray lt = fix->LT(m1, m2r);
  BoolArray nz = bool_op->NOT(z1);
  m1 = fix->extend(m1, M + 3, nz.data);
  m1 = fix->if_else(lt, fix->mul(m1, 2, M + 3), m1);
  E = fix->if_else(lt, fix->sub(E, 1), E);
  const std::vector<FixArray> Q = quotient_mantissa(fix, cut(m1, len), m2, cheap);
  const BoolArray S = bool_op->XOR(s1, s2r);
  FPArray R = input(party, c * len, S, z1, concat(Q), E, M, y.e_bits);
  if (check_bounds_) R = check_bounds(R, false);
  std::vector<FPArray> out;
  out.reserve(c);
  for (int k = 0; k < c; ++k) out.push_back(R.subset(k * len, (k + 1) * len));
  return out;
}

FPArray FPOp::div(const FPArray& x, const FPArray& y, bool cheap, bool check_bounds_) {
  return std::move(div(std::vector<FPArray>{x}, y, cheap, check_bounds_)[0]);
}

FixArray sqrt_mantissa(FixOp* fix, const BoolArray& odd, const FixArray& m) {
  const int K = m.ell;
  require_width("sqrt_mantissa", K - 1, kSqrtWidest);
  const int n = m.size;
  BoolOp* b = fix->bool_op;
  const BoolArray zeros = b->input(ALICE, n, 0), ones = b->input(ALICE, n, 1);
  // The radicand m 2^odd in [1, 4) at scale K - 1.
  FixArray mx = fix->extend(m, K + 2, ones.data);
  mx = fix->if_else(odd, fix->mul(mx, 2, K + 2), mx);

  // 1/sqrt(mx) at scale M + 1, indexed by odd and the M - 1 fraction bits below m's leading one.
  const int M = static_cast<int>(std::ceil(K * 0.25) + 1.0);
  const FixArray t0 = fix->sub(fix->truncate_reduce(m, K - M), uint64_t{1} << (M - 1));
  const FixArray idx = fix->add(t0, fix->scale_up(fix->B2A(odd, false, 1), M, M - 1));
  const std::vector<uint64_t> T = inverse_root_seed_table(M);
  FixArray y = fix->LUT(T, idx, false, M + 3, M + 1, M);

  // y <- y (3 - mx y^2) / 2, twice.
  int O = M + 1, p = 0;
  for (int r = 1; r <= 2; ++r) {
    p = (M - 1) * (1 << r) + 5;
    const FixArray y2 = fix->mul(y, y, 2 * (O + 1), zeros.data, zeros.data);
    const FixArray t = fix->truncate_reduce(fix->mul(mx, y2, 2 * (O + 1) + K - 1, zeros.data, zeros.data),
                                            2 * O + K - 1 - p);
    y = newton_step(fix, y, t, O, p, true, zeros);
    O = p;
  }
  FixArray r0 = fix->truncate_reduce(fix->mul(mx, y, K - 1 + p + 2, zeros.data, zeros.data), p);

  // r0 goes up one unit where r0 + 1/2 lies below sqrt(mx): 2 r0^2 + 2 r0 + 1 < mx 2^K. The left
  // side is odd and the right even, so they are never equal.
  const FixArray sq = fix->mul(r0, r0, K + 3, zeros.data, zeros.data);
  FixArray r2 = fix->mul(fix->extend(r0, K + 3, zeros.data), 2, K + 3);
  r2.s = 2 * (K - 1);
  const FixArray Tr = fix->add(sq, fix->add(fix->add(sq, 1), r2));
  FixArray Y = fix->scale_up(mx, K + 3, 2 * (K - 1) + 1);
  Y.s = 2 * (K - 1);
  r0 = round_up_below(fix, r0, Tr, Y);
  return fix->reduce(r0, K);
}

FPArray FPOp::sqrt(const FPArray& x) {
  require_width("FPOp::sqrt", x.m_bits, kSqrtWidest);
  const int n = x.size;
  auto [s, z, m, e] = get_components(x);
  // e even means an odd unbiased exponent: its radicand is doubled.
  const FixArray e1 = fix->add(e, 1);
  const BoolArray odd = fix->LSB(e1);
  FixArray E = fix->right_shift(e1, 1);
  E.s += 1;
  E = fix->add(E, static_cast<uint64_t>((x.ebias() - 1) / 2));
  FixArray Mr = sqrt_mantissa(fix, odd, m);
  Mr = fix->if_else(z, 0, Mr);
  E = fix->if_else(z, 0, E);
  const std::vector<uint8_t> positive(n, 0);
  return input(x.party, n, positive.data(), z.data, Mr.data, E.data, x.m_bits, x.e_bits);
}
