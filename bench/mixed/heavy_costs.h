#pragma once
// Bytes per element that the heavy mixed-width layers' building blocks imply, both parties
// together: the OT products with the weights known to ALICE, and the steps of sigmoid and tanh.
#include <cmath>

#include "block_costs.h"
#include "building-blocks/share-util.h"
#include "math/math-functions.h"

namespace heavy_costs {
using namespace block_costs;

using vesk::blocks::ceil_log2;

// A d1 x d2 by d2 x d3 product into bw_c + e bits (e = ceil(log2 d2)) whose first (first_known)
// or second operand ALICE knows: the shared operand is widened by e bits unless it is the known
// one, its bits go by correlated OTs from the known party, and its wraps are corrected by one
// comparison and chosen-message OTs each way. Total bytes of the call.
inline double known_matmul(double d1, double d2, double d3, int bwA, int bwB, int bw_c, bool first_known) {
  const int e = ceil_log2(static_cast<int64_t>(d2)), d = bw_c + e;
  const double size_a = d1 * d2, size_b = d2 * d3;
  const int a = bwA + e, f = bwB;
  double bytes = first_known ? 0 : size_a * z_extend(bwA, a, false);
  for (int b = 0; b < f; ++b) bytes += size_b * (16 + std::ceil(d1 * (d - b) / 8));
  if (!first_known && a < d) bytes += size_a * cmp(a) + 2 * size_a * (16 + std::ceil(2 * d3 * (d - a) / 8));
  if (first_known && f < d) bytes += size_b * cmp(f) + 2 * size_b * (16 + std::ceil(2 * d1 * (d - f) / 8));
  return bytes;
}


inline double msb(int bw) { return cmp(bw - 1); }

// exp(x) for x <= 0 in W = s_y + 2 bits: digits of 8 bits, a lookup each, their products.
inline double exp_fn(int bw_x, int s_y) {
  const int W = s_y + 2, nd = (bw_x + 7) / 8, last = bw_x - 8 * (nd - 1);
  double s = (nd - 1) * (cmp_eq(8) + and_gate()) + nd * b2a(8);
  s += last == 8 ? nd * lookup(8, W) : (nd - 1) * lookup(8, W) + lookup(last, W);
  for (int k = 1; k < nd; ++k) s += hadamard(W, W, 2 * s_y + 2, true, true) + truncate_and_reduce(2 * s_y + 2, s_y);
  return s;
}

// Division by a divisor in [1, 2) without normalisation, output scale at most 18.
inline double div_fn(int bw_nm, int s_nm, int s_dn, int s_out) {
  const int m = div_lookup_bits(s_out), s1 = s_dn;
  double s = truncate_and_reduce(s1, s1 - m) + lookup(m, 3 * m + 7);
  if (s1 > m) s += hadamard(m + 4, s1 - m, s1 + 4, true, false) + z_extend(s1 + 4, s1 + m + 4, true);
  s += truncate_and_reduce(m + s1 + 4, m + s1 + 3 - s_out) + msb(bw_nm) +
       hadamard(bw_nm, s_out + 1, bw_nm + s_out, true, true) + truncate_and_reduce(bw_nm + s_out, s_nm);
  return s;
}

// Sign, -|x|, the exponential, 1 + e and the division, as sigmoid and tanh share them, in
// W = s_y + 2 bits; a wider output is extended at the end (sigmoid's result is never negative).
inline double activation_head(int bw_x, int s_y) {
  const int W = s_y + 2;
  return msb(bw_x) + mux(bw_x) + exp_fn(bw_x, s_y) + msb(W) + b2a(W);
}
inline double sigmoid(int bw_x, int bw_y, int s_y) {
  const int W = s_y + 2;
  return activation_head(bw_x, s_y) + div_fn(2, 0, s_y, s_y) + mux(W) + hadamard(W, W, 2 * s_y + 2, true, true) +
         truncate_and_reduce(2 * s_y + 2, s_y) + (W < bw_y ? z_extend(W, bw_y, true) : 0);
}
inline double tanh(int bw_x, int bw_y, int s_y) {
  const int W = s_y + 2;
  return activation_head(bw_x, s_y) + div_fn(W, s_y, s_y, s_y) + mux(W) + (W < bw_y ? z_extend(W, bw_y, false) : 0);
}

// The rectifier: the sign of x and a multiplexer.
inline double relu(int bw) { return msb(bw) + mux(bw); }

}  // namespace heavy_costs
