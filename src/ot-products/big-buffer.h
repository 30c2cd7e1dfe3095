#pragma once
// Scratch arrays for the large OT batches. On this kind of machine the first touch of each 4 KiB
// page costs more than filling it, so arrays of a few MiB and more ask for transparent huge pages;
// entries are left uninitialised (every one is written before it is read).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ot_products {

template <typename T>
class BigBuffer {
 public:
  BigBuffer() = default;
  explicit BigBuffer(size_t n) { resize(n); }
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;
  ~BigBuffer() { std::free(p_); }

  // Drops the contents; only grows.
  void resize(size_t n) {
    if (n <= n_) return;
    std::free(p_);
    p_ = nullptr;
    n_ = 0;
    const size_t bytes = n * sizeof(T);
    if (bytes >= kHuge) {
      const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
      p_ = static_cast<T*>(std::aligned_alloc(kHuge, rounded));
      if (p_ != nullptr) madvise(p_, rounded, MADV_HUGEPAGE);
    } else {
      p_ = static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes));
    }
    if (p_ == nullptr) throw std::bad_alloc();
    n_ = n;
  }

  // Frees the array when it holds more than max_bytes.
  void trim(size_t max_bytes) {
    if (n_ * sizeof(T) <= max_bytes) return;
    std::free(p_);
    p_ = nullptr;
    n_ = 0;
  }

  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  size_t size() const { return n_; }

 private:
  static constexpr size_t kHuge = size_t{2} << 20;
  T* p_ = nullptr;
  size_t n_ = 0;
};

// The batch buffers of one LinearOT: kept between calls, so that a layer's repeated products do
// not fault in fresh pages each time, unless a call needed more than kKeepBytes for one.
struct BatchScratch {
  static constexpr size_t kKeepBytes = size_t{32} << 20;
  BigBuffer<uint64_t> words[3];
  BigBuffer<uint8_t> bits;
  void trim() {
    for (auto& w : words) w.trim(kKeepBytes);
    bits.trim(kKeepBytes);
  }
};

}  // namespace ot_products
