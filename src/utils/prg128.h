#pragma once
// AES-128 counter-mode generator: output block j is AES_key(c + j) for the counter c at the call.
// Counts are 64-bit: one call may fill more than 2^31 - 1 bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "utils/aes.h"
#include "utils/check.h"
#include "utils/seed_source.h"

namespace vesk {

class PRG128 {
 public:
  uint64_t counter = 0;
  AES_KEY key;

  explicit PRG128(const void* seed = nullptr, int id = 0) {
    if (seed != nullptr) {
      reseed(seed, id);
    } else {
      uint64_t w[2];  // high word first
      seed_words(w, 2);
      AES_set_encrypt_key(make_block128(w[0], w[1]), &key);
      counter = 0;
    }
  }

  void reseed(const void* seed, int id = 0) {
    block128 k;
    std::memcpy(&k, seed, sizeof(k));
    k = _mm_xor_si128(k, make_block128(0, static_cast<uint64_t>(static_cast<int64_t>(id))));
    AES_set_encrypt_key(k, &key);
    counter = 0;
  }

  void random_block(block128* data, int64_t n) {
    VESK_ASSERT(n >= 0);
    fill(data, static_cast<size_t>(n));
  }

  // Block j takes output block 2j+1 as its low half and 2j as its high half.
  void random_block(block256* data, int64_t n) {
    VESK_ASSERT(n >= 0);
    std::unique_ptr<block128[]> b(new block128[2 * static_cast<size_t>(n)]);
    fill(b.get(), 2 * static_cast<size_t>(n));
    for (size_t j = 0; j < static_cast<size_t>(n); ++j) data[j] = _mm256_set_m128i(b[2 * j], b[2 * j + 1]);
  }

  void random_data(void* data, int64_t nbytes) {
    VESK_ASSERT(nbytes >= 0);
    const size_t full = static_cast<size_t>(nbytes) / 16, rest = static_cast<size_t>(nbytes) % 16;
    uint8_t* out = static_cast<uint8_t*>(data);
    fill(out, full);
    if (rest != 0) {
      block128 tail;
      fill(&tail, 1);
      std::memcpy(out + 16 * full, &tail, rest);
    }
  }

  void random_bool(bool* data, int64_t n) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(data);
    random_data(bytes, n);
    for (int64_t i = 0; i < n; ++i) bytes[i] &= 1;
  }

  // Uniform values in [0, p) by rejection of draws above the largest multiple of p.
  template <typename T>
  void random_mod_p(T* data, uint64_t n, uint64_t p) {
    VESK_ASSERT(p != 0 && (p & (p - 1)) != 0 && "random_mod_p needs a modulus that is not a power of two");
    if (n == 0) return;
    const uint64_t bound = p * ((0 - p) / p + 1);
    std::unique_ptr<uint64_t[]> scratch(new uint64_t[2 * n]);
    uint64_t i = 0;
    while (true) {
      random_data(scratch.get(), static_cast<int64_t>(16 * n));
      for (uint64_t j = 0; j < 2 * n; ++j) {
        const uint64_t x = scratch[j];
        if (x <= bound) {
          data[i++] = static_cast<T>(x % p);
          if (i == n) return;
        }
      }
    }
  }

 private:
  // Counter blocks are formed in registers and encrypted eight at a time.
  void fill(void* dst, size_t n) {
    block128* out = static_cast<block128*>(dst);
    const block128* k = key.rd_key;
    for (; n >= 8; n -= 8, out += 8) {
      block128 b[8];
      for (int j = 0; j < 8; ++j)
        b[j] = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(counter + j)), k[0]);
      for (int r = 1; r < 10; ++r)
        for (int j = 0; j < 8; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
      for (int j = 0; j < 8; ++j) _mm_storeu_si128(out + j, _mm_aesenclast_si128(b[j], k[10]));
      counter += 8;
    }
    for (; n > 0; --n, ++out) {
      block128 b = _mm_xor_si128(_mm_set_epi64x(0, static_cast<long long>(counter)), k[0]);
      for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, k[r]);
      _mm_storeu_si128(out, _mm_aesenclast_si128(b, k[10]));
      ++counter;
    }
  }
};

}  // namespace vesk
