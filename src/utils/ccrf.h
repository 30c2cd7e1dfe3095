#pragma once
// Hash of 256-bit pads for the 1-out-of-N extension: out[i] = AES-256_{keys[i]}(one). Every input
// is a fresh key, so eight keys are expanded side by side, each round key going into its block as
// soon as it is made: no schedule is stored and read back.
#include "utils/aes256.h"

namespace vesk {

namespace detail {
template <int K>
inline void ccrf_group(block128* out, const block256* keys) {
  block128 even[K], odd[K], state[K];  // round keys 2i and 2i+1 of the expansion so far
  for (int j = 0; j < K; ++j) {
    even[j] = _mm256_castsi256_si128(keys[j]);
    odd[j] = _mm256_extracti128_si256(keys[j], 1);
    state[j] = _mm_aesenc_si128(_mm_xor_si128(one, even[j]), odd[j]);
  }
  block128 rcon = _mm_set1_epi32(1);
  for (int i = 2; i < 15; ++i) {
    if (i % 2 == 0) {
      for (int j = 0; j < K; ++j) even[j] = _mm_xor_si128(prefix_xor(even[j]), sub_rot_word(odd[j], rcon));
      rcon = _mm_slli_epi32(rcon, 1);
      if (i == 14) {
        for (int j = 0; j < K; ++j) out[j] = _mm_aesenclast_si128(state[j], even[j]);
      } else {
        for (int j = 0; j < K; ++j) state[j] = _mm_aesenc_si128(state[j], even[j]);
      }
    } else {
      for (int j = 0; j < K; ++j) odd[j] = _mm_xor_si128(prefix_xor(odd[j]), sub_word(even[j]));
      for (int j = 0; j < K; ++j) state[j] = _mm_aesenc_si128(state[j], odd[j]);
    }
  }
}
}  // namespace detail

inline void CCRF(block128* out, const block256* keys, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) detail::ccrf_group<8>(out + i, keys + i);
  for (; i < n; ++i) detail::ccrf_group<1>(out + i, keys + i);
}

}  // namespace vesk
