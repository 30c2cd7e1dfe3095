// Layer normalisation of fixed-point rows: per row mean and variance, the inverse square root of
// the building blocks, then scale and shift element by element. Every step covers the whole batch.
#include <cstring>
#include <string>

#include "FloatingPoint/fixed-real.h"
#include "FloatingPoint/fp-math.h"
#include "utils/error.h"

using fixed_real::mul_trunc;

using fixed_real::broadcast;
using fixed_real::flat_size;
using fixed_real::row_split;

// Returns the centred values D and, in sigma, the inverse square root of the variance, repeated
// for the N elements of a row. The variance divides by N, not N - 1. There must be at least one
// row, and all rows must share the size, width and scale of the first, from which these are read.
FPMath::LayerNormStats FPMath::layer_norm_stats(const std::vector<FixArray>& rows, bool sign_hint) {
  const int MN = flat_size(rows);
  const int M = static_cast<int>(rows.size()), N = rows[0].size, ell = rows[0].ell, s = rows[0].s;
  BoolArray zero = bool_op->input(ALICE, MN, 0);
  const FixArray S = fix->tree_sum(rows);
  // 1/N is held at scale 2s because scale s is too coarse for long rows: with s = 12 and N = 768,
  // 4096/768 becomes 5 instead of 5.33, while scale 24 gives 21845. Truncating by 2s then brings
  // the mean back to scale s.
  const FixArray inv = fix->input(PUBLIC, M, fixed_real::word(1.0 / N, 2 * s), true, ell, 2 * s);
  const FixArray mean = mul_trunc(*fix, S, inv, 2 * s, nullptr, zero.data);
  LayerNormStats st;
  st.D = fix->sub(concat(rows), broadcast(mean, N, party));
  // One comparison yields the sign of D, which serves both operands of the square and, through
  // st.neg, the later product with sigma.
  if (sign_hint) st.neg = fix->LT(st.D, uint64_t{0});
  uint8_t* neg = sign_hint ? st.neg.data : nullptr;
  const FixArray Q = mul_trunc(*fix, st.D, st.D, s, neg, neg);
  const FixArray V = fix->tree_sum(row_split(Q, M, N, party, rows[0].signed_));
  // A sum of squares is not negative, hence the zero hints here, unlike the mean, whose sum can
  // have either sign.
  const FixArray var = mul_trunc(*fix, V, inv, 2 * s, zero.data, zero.data);
  st.sigma = broadcast(sqrt(var, true), N, party);
  return st;
}

// Computes D * sigma * w + b on flat arrays of M * N elements. w and b must already have that
// size, and b must be at D's scale, since add does not align scales. d_hint is the shared sign of
// D, or null if it was not computed.
std::vector<FixArray> FPMath::layer_norm_finish(const FixArray& D, const FixArray& sigma, const FixArray& w,
                                                const FixArray& b, uint8_t* d_hint, int M, int N, bool signed_) {
  BoolArray zero = bool_op->input(ALICE, vesk::int_array_size(M, N), 0);
  FixArray Y = mul_trunc(*fix, D, sigma, D.s, d_hint, zero.data);
  Y = fix->add(mul_trunc(*fix, Y, w, D.s), b);
  return row_split(Y, M, N, party, signed_);
}

std::vector<FixArray> FPMath::layer_norm_fix(const std::vector<FixArray>& rows, FixArray& w, FixArray& b) {
  const LayerNormStats st = layer_norm_stats(rows, true);
  return layer_norm_finish(st.D, st.sigma, w, b, st.neg.data, static_cast<int>(rows.size()), rows[0].size,
                           rows[0].signed_);
}

// Same computation as layer_norm_fix, but without the comparison for the sign of D, so the
// products get no hint for it.
std::vector<FixArray> FPMath::layer_norm_galder(const std::vector<FixArray>& rows, FixArray& w, FixArray& b) {
  const LayerNormStats st = layer_norm_stats(rows, false);
  return layer_norm_finish(st.D, st.sigma, w, b, nullptr, static_cast<int>(rows.size()), rows[0].size,
                           rows[0].signed_);
}

// First half of layer_norm_fix, stopping before the scale and shift. The sign of D is not put in
// the map, so part2 multiplies without that hint.
std::map<const char*, FixArray> FPMath::layer_norm_fix_part1(const std::vector<FixArray>& rows, FixArray& w,
                                                              FixArray& b) {
  LayerNormStats st = layer_norm_stats(rows, true);
  std::map<const char*, FixArray> out;
  out[layer_norm_keys::x_flat_avg] = std::move(st.D);
  out[layer_norm_keys::sigma_flat] = std::move(st.sigma);
  out[layer_norm_keys::w] = w;
  out[layer_norm_keys::b] = b;
  return out;
}

// Takes the values from the map and uses rows just for shape and signedness, so rows must have the
// shape given to part1.
std::vector<FixArray> FPMath::layer_norm_fix_part2(const std::vector<FixArray>& rows,
                                                   std::map<const char*, FixArray> map) {
  // By the key's text: a caller's own copy of "w" is the same key.
  auto entry = [&](const char* key) -> const FixArray& {
    // A map keyed by const char* orders by address, so its own find would miss an equal string
    // stored elsewhere; hence the scan.
    for (const auto& [k, v] : map)
      if (k != nullptr && std::strcmp(k, key) == 0) return v;
    vesk::error(("layer_norm_fix_part2: the map has no entry \"" + std::string(key) + "\"").c_str());
  };
  // These references point into the by-value map, which lives until the function returns.
  const FixArray &D = entry(layer_norm_keys::x_flat_avg), &sigma = entry(layer_norm_keys::sigma_flat);
  const FixArray &w = entry(layer_norm_keys::w), &b = entry(layer_norm_keys::b);
  return layer_norm_finish(D, sigma, w, b, nullptr, static_cast<int>(rows.size()), rows[0].size, rows[0].signed_);
}

FixArray FPMath::sqrt(const FixArray& x, bool inverse) {
  FixArray r(party, x.size, x.signed_, x.ell, x.s);
  math->sqrt(x.size, x.data, r.data, x.ell, x.ell, x.s, x.s, inverse);
  return r;
}
