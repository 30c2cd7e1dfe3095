/*
 * Stores fixed-point words together with the header (signed_, ell, s) that gives them meaning, and
 * turns them back into ordinary numbers. Copies, moves, slices and joins carry that header along
 * with the buffer. For reading, integer() first undoes the ell-bit encoding, then
 * get_native_type() divides by 2^s and converts to the requested type; the stream operator prints
 * the results of both. Nothing here communicates, so a secret array is read as the local share.
 */
#include "FloatingPoint/fixed-array.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "utils/array_size.h"

FixArray::FixArray(int party, int size, bool signed_, int ell, int s)
    : party(party), size(size), data(new uint64_t[vesk::int_array_size(size)]), signed_(signed_), ell(ell), s(s) {}

FixArray::FixArray(const FixArray& other)
    : party(other.party), size(other.size), data(new uint64_t[other.size]), signed_(other.signed_),
      ell(other.ell), s(other.s) {
  if (size > 0) std::memcpy(data, other.data, sizeof(uint64_t) * size);
}

// The source is left with its old size and a null buffer, so it may only be destroyed or assigned
// to afterwards.
FixArray::FixArray(FixArray&& other) noexcept
    : party(other.party), size(other.size), data(other.data), signed_(other.signed_), ell(other.ell), s(other.s) {
  other.data = nullptr;
}

FixArray& FixArray::operator=(const FixArray& other) {
  if (this == &other) return *this;
  // The new buffer is obtained first, so a failed allocation leaves both the old data and the
  // header unchanged.
  uint64_t* fresh = new uint64_t[other.size];
  if (other.size > 0) std::memcpy(fresh, other.data, sizeof(uint64_t) * other.size);
  delete[] data;
  data = fresh;
  party = other.party;
  size = other.size;
  signed_ = other.signed_;
  ell = other.ell;
  s = other.s;
  return *this;
}

FixArray& FixArray::operator=(FixArray&& other) noexcept {
  if (this == &other) return *this;
  delete[] data;
  party = other.party;
  size = other.size;
  signed_ = other.signed_;
  ell = other.ell;
  s = other.s;
  data = other.data;
  other.data = nullptr;
  return *this;
}

FixArray FixArray::subset(int i, int j) const {
  FixArray r(party, j - i, signed_, ell, s);
  if (j > i) std::memcpy(r.data, data + i, sizeof(uint64_t) * (j - i));
  return r;
}

int64_t FixArray::integer(int i) const {
  if (!signed_ || ell >= 64) return static_cast<int64_t>(data[i]);
  const uint64_t v = data[i] & ring_mask(ell);
  // With the sign bit set, 2^ell is subtracted as two halves, wrapping modulo 2^64: for ell = 8
  // the word 200 becomes 200 - 128 - 128 = -56.
  return (v >> (ell - 1)) & 1 ? static_cast<int64_t>(v - (1ULL << (ell - 1)) - (1ULL << (ell - 1)))
                              : static_cast<int64_t>(v);
}

namespace {

// Truncation toward zero into an integer type. Values beyond the range of int64 saturate, and a
// negative value meant for an unsigned type wraps as the two's-complement integer would, where a
// plain conversion would be undefined.
template <typename T>
T truncate_to(double r) {
  const double t = std::trunc(r);
  int64_t v;
  // As a double this literal rounds up to 2^63, so the test catches exactly the values too large
  // for int64, and the cast below stays defined.
  if (t >= 9223372036854775807.0) v = std::numeric_limits<int64_t>::max();
  else if (t <= -9223372036854775808.0) v = std::numeric_limits<int64_t>::min();
  else v = static_cast<int64_t>(t);
  // Narrow signed types clamp, so 3000000000 becomes 2147483647 as int32. Unsigned types skip this
  // and wrap in the final cast: -3 becomes 4294967293 as uint32.
  if (std::is_signed<T>::value && sizeof(T) < 8) {
    if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    if (v < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  }
  return static_cast<T>(v);
}

}  // namespace

template <typename T>
std::vector<T> FixArray::get_native_type() const {
  std::vector<T> out(size);
  // With s = 4 the scale is 16, so the integer -8 reads as -0.5, which an integer T truncates to
  // 0.
  const double scale = std::ldexp(1.0, s);
  for (int i = 0; i < size; ++i) {
    const double r = static_cast<double>(integer(i)) / scale;
    if constexpr (std::is_floating_point<T>::value) out[i] = static_cast<T>(r);
    else out[i] = truncate_to<T>(r);
  }
  return out;
}

// The template body is visible only in this source file, so other sources can link just the types
// instantiated here; a new T needs its own line.
template std::vector<uint32_t> FixArray::get_native_type<uint32_t>() const;
template std::vector<int32_t> FixArray::get_native_type<int32_t>() const;
template std::vector<uint64_t> FixArray::get_native_type<uint64_t>() const;
template std::vector<int64_t> FixArray::get_native_type<int64_t>() const;
template std::vector<float> FixArray::get_native_type<float>() const;
template std::vector<double> FixArray::get_native_type<double>() const;

FixArray concat(const std::vector<FixArray>& arrays) {
  if (arrays.empty()) return FixArray();
  const FixArray& h = arrays[0];
  FixArray r(h.party, vesk::int_total_size(arrays), h.signed_, h.ell, h.s);
  int at = 0;
  for (const auto& a : arrays) {
    if (a.size > 0) std::memcpy(r.data + at, a.data, sizeof(uint64_t) * a.size);
    at += a.size;
  }
  return r;
}

std::ostream& operator<<(std::ostream& os, const FixArray& x) {
  os << "(ell: " << x.ell << ", s: " << x.s << ") \t[";
  const std::vector<double> real = x.get_native_type<double>();
  for (int i = 0; i < x.size; ++i) {
    const int64_t v = x.integer(i);
    os << real[i] << " int=" << v << " (";
    // The unsigned cast makes this a logical shift, and starting at ell - 1 leaves out the
    // sign-extension bits above the stored width.
    for (int b = x.ell - 1; b >= 0; --b) os << ((static_cast<uint64_t>(v) >> b) & 1);
    os << ")\t";
  }
  return os << "]";
}
