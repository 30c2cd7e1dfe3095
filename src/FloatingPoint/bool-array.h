#pragma once
// An array of bits, one per byte (0 or 1): in the clear at both parties (party PUBLIC) or this
// party's XOR share of secret bits (party = the local party's own id). Owns its buffer; copies are
// deep and moves hand the buffer over.
#include <cstdint>
#include <ostream>
#include <vector>

class BoolArray {
 public:
  int party = 0;
  int size = 0;
  uint8_t* data = nullptr;

  BoolArray() = default;
  // Contents are undefined until written; a negative size throws std::bad_array_new_length.
  BoolArray(int party, int size);
  BoolArray(const BoolArray& other);
  BoolArray(BoolArray&& other) noexcept;
  BoolArray& operator=(const BoolArray& other);
  BoolArray& operator=(BoolArray&& other) noexcept;
  ~BoolArray() { delete[] data; }

  // Elements [i, j), 0 <= i <= j <= size.
  BoolArray subset(int i, int j) const;
};

// All bits in vector order, party of the first array; an empty vector gives an empty PUBLIC array.
// A total above INT_MAX throws std::bad_array_new_length.
BoolArray concat(const std::vector<BoolArray>& arrays);

// "[" then each bit followed by a tab, then "]".
std::ostream& operator<<(std::ostream& os, const BoolArray& x);
