#pragma once
// Helpers the building blocks share: width masks and uninitialised scratch arrays (every entry is
// written before it is read, so nothing is zero-filled).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vesk::blocks {

// 2^bw - 1, all ones for bw = 64.
inline uint64_t mask(int bw) { return bw >= 64 ? ~uint64_t(0) : (uint64_t(1) << bw) - 1; }

// Number of bits of v: 0 for 0.
inline int bit_width(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

template <typename T>
inline std::unique_ptr<T[]> scratch(size_t n) {
  return std::unique_ptr<T[]>(new T[n == 0 ? 1 : n]);
}

}  // namespace vesk::blocks
