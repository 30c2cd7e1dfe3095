#pragma once
// The per-thread object of the secure floating-point functions: one worker thread's channel pack,
// OT pack and the four operation objects of the layers below. Its methods only call those
// objects; none touches a channel itself. Both parties make every call together, on the same
// thread index, with arrays of the same sizes and widths.
//
// Method groups live in their own source files (fp-exp.cpp, fp-log.cpp, ...); each group below
// is declared in the section named after its file.
#include <memory>

#include "FloatingPoint/bool-op.h"
#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/fp-tables.h"
#include "math/math-functions.h"

namespace vesk {
class IOPack;
class OTPack;
}  // namespace vesk

// The piece index of a table, per element ((e + d) mod 2^c) 2^b + (the b fraction bits after
// m's hidden one), unsigned, b + c bits, scale 0: m a mantissa of width W > b + 1 with its hidden
// one at bit W - 1 (any scale), e a biased exponent of e_bits + 2 bits, d a public constant
// (usually -e0) added modulo e's width. For b > 0 it runs the truncation protocol on m and a
// zero extension told that the top bit is zero; for b = 0 it is local. A zero m breaks that
// hint and gives some index, which the callers' merges cover. All through fix.
FixArray get_idx_from_input(FixOp* fix, const FixArray& m, const FixArray& e, int b, int c, int d);

class FPMath {
 public:
  int party;
  vesk::IOPack* iopack;  // not owned
  vesk::OTPack* otpack;  // not owned
  // Owned, created in this order; fp_op holds a FixOp and a BoolOp of its own.
  BoolOp* bool_op;
  FixOp* fix;
  FPOp* fp_op;
  MathFunctions* math;

  FPMath(int party, vesk::IOPack* iopack, vesk::OTPack* otpack);
  ~FPMath();
  FPMath(const FPMath&) = delete;
  FPMath& operator=(const FPMath&) = delete;

  // ---- piecewise polynomial scheme (fp-piecewise.cpp) -------------------------------------------
  // The shared tail of exp, exp2, ln, log2, sinpi, cospi, tanpi and erf. After its own range
  // reduction a function holds a non-negative reduced argument t and runs, in this order:
  //   1. t in the working format (kWorkM, kWorkE) = (27, 8): to_working, or working_abs where t
  //      is |x| itself;
  //   2. the piece index of each table it reads: piece_index (clamping an exponent first where
  //      the function does, e.g. exp2 indexes every t below 2^-6 as exponent 120);
  //   3. the coefficients: fetch_coeffs per table, select_rows between the small and the main
  //      table (fetch_small_main does both), select_variant between the two halves of a
  //      two-variant table (e^t / e^-t, -log(1 - t) / log(1 + t));
  //   4. horner (or horner_odd for sine, cosine and tangent) at the working width;
  //   5. merge_constant for tiny arguments while still in the working format (exp: 1.0);
  //   6. round_to_caller: the caller's mantissa width, the carry into the exponent, an integer
  //      exponent adjustment k, the sign and zero flag the function prescribes;
  //   7. merge_constant for the special values in the caller's format, the last merge winning.
  // Every step runs the same secure operations for every element, whatever its value, batched
  // over the array; nothing is checked, and arguments a table does not cover still index some
  // piece, so their elements are for the function's merges to replace. The steps use this
  // object's fix, bool_op and fp_op only; both parties call the same steps in the same order with
  // the same tables and public arguments.
  static constexpr int kWorkM = 27, kWorkE = 8;

  // Step 1. v: unsigned fixed point, W = v.ell bits with frac_bits fraction bits, the value
  // v / 2^frac_bits >= 0. Returns it in the working format with sign 0 and x's party and size
  // (x gives nothing else): FixOp::EQ(v, 0) for the zero flag unless `zero` already holds shares
  // of [v = 0]; FPOp::normalize; the top 28 bits of the normalised mantissa, truncated (widened
  // when W < 28). A zero v has the zero flag, mantissa 0 and exponent 0. frac_bits - W <= 126.
  FPArray to_working(const FPArray& x, const FixArray& v, int frac_bits, const BoolArray* zero = nullptr);
  // |x| in the working format, local: sign 0, x's zero flag, mantissa widened to 28 bits,
  // exponent copied. x has e_bits = 8.
  FPArray working_abs(const FPArray& x);

  // Step 2. The table's piece index, get_idx_from_input(fix, m, e, b, c, -e0) with the table's
  // parameters: m a mantissa with its hidden one at the top bit (the working mantissa of t, or a
  // normalised mantissa of any width), e t's biased exponent (10 bits). b + c bits, unsigned.
  FixArray piece_index(const PiecewiseTable& table, const FixArray& m, const FixArray& e);

