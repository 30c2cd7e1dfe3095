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
#include "math/math-functions.h"

namespace vesk {
class IOPack;
class OTPack;
}  // namespace vesk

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

  // ---- exponentials (fp-exp.cpp) -----------------------------------------------------------------

  // ---- logarithms (fp-log.cpp) -------------------------------------------------------------------

  // ---- sigmoid and tanh (fp-sigmoid.cpp) ---------------------------------------------------------

  // ---- sine, cosine and tangent (fp-trig.cpp) ----------------------------------------------------

  // ---- error function (fp-erf.cpp) ---------------------------------------------------------------

  // ---- floating-point softmax (fp-softmax.cpp) ---------------------------------------------------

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
  // being 2^s.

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
  // domain.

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
  struct LayerNormStats {
    FixArray D;      // x - mean, flattened
    BoolArray neg;   // [D < 0], when asked for
    FixArray sigma;  // 1/sqrt(variance), broadcast
  };
  LayerNormStats layer_norm_stats(const std::vector<FixArray>& rows, bool sign_hint);
  std::vector<FixArray> layer_norm_finish(const FixArray& D, const FixArray& sigma, const FixArray& w,
                                          const FixArray& b, uint8_t* d_hint, int M, int N, bool signed_);
};
