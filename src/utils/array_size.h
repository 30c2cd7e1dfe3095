#pragma once
// The element count of an allocation from a signed size. A negative size throws
// std::bad_array_new_length, as an array new of a negative bound is meant to; the compilers do not
// keep that promise themselves (GCC skips the check for 1-byte elements, clang throws bad_alloc).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <new>

namespace vesk {

// The library's refusal of a count: a std::bad_array_new_length, so that callers catching that
// still catch it, with its own words for the line a memory scope ends with (utils/error.h). The
// words live in the object, since the refusal may come when memory is short.
class CountRefused : public std::bad_array_new_length {
 public:
  // "a count of 4294967296 exceeds 2147483647, the largest an array holds"
  explicit CountRefused(int64_t count) {
    if (count < 0)
      std::snprintf(text_, sizeof text_, "a count of %lld is negative", static_cast<long long>(count));
    else
      std::snprintf(text_, sizeof text_, "a count of %lld exceeds %d, the largest an array holds",
                    static_cast<long long>(count), INT_MAX);
  }
  // "a count of 65537 x 65537 exceeds 2147483647, the largest an array holds"
  CountRefused(int64_t dim1, int64_t dim2) {
    std::snprintf(text_, sizeof text_, "a count of %lld x %lld exceeds %d, the largest an array holds",
                  static_cast<long long>(dim1), static_cast<long long>(dim2), INT_MAX);
  }
  const char* what() const noexcept override { return text_; }

 private:
  char text_[112] = {};
};

inline size_t array_size(int64_t size) {
  if (size < 0) throw CountRefused(size);
  return static_cast<size_t>(size);
}

// n (>= 0) rounded up to a multiple of step (> 0), in 64 bits: the padded batches of the protocols
// (whole bytes of bits, whole OT chunks) pass INT_MAX for counts just below it instead of wrapping.
inline int64_t round_up(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

// The same check for each dimension of an operation's temporaries, before any is allocated.
inline void check_array_sizes(std::initializer_list<int64_t> sizes) {
  for (int64_t s : sizes) array_size(s);
}

// The count of an array that keeps its size in an int (FixArray, BoolArray, FPArray, FPMatrix, an
// int batch of their operations): one above INT_MAX cannot be held and throws
// std::bad_array_new_length like a negative one, before anything is allocated. Memory refused for a
// count it takes is std::bad_alloc, from the allocation itself.
inline int int_array_size(int64_t size) {
  if (array_size(size) > INT_MAX) throw CountRefused(size);
  return static_cast<int>(size);
}

// The count of a dim1 x dim2 array: each dimension checked, their product formed in 64 bits.
inline int int_array_size(int64_t dim1, int64_t dim2) {
  array_size(dim1);
  array_size(dim2);
  if (dim2 != 0 && dim1 > INT_MAX / dim2) throw CountRefused(dim1, dim2);
  return static_cast<int>(dim1 * dim2);
}

// The count of all `arrays` (each with an int `size`) together, summed in 64 bits.
template <typename Arrays>
int int_total_size(const Arrays& arrays) {
  int64_t total = 0;
  for (const auto& a : arrays) total += a.size;
  return int_array_size(total);
}

}  // namespace vesk