  // Step 3. One working-format array per coefficient row: element i holds the row's entry for
  // the piece holding idx[i] (the number of knots not above idx[i]; below the first knot piece
  // 0, from the last knot on the last piece). One FPOp::GetCoeffs, served by ALICE.
  std::vector<FPArray> fetch_coeffs(const PiecewiseTable& table, const FixArray& idx);
  // cond ? a[r] : b[r] for every row r of a (b has at least as many), one FPOp::if_else per row.
  // cond is secret.
  std::vector<FPArray> select_rows(const BoolArray& cond, const std::vector<FPArray>& a, const std::vector<FPArray>& b);
  // Both tables fetched, each with its own index, then small ? small table's row : main table's.
  std::vector<FPArray> fetch_small_main(const PiecewiseTable& small_table, const FixArray& small_idx,
                                        const PiecewiseTable& main_table, const FixArray& main_idx,
                                        const BoolArray& small);
  // A two-variant row set c (rows 0 .. R/2 - 1 and R/2 .. R - 1) narrowed to R/2 rows: where cond
  // holds the rows of variant `variant_if_true` (0 or 1), elsewhere the other's. exp passes its
  // sign and 1 (e^-t where negative), log its low case and 0 (-log(1 - t) for x in [1/2, 1)).
  std::vector<FPArray> select_variant(const BoolArray& cond, const std::vector<FPArray>& c, int variant_if_true);

  // Step 4. c[0] + c[1] t + ... + c[R-1] t^(R-1), R >= 2, all in the working format:
  // p = c[R-1] t, then p = p + c[r] and, while r > 0, p = p t, for r = R-2 down to 0. Products
  // FPOp::mul without the bounds check; sums FPOp::add cheap, sorted, without the bounds check.
  FPArray horner(const std::vector<FPArray>& c, const FPArray& t);
  // t (c[0] + c[1] t^2 + ... + c[R-1] t^(2(R-1))), the sine, cosine and tangent tables' form.
  // square_first (sine, cosine): u = t t once, Horner in u, then one product by t. Without it
  // (the tangent's order) each power step multiplies by t twice: p = (c[R-1] t) t, ...
  FPArray horner_odd(const std::vector<FPArray>& c, const FPArray& t, bool square_first = true);

  // Step 6. p (working format, its magnitude the result's) rounded to x's mantissa width m_bits
  // (at most 26; e_bits must be 8): with (M, E) p's mantissa and
  // exponent and E' = E + k (k, when given, a signed integer FixArray of at most 10 bits widened
  // to 10 by FixOp::extend), M below 2^28 - 2^(26 - m_bits) rounds to nearest even by 27 - m_bits
  // bits (FixOp::LT, round_ties_to_even); at or above it the rounding reaches 2^(m_bits+1), so
  // the result is mantissa 2^m_bits with exponent E' + 1. The sign and zero flag are `sign` and
  // `zero` (for instance shares of zero for results known positive and non-zero), or p's own where
  // null. The result has x's party, size and format. A zero p (M = 0) takes the overflow branch
  // of the 28-bit comparison: the zero flag stays p's, the mantissa reads 2^m_bits and the
  // exponent E' + 1.
  FPArray round_to_caller(const FPArray& x, const FPArray& p, const BoolArray* sign, const BoolArray* zero,
                          const FixArray* k = nullptr);

  // Steps 5 and 7. cond ? value : r, value entered by ALICE in r's format without the bounds
  // check (FPOp::input<double>, an infinity as the all-ones exponent), one FPOp::if_else. cond is
  // secret. Merges run in the order the function gives; a later merge wins.
  FPArray merge_constant(const BoolArray& cond, double value, const FPArray& r);

  // ---- exponentials (fp-exp.cpp) -----------------------------------------------------------------

  // ---- logarithms (fp-log.cpp) -------------------------------------------------------------------

  // ---- sigmoid and tanh (fp-sigmoid.cpp) ---------------------------------------------------------

  // ---- sine, cosine and tangent (fp-trig.cpp) ----------------------------------------------------

  // ---- error function (fp-erf.cpp) ---------------------------------------------------------------

  // ---- floating-point softmax (fp-softmax.cpp) ---------------------------------------------------

  // ---- bitonic sort (fixed-sort.cpp) -------------------------------------------------------------

  // ---- fixed-point exponentials (fixed-exp.cpp) --------------------------------------------------

  // ---- GELU and tanh approximations (fixed-gelu.cpp) ---------------------------------------------

  // ---- fixed-point softmax (fixed-softmax.cpp) ---------------------------------------------------

  // ---- layer normalisation (fixed-layernorm.cpp) -------------------------------------------------
};
