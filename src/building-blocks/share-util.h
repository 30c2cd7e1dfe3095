#pragma once
// Helpers the building blocks share: width masks and uninitialised scratch arrays (every entry is
// written before it is read, so nothing is zero-filled).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vesk::blocks {

// 2^bw - 1, all ones for bw = 64.
inline uint64_t mask(int bw) { return bw >= 64 ? ~uint64_t(0) : (uint64_t(1) << bw) - 1; }

// Number of bits of v: 0 for 0.
inline int bit_width(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// Smallest l with 2^l >= v: 0 for v <= 1.
inline int ceil_log2(int64_t v) { return v <= 1 ? 0 : bit_width(static_cast<uint64_t>(v - 1)); }

// y = x, word for word; x may be y.
inline void copy_words(const uint64_t* x, uint64_t* y, int64_t n) {
  if (n > 0 && x != y) std::memcpy(y, x, sizeof(uint64_t) * static_cast<size_t>(n));
}

template <typename T>
inline std::unique_ptr<T[]> scratch(size_t n) {
  return std::unique_ptr<T[]>(new T[n == 0 ? 1 : n]);
}

}  // namespace vesk::blocks
