#pragma once
// An array that outlives the calls using it: it grows when a call needs more than it holds and is
// released with its owner, so repeated calls of any size touch no fresh pages. Growing keeps no
// contents and nothing is zero-filled: every user writes what it later reads.
#include <algorithm>
#include <cstddef>

namespace vesk {

template <typename T>
class KeptArray {
 public:
  KeptArray() = default;
  KeptArray(const KeptArray&) = delete;
  KeptArray& operator=(const KeptArray&) = delete;
  ~KeptArray() { delete[] data_; }

  // Room for n elements; null while nothing has ever been asked for.
  T* get(size_t n) {
    if (n > capacity_) {
      // A little headroom, so a run of slowly growing calls does not reallocate each time.
      const size_t grown = std::max(n, capacity_ + capacity_ / 2);
      delete[] data_;
      data_ = nullptr;
      capacity_ = 0;
      data_ = new T[grown];
      capacity_ = grown;
    }
    return data_;
  }

  size_t capacity() const { return capacity_; }

 private:
  T* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace vesk
