#pragma once
// Helpers that only the math function sources use.
#include <cstdint>
#include <vector>

namespace vesk::math_detail {

inline uint64_t mask(int w) { return w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }

using Words = std::vector<uint64_t>;
using Bits = std::vector<uint8_t>;

// ALICE holds a public constant, BOB zero: together they share it.
inline uint64_t public_share(int party, uint64_t c) { return party == 1 ? c : 0; }

inline void reduce_in_place(Words& v, int w) {
  const uint64_t m = mask(w);
  for (auto& x : v) x &= m;
}

}  // namespace vesk::math_detail
