/*
 * Expands a 32-byte seed into a byte stream by encrypting a running block counter. Both ways of
 * seeding end in set_key, which restarts the counter, and random_data then advances it. Equal seed
 * and id therefore replay the same stream for the same sequence of request sizes.
 */
#pragma once
// AES-256 counter-mode generator, keyed by the 256-bit base-OT messages of the 1-out-of-N extension.
#include <cstdint>
#include <cstring>

#include "utils/aes256.h"
#include "utils/check.h"
#include "utils/seed_source.h"

namespace vesk {

class PRG256 {
 public:
  uint64_t counter = 0;
  AESNI_KEY key;

  explicit PRG256(const void* seed = nullptr, int id = 0) {
    if (seed != nullptr) {
      reseed(seed, id);
    } else {
      uint64_t w[4];  // the highest lane first
      seed_words(w, 4);
      set_key(_mm256_set_epi64x(static_cast<long long>(w[0]), static_cast<long long>(w[1]),
                                static_cast<long long>(w[2]), static_cast<long long>(w[3])));
    }
  }

  void reseed(const void* seed, int id = 0) {
    block256 k;
    std::memcpy(&k, seed, sizeof(k));
    // The id is sign-extended into the lowest 64-bit lane, so ids give distinct keys from one
    // seed.
    k = _mm256_xor_si256(k, _mm256_set_epi64x(0, 0, 0, static_cast<long long>(id)));
    set_key(k);
  }

  void random_data(void* data, int64_t nbytes) {
    VESK_ASSERT(nbytes >= 0);
    uint8_t* out = static_cast<uint8_t*>(data);
    const size_t full = static_cast<size_t>(nbytes) / 16, rest = static_cast<size_t>(nbytes) % 16;
    alignas(16) block128 buf[64];
    for (size_t done = 0; done < full;) {
      const unsigned m = (full - done) < 64 ? static_cast<unsigned>(full - done) : 64;
      for (unsigned j = 0; j < m; ++j) buf[j] = _mm_set_epi64x(0, static_cast<long long>(counter + j));
      AESNI_ecb_encrypt_blks(buf, m, &key);
      std::memcpy(out + 16 * done, buf, 16 * static_cast<size_t>(m));
      counter += m;
      done += m;
    }
    // A partial block uses up a whole counter value and its unused bytes are dropped: 20 bytes
    // advance the counter by 2, so splitting a request can change the output.
    if (rest != 0) {
      block128 tail = _mm_set_epi64x(0, static_cast<long long>(counter++));
      AESNI_ecb_encrypt_blks(&tail, 1, &key);
      std::memcpy(out + 16 * full, &tail, rest);
    }
  }

 private:
  void set_key(block256 k) {
    aes_key_setup_enc(key.rd_key, k);
    key.rounds = 14;
    counter = 0;
  }
};

}  // namespace vesk
