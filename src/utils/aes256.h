#pragma once
// AES-256 (FIPS-197) on AES-NI: key expansion for one or eight keys side by side, and batch
// encryption under one schedule or under eight schedules at once.
#include "utils/block.h"

namespace vesk {

struct AESNI_KEY {
  block128 rd_key[15];
  int rounds;
};

namespace detail {
// The four words w0, w0^w1, w0^w1^w2, w0^w1^w2^w3 of the previous-but-one round key.
inline block128 prefix_xor(block128 x) {
  x = _mm_xor_si128(x, _mm_slli_si128(x, 4));
  return _mm_xor_si128(x, _mm_slli_si128(x, 8));
}
// With the same word in all four columns ShiftRows is the identity, so AESENCLAST on a
// broadcast word is SubWord of it in every column (XORed with the round constant vector).
inline block128 sub_rot_word(block128 prev, block128 rcon) {
  const block128 rot = _mm_setr_epi8(13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12);
  return _mm_aesenclast_si128(_mm_shuffle_epi8(prev, rot), rcon);
}
inline block128 sub_word(block128 prev) {
  const block128 bc = _mm_setr_epi8(12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15);
  return _mm_aesenclast_si128(_mm_shuffle_epi8(prev, bc), _mm_setzero_si128());
}

template <int K>
inline void aes256_expand(block128 (*rk)[K], const block256* keys) {
  for (int j = 0; j < K; ++j) {
    rk[0][j] = _mm256_castsi256_si128(keys[j]);
    rk[1][j] = _mm256_extracti128_si256(keys[j], 1);
  }
  block128 rcon = _mm_set1_epi32(1);
  for (int i = 2; i < 15; ++i) {
    if (i % 2 == 0) {
      for (int j = 0; j < K; ++j)
        rk[i][j] = _mm_xor_si128(prefix_xor(rk[i - 2][j]), sub_rot_word(rk[i - 1][j], rcon));
      rcon = _mm_slli_epi32(rcon, 1);
    } else {
      for (int j = 0; j < K; ++j)
        rk[i][j] = _mm_xor_si128(prefix_xor(rk[i - 2][j]), sub_word(rk[i - 1][j]));
    }
  }
}
}  // namespace detail

// Writes the 15 round keys of the AES-256 expansion of key; the caller sets rounds = 14.
inline void aes_key_setup_enc(block128* rd_key, const block256 key) {
  block128 rk[15][1];
  detail::aes256_expand<1>(rk, &key);
  for (int i = 0; i < 15; ++i) rd_key[i] = rk[i][0];
}

inline void AES_256_ks8(const block256* keys, AESNI_KEY* schedules) {
  block128 rk[15][8];
  detail::aes256_expand<8>(rk, keys);
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 15; ++i) schedules[j].rd_key[i] = rk[i][j];
    schedules[j].rounds = 14;
  }
}

// Round-major encryption under one schedule of any round count.
inline void AESNI_ecb_encrypt_blks(block128* blks, unsigned nblks, const AESNI_KEY* key) {
  const block128* k = key->rd_key;
  const int rounds = key->rounds;
  unsigned i = 0;
  for (; i + 8 <= nblks; i += 8) {
    block128 b[8];
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(_mm_loadu_si128(blks + i + j), k[0]);
    for (int r = 1; r < rounds; ++r)
      for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(blks + i + j, _mm_aesenclast_si128(b[j], k[rounds]));
  }
  for (; i < nblks; ++i) {
    block128 b = _mm_xor_si128(blks[i], k[0]);
    for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
    blks[i] = _mm_aesenclast_si128(b, k[rounds]);
  }
}

// Block j under schedule j, j = 0..7; the round count is schedule 0's.
inline void AESNI_ecb_encrypt_blks_ks_x8(block128* blks, unsigned /*nblks == 8*/, const AESNI_KEY* keys) {
  const int rounds = keys[0].rounds;
  block128 b[8];
  for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(blks[j], keys[j].rd_key[0]);
  for (int r = 1; r < rounds; ++r)
    for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], keys[j].rd_key[r]);
  for (int j = 0; j < 8; ++j) blks[j] = _mm_aesenclast_si128(b[j], keys[j].rd_key[rounds]);
}

}  // namespace vesk
