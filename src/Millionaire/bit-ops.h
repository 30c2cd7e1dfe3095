#pragma once
// Bits kept one per byte (values 0/1) and packed eight per byte, least significant bit first.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/prg128.h"

namespace vesk {

// packed[i] gathers the low bits of bits[8i .. 8i+7]; n is a multiple of 8.
inline void pack_bits(uint8_t* packed, const uint8_t* bits, size_t n) {
  for (size_t i = 0; i < n / 8; ++i) {
    uint64_t w;
    std::memcpy(&w, bits + 8 * i, 8);
    packed[i] = static_cast<uint8_t>(_pext_u64(w, 0x0101010101010101ULL));
  }
}

inline void unpack_bits(uint8_t* bits, const uint8_t* packed, size_t n) {
  for (size_t i = 0; i < n / 8; ++i) {
    const uint64_t w = _pdep_u64(packed[i], 0x0101010101010101ULL);
    std::memcpy(bits + 8 * i, &w, 8);
  }
}

inline void xor_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

// Each byte reduced to its lowest bit.
inline void low_bits_inplace(uint8_t* v, size_t n) {
  for (size_t i = 0; i < n; ++i) v[i] &= 1;
}

// n random bits, one per byte.
inline void random_bits(PRG128* prg, uint8_t* v, size_t n) {
  prg->random_data(v, static_cast<int64_t>(n));
  low_bits_inplace(v, n);
}

// The sender's tables of a batch of 1-out-of-N OTs of byte messages: rows[i] holds OT i's N messages.
struct MessageTables {
  std::vector<uint8_t> flat;
  std::vector<uint8_t*> rows;
  MessageTables(size_t n, int N) : flat(n * static_cast<size_t>(N)), rows(n) {
    for (size_t i = 0; i < n; ++i) rows[i] = flat.data() + i * static_cast<size_t>(N);
  }
};

}  // namespace vesk
