// FPMath: natural and base-2 logarithms. x = 2^E (1 + u) gives E log 2 + log(1 + u); inputs in
// [1/2, 1) are taken as log(1 - t) with t = 1 - x, so that results near zero keep their relative
// precision. Cubic pieces at the working width, then the rounding to x's width.
#include <cstdint>
#include <tuple>
#include <vector>

#include "FloatingPoint/fp-math.h"

FPArray log_core(FPOp* fp_op, FixOp* fix, BoolOp* bool_op, const FPArray& x, bool is_log2) {
  constexpr int kM = FPMath::kWorkM, kE = FPMath::kWorkE;
  FPMath steps(bool_op, fix, fp_op);
  const int n = x.size, mb = x.m_bits, bias = x.ebias();
  const BoolArray zeros = bool_op->input(ALICE, n, 0), ones = bool_op->input(ALICE, n, 1);
  auto [s, z, m, e] = fp_op->get_components(x);

  const BoolArray low = fix->EQ(e, static_cast<uint64_t>(bias - 1));
  // Low: 2^(mb+1) - m, which is 1 - x with mb + 1 fraction bits; otherwise u with mb.
  const FixArray f = fix->if_else(low, fix->sub(uint64_t{0}, m), fix->sub(m, uint64_t{1} << mb));
  const BoolArray fz = fix->EQ(f, 0);
  FixArray q = f;
  FixArray en = fix->input(PUBLIC, n, 0, true, kE + 2, 0);
  fp_op->normalize(q, en, mb - bias, mb + 1);
  const FixArray wm = fix->scale_up(q, kM + 1, kM);
  // The extra fraction bit of 1 - x halves the value.
  en = fix->if_else(low, fix->sub(en, 1), en);
  en = fix->if_else(fz, uint64_t{0}, en);
  const FPArray t = fp_op->input(x.party, n, zeros, fz, wm, en, kM, kE);

  const PiecewiseTable& small_table = is_log2 ? fp_pieces::log2_small : fp_pieces::ln_small;
  const PiecewiseTable& main_table = is_log2 ? fp_pieces::log2_main : fp_pieces::ln_main;
  const BoolArray small = fix->LT(en, 122);
  std::vector<FPArray> C = steps.fetch_small_main(small_table, steps.piece_index(small_table, q, en), main_table,
                                                  steps.piece_index(main_table, q, en), small);
  C = steps.select_variant(low, C, 0);
  const FPArray p = steps.merge_constant(fz, 0.0, steps.horner(C, t));

  const FixArray ei = fix->reduce(e, 8);
  FPArray L;
  if (is_log2) {
    // The exact integers, widened to the working mantissa.
    auto [ls, lz, lm, le] = fp_op->get_components(fp_op->LUT(log2_int_to_float, ei, 6, kE));
    L = fp_op->input(x.party, n, ls, lz, fix->scale_up(lm, kM + 1, kM), le, kM, kE);
  } else {
    L = fp_op->LUT(ln_int_to_float, ei, kM, kE);
  }
  auto [ps, pz, pm, pe] = fp_op->get_components(p);
  const FPArray minus_p = fp_op->input(p.party, n, ones, pz, pm, pe, kM, kE);
  const FPArray r = fp_op->if_else(low, minus_p, fp_op->add(L, p, true, true, false, -1));

  const FPArray res = steps.round_to_caller(x, r, nullptr, nullptr);
  // log 1 = 0 is the one zero result. The rounding leaves it mantissa and exponent words that a
  // zero must not carry (the arithmetic orders its operands by them), so it becomes a true zero.
  return steps.merge_constant(std::get<1>(fp_op->get_components(r)), 0.0, res);
}

FPArray FPMath::ln(const FPArray& x) { return log_core(fp_op, fix, bool_op, x, false); }

FPArray FPMath::log2(const FPArray& x) { return log_core(fp_op, fix, bool_op, x, true); }
