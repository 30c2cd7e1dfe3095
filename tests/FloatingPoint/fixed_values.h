#pragma once
// Test values for fixed-point arrays: the edges of the unsigned and signed ranges, then random words.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "fp_session.h"

namespace vesk_test {

// n values below 2^ell: 0, 1, all ones, the signed limits, then random ones.
inline std::vector<uint64_t> ring_values(int n, int ell, uint64_t seed) {
  const uint64_t m = mask_of(ell), half = ell >= 64 ? 1ULL << 63 : 1ULL << (ell - 1);
  std::vector<uint64_t> edges = {0, 1, m, half, half - 1, half + 1, m - 1};
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = (i < static_cast<int>(edges.size()) ? edges[i] : rng()) & m;
  return v;
}

// n signed values whose magnitude stays below 2^(bits - 1), as ell-bit words.
inline std::vector<uint64_t> small_signed_values(int n, int bits, int ell, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int64_t lim = bits >= 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
  std::vector<uint64_t> v(n);
  const int64_t edges[] = {0, 1, -1, lim, -lim, -lim - 1};
  for (int i = 0; i < n; ++i) {
    const int64_t x = i < 6 ? std::max(std::min(edges[i], lim), -lim - 1) : static_cast<int64_t>(rng() % (static_cast<uint64_t>(lim) + 1)) * (rng() & 1 ? 1 : -1);
    v[i] = static_cast<uint64_t>(x) & mask_of(ell);
  }
  return v;
}

}  // namespace vesk_test
