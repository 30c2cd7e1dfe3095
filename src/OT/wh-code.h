#pragma once
// The 256 Walsh-Hadamard codewords of length 256 that encode a 1-out-of-N choice. Read as four
// little-endian words w0..w3, V = w0*2^192 + w1*2^128 + w2*2^64 + w3 has bit j = parity(c AND j),
// so memory bit b of codeword c is parity(c AND (64*(3 - b/64) + b%64)). Distinct codewords differ
// in exactly 128 bits.
#include <cstdint>

#include "utils/block.h"

namespace vesk {

namespace detail {
struct WHTable {
  alignas(32) uint64_t words[256][4];
  WHTable() {
    for (int c = 0; c < 256; ++c)
      for (int lane = 0; lane < 4; ++lane) {
        uint64_t w = 0;
        for (int bit = 0; bit < 64; ++bit) {
          const int j = 64 * (3 - lane) + bit;
          w |= static_cast<uint64_t>(__builtin_parity(static_cast<unsigned>(c & j))) << bit;
        }
        words[c][lane] = w;
      }
  }
};
inline const WHTable& wh_table() {
  static const WHTable table;
  return table;
}
}  // namespace detail

// WH_Code[c] is codeword c as a block256 in memory order.
struct WHCodeView {
  const block256& operator[](int c) const {
    return *reinterpret_cast<const block256*>(detail::wh_table().words[c]);
  }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(detail::wh_table().words); }
};
inline constexpr WHCodeView WH_Code{};

}  // namespace vesk
