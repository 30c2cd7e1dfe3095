#pragma once
// The per-thread object of the secure floating-point functions: one worker thread's channel pack,
// OT pack and the four operation objects of the layers below. Its methods only call those
// objects; none touches a channel itself. Both parties make every call together, on the same
// thread index, with arrays of the same sizes and widths.
//
// Method groups live in their own source files (fp-exp.cpp, fp-log.cpp, ...); each group below
// is declared in the section named after its file.
#include <map>
#include <tuple>
#include <vector>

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

// The keys of layer_norm_fix_part1's map. layer_norm_fix_part2 finds its entries by their text, so a
// map built with copies of these strings works as well.
namespace layer_norm_keys {
inline constexpr const char* x_flat_avg = "x_flat_avg";  // x - mean, flattened
inline constexpr const char* sigma_flat = "sigma_flat";  // 1/sqrt(variance), repeated along each row
inline constexpr const char* w = "w";
inline constexpr const char* b = "b";
}  // namespace layer_norm_keys

// b with every odd-numbered block of k bits negated (blocks q = 0 .. n/(2k) - 1; a shared bit is
// negated by ALICE only). The sorting network's direction step; b has n/2 entries, k divides n/2.
BoolArray bitonic_reverse(const BoolArray& b, int n, int k);

// ln(x), or log2(x) when is_log2, on the given objects (those of the calling thread's FPMath):
// E log 2 + log(1 + u) for x = 2^E (1 + u), and log(1 - t) with t = 1 - x for x in [1/2, 1).
// Domain and results as FPMath::ln.
FPArray log_core(FPOp* fp_op, FixOp* fix, BoolOp* bool_op, const FPArray& x, bool is_log2);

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
  // A view that runs the methods on a caller's operation objects and owns none of them (no
  // MathFunctions, no channel packs): for the free functions of the subsystem that are given the
  // objects themselves, log_core and sinpi_core.
  FPMath(BoolOp* bool_op, FixOp* fix, FPOp* fp_op);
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
  // null. The result has x's party, size and format. Where the result's zero flag is set it is the
  // layer's zero, mantissa and exponent 0 (a zero p, M = 0, would otherwise take the overflow
  // branch of the 28-bit comparison).
  FPArray round_to_caller(const FPArray& x, const FPArray& p, const BoolArray* sign, const BoolArray* zero,
                          const FixArray* k = nullptr);

  // Steps 5 and 7. cond ? value : r, value entered by ALICE in r's format without the bounds
  // check (FPOp::input<double>, an infinity as the all-ones exponent; a zero with it, so that it
  // is the zero word with mantissa and exponent 0), one FPOp::if_else. cond is secret. Merges run
  // in the order the function gives; a later merge wins.
  FPArray merge_constant(const BoolArray& cond, double value, const FPArray& r);

  // ---- exponentials (fp-exp.cpp) -----------------------------------------------------------------
  // x with e_bits = 8 and m_bits <= 26; results in x's party, size and format, positive. Results
  // below 2^-126 are zero, at or above 2^128 infinity; |x| below 2^-24 (zero included) gives 1.

  // e^x: x = k ln 2 + r with k = round(|x| log2 e) where |x| >= ln 2 (the rounding of ln 2 to x's
  // width), else the unreduced |x|, then e^(+-r) from the e^t or e^-t fit. x >= 88.72283172607422
  // (ln 2^128 rounded down to single precision, itself rounded to x's width) gives infinity, x
  // below -87.33654022216797 zero. Every call prints "1 - x.ebias()127" (the bias) on standard
  // output, once, whatever the size.
  FPArray exp(const FPArray& x);
  // 2^x: x = K + F with F in [0, 1) from the exact fixed-point form of |x|. x >= 128 gives
  // infinity, x below -126 zero. Prints nothing of its own.
  FPArray exp2(const FPArray& x);

  // ---- logarithms (fp-log.cpp) -------------------------------------------------------------------
  // x with e_bits = 8 and m_bits <= 26; the result in x's party, size and format. The sign of x is
  // not read: log(-2) = log 2. The format has no NaN and no infinite logarithm: a zero reads as
  // 2^-126 (ln 0 gives -126 ln 2, about -87.34, log2 0 gives -126) and an infinity as 2^128
  // (128 ln 2, about 88.72, and 128). log 1 = 0 exactly, with the zero flag; log2(2^k) = k.
  // Both run log_core.
  FPArray ln(const FPArray& x);
  FPArray log2(const FPArray& x);

  // ---- sigmoid and tanh (fp-sigmoid.cpp) ---------------------------------------------------------
  // 1 / (1 + e^-x) and tanh(x) = 2 sigmoid(2x) - 1, in x's party, size and format.

  // By exp (its bias line printed once per call), an exact addition and a corrected division:
  // any format exp takes.
  FPArray sigmoid_fp32(const FPArray& x);
  FPArray tanh_fp32(const FPArray& x);
  // By one 12-bit lookup of the bfloat16 sigmoid: x must have m_bits = 7 and e_bits = 8 (any
  // other format gives wrong results). |x| below 2^-8 gives 0.5, |x| from 93 on 0 or 1; between
  // -92.5 and -87.5 the table's subnormal patterns come out with exponent 0 and the zero flag
  // clear.
  FPArray sigmoid_bf16(const FPArray& x);
  FPArray tanh_bf16(const FPArray& x);

  // ---- sine, cosine and tangent (fp-trig.cpp) ----------------------------------------------------
  // sin(pi x), cos(pi x) and tan(pi x) with x's party, size and format. The domain is e_bits = 8
  // and at most 23 mantissa bits (the patches at 2^23 assume single precision or less); nothing is
  // checked. |x| is reduced exactly, so large arguments lose nothing: from 2^23 on sinpi and tanpi
  // give 0 and cospi +1, except -1 at the odd integers in [2^23, 2^24) at 23 bits; below 2^-14
  // sinpi and tanpi give pi x and cospi 1. tanpi(k + 1/2) is an infinity, of the sign the
  // reflections give: tanpi(1/2) = -inf, tanpi(-1/2) = +inf. tanpi's one division truncates.
  FPArray sinpi(const FPArray& x);
  FPArray cospi(const FPArray& x);
  FPArray tanpi(const FPArray& x);

  // ---- error function (fp-erf.cpp) ---------------------------------------------------------------
  // erf(x) with x's party, size and format (e_bits = 8, at most 26 mantissa bits, unchecked): a
  // zero keeps its sign, |x| below 2^-12 gives 2/sqrt(pi) x, from 3.875 on exactly +-1.
  FPArray erf(const FPArray& x);

  // ---- floating-point softmax (fp-softmax.cpp) ---------------------------------------------------
  // e^(x - max) / sum e^(x - max) per row: N >= 1 secret rows of one length n >= 1 and format
  // (e_bits = 8), rows unchanged; N rows of n in the rows' format come back. Both take the row
  // maxima by one tournament, x - max exactly with the bounds check and FPMath::exp over all N n
  // elements at once, and divide with the corrected quotient, so the rounds depend on n only.
  // Only the count is checked: N n above INT_MAX throws std::bad_array_new_length before anything
  // is sent.

  // The variant of back end Tolvane: row sums by a tree of rounded additions over the columns
  // (an odd level carries its first column), each element divided by its row's broadcast sum.
  std::vector<FPArray> softmax_tolvane(const std::vector<FPArray>& rows);
  // The variant of back end Brisel: one exact sum per row rounded once, the columns divided by the
  // sums. bfloat16 rows (7, 8) are computed in single precision and rounded back (half up).
  std::vector<FPArray> softmax_brisel(const std::vector<FPArray>& rows);

  // ---- bitonic sort (fixed-sort.cpp) -------------------------------------------------------------
  // x sorted ascending by a bitonic network, with the rows of D = y.size / n payload words of y and z
  // moved alike when swap (unchanged copies otherwise). n = x.size a power of two (0 and 1 give
  // copies); with swap, z.size = y.size, a multiple of n. Keys compare by the top bit of their
  // difference, so they must differ by less than 2^(ell - 1). Equal keys change places in ascending
  // runs and stay in descending ones.
  std::tuple<FixArray, FixArray, FixArray> bitonic_sort_and_swap(const FixArray& x, FixArray y, FixArray z,
                                                                 bool swap);

  // ---- fixed-point exponentials (fixed-exp.cpp) --------------------------------------------------

  // e^x for secret x <= 0 at scale 12 (its constants are scale-12 integers): (z, y) with z the
  // integer parts floor(-x log2 e) (width ell - s, scale 0, before any clamp) and y = e^x (width ell,
  // scale s; 0 below about -9.011). Prints "OK1" to "OK8" between the operations' own lines.
  std::pair<FixArray, FixArray> exp4(const FixArray& x);
  // e^x for secret x <= 0 by the building blocks' digit tables, at x's header.
  FixArray lookup_table_exp(const FixArray& x);
  // A copy of x: the same shares, or the same public values.
  FPArray exp3(const FPArray& x);
  // A debugging aid: reveals x to BOTH parties and both print "x_pub: " and its text form.
  void print(const FixArray& x);
  // x - p where x > p, else x; x and p of one size and header.
  FixArray gt_p_sub(const FixArray& x, const FixArray& p);

  // ---- GELU and tanh approximations (fixed-gelu.cpp) ---------------------------------------------
  // Secret signed x at width ell, scale s; results at x's width and scale. Real constants enter as
  // trunc(c * 2^s); every product is truncated back to scale s.

  // 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))) with FixOp::tanh.
  FixArray gelu_galder(const FixArray& x);
  // x/2 + P(|x|) for |x| <= 2.7 with the degree-4 fit P, max(x, 0) beyond.
  FixArray gelu_approx(const FixArray& x);
  // The same fit in another factoring (|x| < 2.7), then widened to 37 bits and shifted right by 7:
  // width 37, scale s - 7. ell <= 37.
  FixArray gelu_approx_2(const FixArray& x);
  // The degree-5 fit T of tanh on [0, 2.855] as a sum of powers, and in a factored form with fewer
  // secret products (within about 0.004 and 0.037 of tanh). x >= 0: the sign hints assume it.
  FixArray tanh_inner(const FixArray& x);
  FixArray tanh_inner_preprocess(const FixArray& x);
  // sign(x) T(|x|), sign(x) beyond |x| > 2.855; the sign of 0 is -1, so tanh_approx(0) is -T(0).
  FixArray tanh_approx(const FixArray& x);
  // The building blocks' tanh at x's width and scale.
  FixArray tanh_galder(const FixArray& x);

  // ---- fixed-point softmax (fixed-softmax.cpp) ---------------------------------------------------
  // Rows: M >= 1 secret rows of one length N, width and scale; the outputs have their header, 1.0
  // being 2^s. M N above INT_MAX throws std::bad_array_new_length before anything is sent.

  // By exp4 and a division at 19 bits: (z of exp4 for the flattened rows, the softmax rows). Its
  // domain is what that allows: scale 12, widths 19 to 51, and row sums below 2^19, i.e. rows of at
  // most 127 elements. Prints "begin max", "end max", "begin concat", "begin exp", "reduce exp",
  // "dix batch" and "extend" between the operations' own lines.
  std::pair<FixArray, std::vector<FixArray>> softmax_fix(const std::vector<FixArray>& rows);
  // By the digit-table exponential and an element-wise division at the full width; prints nothing.
  std::vector<FixArray> softmax_fix_galder_1(const std::vector<FixArray>& rows);

  // ---- layer normalisation (fixed-layernorm.cpp) -------------------------------------------------
  // (x - mean) / sqrt(variance) * w + b per row of N: M >= 1 secret rows of one length, width and
  // scale; w and b of M * N elements (flattened rows) at that width and scale, only read. The
  // variance is the population one with no epsilon added: a row of equal elements is outside the
  // domain. M N above INT_MAX throws std::bad_array_new_length before anything is sent.

  // With the sign of x - mean as the hint of the products it enters.
  std::vector<FixArray> layer_norm_fix(const std::vector<FixArray>& rows, FixArray& w, FixArray& b);
  // The same without that comparison, paying for the products' wraps instead.
  std::vector<FixArray> layer_norm_galder(const std::vector<FixArray>& rows, FixArray& w, FixArray& b);
  // layer_norm_fix in two halves: the first returns the map of layer_norm_keys (x - mean, 1/sqrt(var)
  // per element, copies of w and b), the second finishes from it, reading only the shape of rows[0]
  // and the row count. A missing key ends the run with a message naming it.
  std::map<const char*, FixArray> layer_norm_fix_part1(const std::vector<FixArray>& rows, FixArray& w, FixArray& b);
  std::vector<FixArray> layer_norm_fix_part2(const std::vector<FixArray>& rows, std::map<const char*, FixArray> map);
  // sqrt(x), or 1/sqrt(x) when inverse, for x > 0 at x's width and scale.
  FixArray sqrt(const FixArray& x, bool inverse);

 private:
  bool owns_ = true;
  FPArray tanh_from(const FPArray& x, FPArray (FPMath::*sigmoid)(const FPArray&));
  struct LayerNormStats {
    FixArray D;      // x - mean, flattened
    BoolArray neg;   // [D < 0], when asked for
    FixArray sigma;  // 1/sqrt(variance), broadcast
  };
  LayerNormStats layer_norm_stats(const std::vector<FixArray>& rows, bool sign_hint);
  std::vector<FixArray> layer_norm_finish(const FixArray& D, const FixArray& sigma, const FixArray& w,
                                          const FixArray& b, uint8_t* d_hint, int M, int N, bool signed_);
};

// ---- sine, cosine and tangent (fp-trig.cpp): the shared core -------------------------------------
// sin(pi r) at (27, 8) for the reduced argument w = (|x| + a) mod 2 (unsigned, width m + 15, scale
// m + 14, m = x.m_bits; x gives only its party, size and width), r = min(f, 1 - f) for the fraction
// f of w. Writes r at (27, 8) to r_out (zero flag where r = 0) and floor(w) mod 2 to parity_out.
// The cosine tables where use_cos. Values of r below 2^-14 come out meaningless: the callers merge
// pi r there. All through the three operation objects.
FPArray sinpi_core(FPOp* fp_op, FixOp* fix, BoolOp* bool_op, const FPArray& x, const FixArray& w, FPArray& r_out,
                   BoolArray& parity_out, bool use_cos);
