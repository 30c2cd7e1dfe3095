// FPMath: the piecewise polynomial scheme that the exponentials, logarithms, sine, cosine, tangent
// and error function end with: the reduced argument in the working format, its piece's
// coefficients, Horner's rule and the rounding back to the caller's width.
#include <cstdint>
#include <vector>

#include "FloatingPoint/fp-math.h"
#include "utils/check.h"

FixArray get_idx_from_input(FixOp* fix, const FixArray& m, const FixArray& e, int b, int c, int d) {
  const int n = m.size, W = m.ell;
  FixArray t = fix->reduce(fix->add(e, static_cast<uint64_t>(static_cast<int64_t>(d))), b + c);
  t.signed_ = false;
  if (b == 0) return t;
  // The exponent group moves above the mantissa bits; what leaves the b + c bits is (e + d) div 2^c.
  t = fix->mul(t, uint64_t{1} << b, b + c);
  FixArray u = fix->sub(fix->truncate_reduce(m, W - b - 1), uint64_t{1} << b);
  if (c <= 0) u = fix->reduce(u, b + c);
  u.s = 0;
  // The hidden one is gone, so the top bit of u is known to be zero.
  const BoolArray zeros = fix->bool_op->input(ALICE, n, 0);
  u = fix->extend(u, b + c, zeros.data);
  return fix->add(t, u);
}

FPArray FPMath::to_working(const FPArray& x, const FixArray& v, int frac_bits, const BoolArray* zero) {
  const int n = v.size, W = v.ell;
  const BoolArray z = zero != nullptr ? *zero : fix->EQ(v, 0);
  FixArray m = v;
  FixArray e = fix->input(PUBLIC, n, 0, true, kWorkE + 2, 0);
  fp_op->normalize(m, e, frac_bits - 127, W);
  // Truncated, not rounded: the polynomial's own error dwarfs the dropped bits.
  m = W > kWorkM + 1 ? fix->truncate_reduce(m, W - (kWorkM + 1)) : fix->scale_up(m, kWorkM + 1, kWorkM);
  e = fix->if_else(z, 0, e);
  const BoolArray s = bool_op->input(ALICE, n, 0);
  return fp_op->input(x.party, n, s, z, m, e, kWorkM, kWorkE);
}

FPArray FPMath::working_abs(const FPArray& x) {
  auto [s, z, m, e] = fp_op->get_components(x);
  const BoolArray zeros = bool_op->input(ALICE, x.size, 0);
  return fp_op->input(x.party, x.size, zeros, z, fix->scale_up(m, kWorkM + 1, kWorkM), e, kWorkM, kWorkE);
}

FixArray FPMath::piece_index(const PiecewiseTable& table, const FixArray& m, const FixArray& e) {
  return get_idx_from_input(fix, m, e, table.b, table.c, -table.e0);
}

std::vector<FPArray> FPMath::fetch_coeffs(const PiecewiseTable& table, const FixArray& idx) {
  return fp_op->GetCoeffs(table.coeffs, table.knots, idx, table.pieces(), kWorkM, kWorkE);
}

std::vector<FPArray> FPMath::select_rows(const BoolArray& cond, const std::vector<FPArray>& a,
                                         const std::vector<FPArray>& b) {
  VESK_ASSERT(b.size() >= a.size());
  std::vector<FPArray> r;
  r.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) r.push_back(fp_op->if_else(cond, a[i], b[i]));
  return r;
}

std::vector<FPArray> FPMath::fetch_small_main(const PiecewiseTable& small_table, const FixArray& small_idx,
                                              const PiecewiseTable& main_table, const FixArray& main_idx,
                                              const BoolArray& small) {
  const std::vector<FPArray> c1 = fetch_coeffs(small_table, small_idx);
  const std::vector<FPArray> c2 = fetch_coeffs(main_table, main_idx);
  return select_rows(small, c1, c2);
}

