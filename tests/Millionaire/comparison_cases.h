#pragma once
// Value pairs (ALICE's, BOB's) for comparison tests at a bit width: the edges of the range, pairs
// differing only in the lowest or the highest digit, bits above the width, and random pairs.
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace vesk_test {

inline uint64_t width_mask(int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

inline std::vector<std::pair<uint64_t, uint64_t>> comparison_pairs(int bits, int random_count, uint64_t seed) {
  const uint64_t max = width_mask(bits);
  const uint64_t top = 1ULL << (bits - 1);
  std::vector<std::pair<uint64_t, uint64_t>> v = {
      {0, 0}, {1, 0}, {0, 1}, {max, max}, {max, 0}, {0, max}, {max, max - 1}, {max - 1, max},
      {top, top - 1}, {top - 1, top}, {5 & max, 4 & max}, {top | 1, top}, {top, top | 1}};
  if (bits < 64) v.push_back({(1ULL << bits) | 3, 3});  // bits above the width are ignored
  std::mt19937_64 rng(seed);
  for (int i = 0; i < random_count; ++i) {
    const uint64_t y = rng() & max;
    uint64_t x = (i % 3 == 0) ? (y ^ (1ULL << (rng() % bits))) & max : rng() & max;
    if (i % 5 == 1) x = y;
    v.push_back({x, y});
  }
  return v;
}

}  // namespace vesk_test
