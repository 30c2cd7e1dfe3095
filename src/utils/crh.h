#pragma once
// Fixed-key correlation-robust hash: H(x) = AES_k(x) XOR x under a key both parties know.
#include <cstddef>

#include "utils/aes.h"

namespace vesk {

class CRH {
 public:
  AES_KEY key;

  CRH() { AES_set_encrypt_key(make_block128(0x5d1f7a39c2e48b06ULL, 0x93a6e0c4b71f285dULL), &key); }

  template <int n>
  void H(block128* out, const block128* in) const {
    Hn(out, in, n);
  }

  // out may alias in: each group of eight is read before it is written.
  void Hn(block128* out, const block128* in, int n, block128* scratch = nullptr) const {
    (void)scratch;
    const block128* k = key.rd_key;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
      block128 x[8], b[8];
      for (int j = 0; j < 8; ++j) {
        x[j] = _mm_loadu_si128(in + i + j);
        b[j] = _mm_xor_si128(x[j], k[0]);
      }
      for (int r = 1; r < 10; ++r)
        for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
      for (int j = 0; j < 8; ++j)
        _mm_storeu_si128(out + i + j, _mm_xor_si128(_mm_aesenclast_si128(b[j], k[10]), x[j]));
    }
    for (; i < n; ++i) {
      const block128 x = in[i];
      block128 b = _mm_xor_si128(x, k[0]);
      for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, k[r]);
      out[i] = _mm_xor_si128(_mm_aesenclast_si128(b, k[10]), x);
    }
  }
};

}  // namespace vesk
