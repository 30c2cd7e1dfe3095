#pragma once
// An array of fixed-point numbers: element i stands for value_i / 2^s, value_i being the low `ell`
// bits of word i, read as two's complement when signed_. PUBLIC arrays (party 0) hold the same
// clear words at both parties; secret ones hold this party's additive share modulo 2^ell. Every
// stored word is below 2^ell, shares and clear values alike.
#include <cstdint>
#include <ostream>
#include <type_traits>
#include <vector>

// 2^ell - 1, all 64 bits for ell = 64.
inline uint64_t ring_mask(int ell) { return ell >= 64 ? ~0ULL : (1ULL << ell) - 1; }

class FixArray {
 public:
  int party = 0;
  int size = 0;
  uint64_t* data = nullptr;
  bool signed_ = false;
  int ell = 64;
  int s = 0;
  // Arithmetic modulus override, 0 for modulo 2^ell. Copies start at 0 and assignments keep the
  // target's own value; only add, sub, mul by a constant and if_else look at it.
  uint64_t modulus = 0;

  FixArray() = default;
  // Contents are undefined until written; a negative size throws std::bad_array_new_length, and
  // memory refused for the buffer (8 bytes an element) std::bad_alloc.
  FixArray(int party, int size, bool signed_, int ell, int s = 0);
  FixArray(const FixArray& other);
  FixArray(FixArray&& other) noexcept;
  FixArray& operator=(const FixArray& other);
  FixArray& operator=(FixArray&& other) noexcept;
  ~FixArray() { delete[] data; }

  // Elements [i, j) with the same header, 0 <= i <= j <= size.
  FixArray subset(int i, int j) const;

  // The element as an integer: sign-extended from ell bits when signed_, else the word read as a
  // signed 64-bit number (so an unsigned 64-bit word >= 2^63 reads negative).
  int64_t integer(int i) const;

  // The real values integer(i) / 2^s, converted to T (uint32/int32/uint64/int64 truncate toward
  // zero, float rounds to nearest). Meant for PUBLIC arrays; on a secret one it converts the share.
  template <typename T>
  std::vector<T> get_native_type() const;
};

// All elements in vector order with the first array's header; an empty vector gives an empty
// PUBLIC array. The other headers are not compared. A total above INT_MAX throws
// std::bad_array_new_length.
FixArray concat(const std::vector<FixArray>& arrays);

// "(ell: 8, s: 4) \t[-0.5 int=-8 (11111000)\t]": per element the real value, the integer and its
// ell low bits, most significant first.
std::ostream& operator<<(std::ostream& os, const FixArray& x);
