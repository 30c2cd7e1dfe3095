#pragma once
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "utils/check.h"

namespace vesk {

// 128-bit value: lane 0 (bytes 0-7, little-endian) is the low half; bit i is bit i%8 of byte i/8.
using block128 = __m128i;
// 256-bit value of four little-endian 64-bit lanes, lowest quarter first in memory.
using block256 = __m256i;

inline block128 make_block128(uint64_t high, uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}
inline uint64_t lane(block128 b, int i) {
  return i == 0 ? static_cast<uint64_t>(_mm_cvtsi128_si64(b))
                : static_cast<uint64_t>(_mm_extract_epi64(b, 1));
}
inline block128 xor_block(block128 a, block128 b) { return _mm_xor_si128(a, b); }
inline block128 and_block(block128 a, block128 b) { return _mm_and_si128(a, b); }
inline bool equal_block(block128 a, block128 b) {
  const block128 d = _mm_xor_si128(a, b);
  return _mm_testz_si128(d, d) != 0;
}
inline block128 zero_block() { return _mm_setzero_si128(); }
inline block256 xor_block(block256 a, block256 b) { return _mm256_xor_si256(a, b); }
inline block256 and_block(block256 a, block256 b) { return _mm256_and_si256(a, b); }
inline bool equal_block(block256 a, block256 b) {
  const block256 d = _mm256_xor_si256(a, b);
  return _mm256_testz_si256(d, d) != 0;
}

// Lane 0 = 1: the plaintext CCRF encrypts under each pad.
inline const block128 one = make_block128(0, 1);

// Transpose of an nrows x ncols bit matrix stored row by row (bit (r,c) is bit c%8 of byte
// r*ncols/8 + c/8) into the ncols x nrows matrix of the same layout. 16x8 tiles go through
// movemask: the 16 bytes of one column group across 16 rows give one output row per bit.
inline void sse_trans(uint8_t* out, const uint8_t* in, uint64_t nrows, uint64_t ncols) {
  VESK_ASSERT(nrows % 8 == 0 && ncols % 8 == 0);
  const uint64_t in_row = ncols / 8, out_row = nrows / 8;
  auto in_byte = [&](uint64_t r, uint64_t c) { return in[r * in_row + c / 8]; };
  uint64_t rr = 0;
  for (; rr + 16 <= nrows; rr += 16) {
    for (uint64_t cc = 0; cc < ncols; cc += 8) {
      alignas(16) uint8_t gather[16];
      for (int k = 0; k < 16; ++k) gather[k] = in_byte(rr + k, cc);
      __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(gather));
      for (int i = 7; i >= 0; --i) {
        const uint16_t mask = static_cast<uint16_t>(_mm_movemask_epi8(_mm_slli_epi64(x, 7 - i)));
        std::memcpy(out + (cc + i) * out_row + rr / 8, &mask, 2);
      }
    }
  }
  if (rr < nrows) {  // a last group of 8 rows: 8 rows x 16 columns per tile
    uint64_t cc = 0;
    for (; cc + 16 <= ncols; cc += 16) {
      alignas(16) uint16_t gather[8];
      for (int k = 0; k < 8; ++k) std::memcpy(&gather[k], in + (rr + k) * in_row + cc / 8, 2);
      __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(gather));
      for (int i = 7; i >= 0; --i) {
        // byte 2k is columns cc..cc+7 of row rr+k, byte 2k+1 columns cc+8..cc+15
        const uint16_t m = static_cast<uint16_t>(_mm_movemask_epi8(_mm_slli_epi64(x, 7 - i)));
        const uint8_t lo = static_cast<uint8_t>(_pext_u32(m, 0x5555u));
        const uint8_t hi = static_cast<uint8_t>(_pext_u32(m, 0xAAAAu));
        out[(cc + i) * out_row + rr / 8] = lo;
        out[(cc + i + 8) * out_row + rr / 8] = hi;
      }
    }
    if (cc < ncols) {  // the last 8x8 tile
      uint64_t x = 0;
      for (int k = 0; k < 8; ++k) x |= static_cast<uint64_t>(in_byte(rr + k, cc)) << (8 * k);
      for (int i = 7; i >= 0; --i) {
        const uint64_t bits = (x >> i) & 0x0101010101010101ULL;
        out[(cc + i) * out_row + rr / 8] = static_cast<uint8_t>((bits * 0x0102040810204080ULL) >> 56);
      }
    }
  }
}

}  // namespace vesk
