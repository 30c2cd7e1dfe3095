#pragma once
// Shared pieces of the OT tests: random inputs and the traffic each protocol must produce.
#include <cstdint>
#include <vector>

#include "utils/prg128.h"

namespace ot_test {

// Base OTs: the sender's C, then n points and n masked pairs; the receiver's n points.
inline uint64_t base_ot_sender_bytes(int n, int msg_bytes) { return 69 + 69ull * n + 2ull * msg_bytes * n; }
inline uint64_t base_ot_receiver_bytes(int n) { return 69ull * n; }

// Matrix phase of the split extensions: rounded OTs, `rows` rows of one bit per OT.
inline uint64_t split_rounded(int n) {
  if (n == 0) return 0;
  const uint64_t bs = std::min<uint64_t>(256 * ((n + 255) / 256), 16384);
  return bs * ((n + bs - 1) / bs);
}
inline uint64_t split_matrix_bytes(int n, int rows) { return split_rounded(n) * rows / 8; }

inline std::vector<uint8_t> random_bits(vesk::PRG128& prg, int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n) + 1);
  prg.random_data(v.data(), n);
  for (auto& b : v) b &= 1;
  return v;
}

inline uint64_t mask_of(int l) { return l >= 64 ? ~0ULL : ((1ULL << l) - 1); }

inline std::vector<uint64_t> random_words(vesk::PRG128& prg, size_t n, int l = 64) {
  std::vector<uint64_t> v(n + 1);
  prg.random_data(v.data(), static_cast<int>(8 * n));
  for (auto& x : v) x &= mask_of(l);
  return v;
}

}  // namespace ot_test
