#pragma once
// The product rule shared by the exact dot products and the brisel matrix products: mantissa
// products of 2m + 2 bits either kept whole (the small formats, whose sums stay within 63 bits) or
// rounded half up to m + 2 bits, then assembled with zero flags from the exponents alone. Also the
// bound on what a matrix product and an exact sum hold at once.
#include <cstdint>
#include <limits>
#include <vector>

#include "FloatingPoint/floating-point.h"

namespace vesk::fp {

// Parameters of the exact sum over products of format (m, e).
struct ProductSum {
  int m_label;     // m_bits the product arrays carry
  int frac_bits;   // fraction bits of their mantissas
  int scale_bits;  // radix point of their exponents
};

// Whether products of (m, e) are summed whole.
inline bool exact_products(int m, int e) { return (m == 7 && e == 8) || (m == 10 && (e == 5 || e == 8)); }
// The parameters of the sums over products of (m, e).
ProductSum product_sum(int m, int e);

// P: the exact mantissa products (2m + 2 bits, unsigned); E: the exponent sums minus the bias.
// Applies the rule to both and returns the sum's parameters.
ProductSum apply_product_rule(FixOp* fix, FixArray& P, FixArray& E, int m, int e);

// P's elements [h * len, (h + 1) * len) for h in [0, count), one array each.
std::vector<FPArray> cut(const FPArray& P, int64_t count, int len);

// count arrays of len products from sign, mantissa and exponent shares (this party), zero flags
// cleared, exponents below 1 flushed to zero.
std::vector<FPArray> product_arrays(FPOp* op, const BoolArray& S, const FixArray& P, const FixArray& E, int m_label,
                                    int e, int count, int len);

// Multiply-adds a matrix product holds at once (FPOp's products): a larger one is worked through in
// pieces of at most this many, about 100 MB per worker thread with what the protocols keep between
// calls (Brisel's OT products take blocks of four pieces, some 30 MB more). A power of two: a run of
// a piece is whole chunks of the OT extensions, and blocks of one long sum are whole subtrees of its
// tree.
constexpr int64_t kMatmulPiece = int64_t{1} << 15;
// No bound.
constexpr int64_t kWhole = std::numeric_limits<int64_t>::max();

// FPOp's matrix products (the vector forms; `brisel` picks the variant) with at most `piece`
// multiply-adds at once (clamped to 1 .. INT_MAX). Pairs that fit a piece together make exactly the
// calls of the unbounded product; a larger pair is cut into pieces whose sums add the same products
// in the same order, so the result does not depend on piece. d1 * d3 above INT_MAX throws
// std::bad_array_new_length before anything is sent.
std::vector<FPMatrix> matrix_products(FPOp* op, const std::vector<FPMatrix>& A, const std::vector<FPMatrix>& B,
                                      int chunk_exp, bool brisel, int64_t piece);

// Elements of the chunks whose exact sums general_vector_sum adds again when vectors of L elements
// of m_bits are too long for one pass (L itself when they are not).
int exact_chunk(int L, int m_bits, int frac_bits, int scale_bits);

// FPOp::general_vector_sum and general_vector_sum_core (on x[0 .. count)) holding at most `piece`
// elements of a pass at once: vectors in groups, a longer vector in ranges whose maxima and sums
// combine exactly. The result does not depend on piece; with kWhole the calls are those of FPOp's.
FPArray exact_sum(FPOp* op, std::vector<FPArray>& x, int frac_bits, int scale_bits, int m_bits_out, int e_bits_out,
                  int64_t piece);
FPArray exact_pass(FPOp* op, const FPArray* x, int count, int frac_bits, int scale_bits, int m_bits_out,
                   int e_bits_out, int64_t piece);

}  // namespace vesk::fp
