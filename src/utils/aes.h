#pragma once
// AES-128 (FIPS-197) on AES-NI: key expansion and batch encryption under one key.
#include <cstddef>

#include "utils/block.h"

namespace vesk {

struct AES_KEY {
  block128 rd_key[11];
  int rounds;
};

namespace detail {
template <int RCON>
inline block128 aes128_expand_step(block128 key) {
  block128 t = _mm_aeskeygenassist_si128(key, RCON);
  t = _mm_shuffle_epi32(t, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
  return _mm_xor_si128(key, t);
}
}  // namespace detail

inline void AES_set_encrypt_key(const block128 userkey, AES_KEY* key) {
  block128* k = key->rd_key;
  k[0] = userkey;
  k[1] = detail::aes128_expand_step<0x01>(k[0]);
  k[2] = detail::aes128_expand_step<0x02>(k[1]);
  k[3] = detail::aes128_expand_step<0x04>(k[2]);
  k[4] = detail::aes128_expand_step<0x08>(k[3]);
  k[5] = detail::aes128_expand_step<0x10>(k[4]);
  k[6] = detail::aes128_expand_step<0x20>(k[5]);
  k[7] = detail::aes128_expand_step<0x40>(k[6]);
  k[8] = detail::aes128_expand_step<0x80>(k[7]);
  k[9] = detail::aes128_expand_step<0x1b>(k[8]);
  k[10] = detail::aes128_expand_step<0x36>(k[9]);
  key->rounds = 10;
}

// Round-major encryption of n blocks in place. Blocks go through the rounds in register groups
// of eight so that the AES unit always has independent work; the result is plain ECB.
inline void AES_ecb_encrypt_blks(block128* blks, size_t n, const AES_KEY* key) {
  const block128* k = key->rd_key;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    block128 b[8];
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(_mm_loadu_si128(blks + i + j), k[0]);
    for (int r = 1; r < 10; ++r)
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(blks + i + j, _mm_aesenclast_si128(b[j], k[10]));
  }
  for (; i < n; ++i) {
    block128 b = _mm_xor_si128(blks[i], k[0]);
    for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, k[r]);
    blks[i] = _mm_aesenclast_si128(b, k[10]);
  }
}

}  // namespace vesk
