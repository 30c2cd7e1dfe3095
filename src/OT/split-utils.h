#pragma once
// Packing of l-bit values and of OT messages for the split extensions.
#include <cstdint>
#include <cstring>

#include "OT/bit_stream.h"
#include "utils/check.h"

namespace vesk {

inline void pack_a(uint8_t* a, uint8_t* a_unpacked, int size, int n, int l) {
  VESK_ASSERT(a != nullptr && a_unpacked != nullptr);
  std::memset(a, 0, static_cast<size_t>(size));
  const uint8_t mask = detail::width_mask<uint8_t>(l);
  for (int i = 0; i < n; ++i)
    detail::put_bits<uint8_t>(a, static_cast<uint64_t>(i) * l, l, static_cast<uint8_t>(a_unpacked[i] & mask));
}

inline void unpack_a(uint8_t* a, uint8_t* a_packed, int n, int l) {
  VESK_ASSERT(a != nullptr && a_packed != nullptr);
  for (int i = 0; i < n; ++i) a[i] = detail::get_bits<uint8_t>(a_packed, static_cast<uint64_t>(i) * l, l);
}

// Message j of OT i at bit offset (i * N + j) * l.
template <typename T>
inline void pack_messages(T* y, T** maskeddata, int size, int n, int l, int N) {
  VESK_ASSERT(y != nullptr && maskeddata != nullptr);
  std::memset(y, 0, sizeof(T) * static_cast<size_t>(size));
  const T mask = detail::width_mask<T>(l);
  uint64_t o = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < N; ++j, o += l) detail::put_bits<T>(y, o, l, static_cast<T>(maskeddata[i][j] & mask));
}

}  // namespace vesk
