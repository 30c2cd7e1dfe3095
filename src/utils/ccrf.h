#pragma once
// Hash of 256-bit pads for the 1-out-of-N extension: out[i] = AES-256_{keys[i]}(one). Every input
// is a fresh key, so eight schedules are expanded and used side by side.
#include "utils/aes256.h"

namespace vesk {

inline void CCRF(block128* out, const block256* keys, int n) {
  const int full = n - n % 8;
  AESNI_KEY ks[8];
  for (int g = 0; g < full; g += 8) {
    AES_256_ks8(keys + g, ks);
    for (int j = 0; j < 8; ++j) out[g + j] = one;
    AESNI_ecb_encrypt_blks_ks_x8(out + g, 8, ks);
  }
  for (int i = full; i < n; ++i) {
    out[i] = one;
    aes_key_setup_enc(ks[0].rd_key, keys[i]);
    ks[0].rounds = 14;
    AESNI_ecb_encrypt_blks(out + i, 1, &ks[0]);
  }
}

}  // namespace vesk
