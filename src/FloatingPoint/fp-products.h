#pragma once
// The product rule shared by the exact dot products and the brisel matrix products: mantissa
// products of 2m + 2 bits either kept whole (the small formats, whose sums stay within 63 bits) or
// rounded half up to m + 2 bits, then assembled with zero flags from the exponents alone.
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

// P: the exact mantissa products (2m + 2 bits, unsigned); E: the exponent sums minus the bias.
// Applies the rule to both and returns the sum's parameters.
ProductSum apply_product_rule(FixOp* fix, FixArray& P, FixArray& E, int m, int e);

// count arrays of len products from sign, mantissa and exponent shares (this party), zero flags
// cleared, exponents below 1 flushed to zero.
std::vector<FPArray> product_arrays(FPOp* op, const BoolArray& S, const FixArray& P, const FixArray& E, int m_label,
                                    int e, int count, int len);

}  // namespace vesk::fp
