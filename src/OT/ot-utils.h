#pragma once
// Pad-masked packing of OT messages and the choice-bit block.
#include <cstdint>
#include <cstring>

#include "OT/bit_stream.h"
#include "utils/block.h"
#include "utils/check.h"

namespace vesk {

// Bit i of the result is 1 exactly when data[i] is non-zero.
inline block128 bool_to128(const bool* data) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(data);
  uint64_t half[2] = {0, 0};
  for (int h = 0; h < 2; ++h) {
    // compare 16 bytes at a time against zero and gather one bit per byte
    for (int q = 0; q < 4; ++q) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 64 * h + 16 * q));
      const __m128i nz = _mm_cmpeq_epi8(v, _mm_setzero_si128());
      const uint64_t m = static_cast<uint16_t>(~_mm_movemask_epi8(nz));
      half[h] |= m << (16 * q);
    }
  }
  return make_block128(half[1], half[0]);
}

template <typename T>
inline T low_bits(block128 pad) {
  return static_cast<T>(static_cast<uint64_t>(_mm_cvtsi128_si64(pad)));
}

// As pack_messages, each message XORed with the low w bits of its pad first.
template <typename T>
inline void pack_ot_messages(T* y, T** data, block128* pad, int size, int n, int l, int N) {
  VESK_ASSERT(y != nullptr && data != nullptr && pad != nullptr);
  std::memset(y, 0, sizeof(T) * static_cast<size_t>(size));
  const T mask = detail::width_mask<T>(l);
  uint64_t o = 0;
  for (int i = 0; i < n; ++i, pad += N)
    for (int j = 0; j < N; ++j, o += l)
      detail::put_bits<T>(y, o, l, static_cast<T>((data[i][j] ^ low_bits<T>(pad[j])) & mask));
}

// data[i] = message r[i] of OT i with the receiver's pad pad[i] removed.
template <typename T>
inline void unpack_ot_messages(T* data, const uint8_t* r, T* recvd, block128* pad, int n, int l, int N) {
  VESK_ASSERT(data != nullptr && recvd != nullptr && pad != nullptr);
  const T mask = detail::width_mask<T>(l);
  for (int i = 0; i < n; ++i) {
    const uint64_t o = (static_cast<uint64_t>(i) * N + r[i]) * l;
    data[i] = static_cast<T>((detail::get_bits<T>(recvd, o, l) ^ low_bits<T>(pad[i])) & mask);
  }
}

}  // namespace vesk
