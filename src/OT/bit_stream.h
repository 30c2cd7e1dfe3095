#pragma once
// Values of l bits laid back to back in units of w bits (bytes or words), bit k of the stream being
// bit k % w of unit k / w. A value never spans more than two units since l <= w.
#include <cstdint>
#include <limits>

namespace vesk {
namespace detail {

template <typename T>
constexpr int unit_bits = std::numeric_limits<T>::digits;

template <typename T>
inline T width_mask(int l) {
  return l >= unit_bits<T> ? static_cast<T>(~T(0)) : static_cast<T>((T(1) << l) - 1);
}

// Places an already masked v at bit offset o; the buffer was cleared, so XOR acts as OR.
template <typename T>
inline void put_bits(T* units, uint64_t o, int l, T v) {
  constexpr int w = unit_bits<T>;
  const uint64_t u = o / w;
  const int s = static_cast<int>(o % w);
  units[u] ^= static_cast<T>(v << s);
  if ((o + l - 1) / w != u) units[u + 1] ^= static_cast<T>(v >> (w - s));
}

template <typename T>
inline T get_bits(const T* units, uint64_t o, int l) {
  constexpr int w = unit_bits<T>;
  const uint64_t u = o / w;
  const int s = static_cast<int>(o % w);
  T v = static_cast<T>(units[u] >> s);
  if ((o + l - 1) / w != u) v ^= static_cast<T>(units[u + 1] << (w - s));
  return static_cast<T>(v & width_mask<T>(l));
}

}  // namespace detail
}  // namespace vesk
