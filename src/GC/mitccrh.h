#pragma once
// Re-keyed fixed-key hash H_k(x) = AES-128_k(x) ^ x for garbled gates. Keys come in batches of
// BatchSize, derived from a base block and a counter; every call to hash takes the next keys of
// the batch and derives a fresh batch once the current one is used up. A garbler and its evaluator
// hold equal base_block and gate_counter and hash their gates in the same order, so gate i sees
// the same keys on both sides.
#include <cstdint>

#include "utils/aes.h"
#include "utils/aes256.h"

namespace vesk {

namespace detail {
// FIPS-197 AES-128 expansion of K keys side by side. SubWord(RotWord(w3)) comes from AESENCLAST
// on a broadcast word (aes256.h), not from AESKEYGENASSIST, whose latency would serialise the
// batch; the result is the standard schedule.
template <int K>
inline void aes128_expand_batch(const block128* keys, AES_KEY* schedules) {
  static constexpr int rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  block128 rk[K];
  for (int j = 0; j < K; ++j) {
    rk[j] = keys[j];
    schedules[j].rd_key[0] = rk[j];
  }
  for (int i = 1; i <= 10; ++i) {
    const block128 rc = _mm_set1_epi32(rcon[i - 1]);
    for (int j = 0; j < K; ++j) {
      rk[j] = _mm_xor_si128(prefix_xor(rk[j]), sub_rot_word(rk[j], rc));
      schedules[j].rd_key[i] = rk[j];
    }
  }
  for (int j = 0; j < K; ++j) schedules[j].rounds = 10;
}
}  // namespace detail

template <int BatchSize>
struct MITCCRH {
  static_assert(BatchSize > 0, "a batch holds at least one key");

  AES_KEY key_schedules[BatchSize];
  block128 key_blocks[BatchSize];
  int consumed = BatchSize;  // a fresh object derives its first batch at the first gate
  block128 base_block = zero_block();
  uint64_t gate_counter = 0;  // counter value of the next batch

  // Key j of the new batch is base_block ^ (gate_counter + j in the high 64-bit half).
  void renew_ks() {
    for (int j = 0; j < BatchSize; ++j)
      key_blocks[j] = xor_block(base_block, make_block128(gate_counter + static_cast<uint64_t>(j), 0));
    detail::aes128_expand_batch<BatchSize>(key_blocks, key_schedules);
    gate_counter += BatchSize;
    consumed = 0;
  }

  // In place: blks[i*PerKey .. i*PerKey+PerKey-1] are hashed under the i-th next key, i < NKeys.
  // All NKeys*PerKey encryptions run round by round side by side.
  template <int NKeys, int PerKey>
  void hash(block128* blks) {
    static_assert(NKeys > 0 && NKeys <= BatchSize && PerKey > 0, "keys per call must fit a batch");
    constexpr int n = NKeys * PerKey;
    if (consumed > BatchSize - NKeys) renew_ks();
    const AES_KEY* k = key_schedules + consumed;
    block128 b[n];
    for (int i = 0; i < NKeys; ++i)
      for (int j = 0; j < PerKey; ++j) b[i * PerKey + j] = _mm_xor_si128(blks[i * PerKey + j], k[i].rd_key[0]);
    for (int r = 1; r < 10; ++r)
      for (int i = 0; i < NKeys; ++i)
        for (int j = 0; j < PerKey; ++j) b[i * PerKey + j] = _mm_aesenc_si128(b[i * PerKey + j], k[i].rd_key[r]);
    for (int i = 0; i < NKeys; ++i)
      for (int j = 0; j < PerKey; ++j) {
        const int x = i * PerKey + j;
        blks[x] = _mm_xor_si128(_mm_aesenclast_si128(b[x], k[i].rd_key[10]), blks[x]);
      }
    consumed += NKeys;
  }
};

}  // namespace vesk
