#pragma once
// The element count of an allocation from a signed size. A negative size throws
// std::bad_array_new_length, as an array new of a negative bound is meant to; the compilers do not
// keep that promise themselves (GCC skips the check for 1-byte elements, clang throws bad_alloc).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

namespace vesk {

inline size_t array_size(int64_t size) {
  if (size < 0) throw std::bad_array_new_length();
  return static_cast<size_t>(size);
}

// The same check for each dimension of an operation's temporaries, before any is allocated.
inline void check_array_sizes(std::initializer_list<int64_t> sizes) {
  for (int64_t s : sizes) array_size(s);
}

}  // namespace vesk