std::vector<FPArray> FPMath::select_variant(const BoolArray& cond, const std::vector<FPArray>& c, int variant_if_true) {
  VESK_ASSERT(c.size() % 2 == 0 && (variant_if_true == 0 || variant_if_true == 1));
  const size_t h = c.size() / 2;
  const std::vector<FPArray> first(c.begin(), c.begin() + h), second(c.begin() + h, c.end());
  return variant_if_true == 0 ? select_rows(cond, first, second) : select_rows(cond, second, first);
}

namespace {

// c[0] + c[1] v + ... + c[R-1] v^(R-1), R >= 2, where step(p) is p v: p = step(c[R-1]), then
// p = p + c[r] and, while r > 0, p = step(p). Sums at the working width: truncating alignment,
// operands sorted, no bounds check.
template <typename Step>
FPArray horner_by(FPOp* op, const std::vector<FPArray>& c, const Step& step) {
  const int R = static_cast<int>(c.size());
  VESK_ASSERT(R >= 2);
  FPArray p = step(c[R - 1]);
  for (int r = R - 2; r >= 0; --r) {
    p = op->add(p, c[r], true, true, false, -1);
    if (r > 0) p = step(p);
  }
  return p;
}

}  // namespace

FPArray FPMath::horner(const std::vector<FPArray>& c, const FPArray& t) {
  return horner_by(fp_op, c, [&](const FPArray& p) { return fp_op->mul(p, t, false); });
}

FPArray FPMath::horner_odd(const std::vector<FPArray>& c, const FPArray& t, bool square_first) {
  if (square_first) return fp_op->mul(horner(c, fp_op->mul(t, t, false)), t, false);
  // The tangent's order: each power step multiplies by t twice.
  const auto twice = [&](const FPArray& q) { return fp_op->mul(fp_op->mul(q, t, false), t, false); };
  return fp_op->mul(horner_by(fp_op, c, twice), t, false);
}

FPArray FPMath::round_to_caller(const FPArray& x, const FPArray& p, const BoolArray* sign, const BoolArray* zero,
                                const FixArray* k) {
  const int mb = x.m_bits;
  VESK_ASSERT(mb >= 1 && mb <= kWorkM - 1 && x.e_bits == kWorkE);
  auto [s, z, M, E] = fp_op->get_components(p);
  if (k != nullptr) E = fix->add(E, fix->extend(*k, kWorkE + 2));
  // The smallest mantissa whose rounding to mb + 1 bits reaches 2^(mb+1): at that tie the kept
  // value 2^(mb+1) - 1 is odd and rounds up.
  const BoolArray fits = fix->LT(M, (uint64_t{1} << (kWorkM + 1)) - (uint64_t{1} << (kWorkM - 1 - mb)));
  // The rounding protocol needs two dropped bits: for one, M is doubled first (exact one bit wider).
  const FixArray Mr = kWorkM - mb >= 2 ? fix->round_ties_to_even(M, kWorkM - mb)
                                       : fix->round_ties_to_even(fix->scale_up(M, kWorkM + 2, kWorkM + 1), 2);
  FixArray M_out = fix->if_else(fits, Mr, uint64_t{1} << mb);
  FixArray E_out = fix->if_else(fits, E, fix->add(E, 1));
  // A zero (M = 0 fails the 28-bit test) leaves as the layer's zero, m = e = 0: the additions and
  // comparisons read m and e of a zero too.
  const BoolArray& zf = zero != nullptr ? *zero : z;
  M_out = fix->if_else(zf, 0, M_out);
  E_out = fix->if_else(zf, 0, E_out);
  return fp_op->input(x.party, x.size, sign != nullptr ? *sign : s, zf, M_out, E_out, mb, x.e_bits);
}

FPArray FPMath::merge_constant(const BoolArray& cond, double value, const FPArray& r) {
  // A zero goes through the bounds check, which gives it the zero word's mantissa and exponent 0;
  // unchecked it would carry an exponent the arithmetic reads when it orders operands.
  const FPArray c = fp_op->input<double>(ALICE, r.size, value, r.m_bits, r.e_bits, value == 0.0);
  return fp_op->if_else(cond, c, r);
}
