#pragma once
// Real constants and truncated products on fixed-point arrays, as the fixed-point functions of
// FPMath use them: a constant c enters as the PUBLIC word trunc(c * 2^s), and a product of two
// scale-s operands is taken at k extra bits and truncated back by k.
#include <cmath>
#include <cstdint>

#include "FloatingPoint/fixed-op.h"

namespace fixed_real {

// trunc(c * 2^s) toward zero, as a two's-complement word.
inline uint64_t word(double c, int s) { return static_cast<uint64_t>(static_cast<int64_t>(std::ldexp(c, s))); }

// n copies of the PUBLIC constant c at width ell and scale s.
inline FixArray constant(FixOp& fix, int n, double c, bool signed_, int ell, int s) {
  return fix.input(PUBLIC, n, word(c, s), signed_, ell, s);
}

// a * b at width a.ell + k, truncated by k: back to a.ell bits, scale a.s + b.s - k.
inline FixArray mul_trunc(FixOp& fix, const FixArray& a, const FixArray& b, int k, uint8_t* hint_a = nullptr,
                          uint8_t* hint_b = nullptr) {
  return fix.truncate_reduce(fix.mul(a, b, a.ell + k, hint_a, hint_b), k);
}

}  // namespace fixed_real
