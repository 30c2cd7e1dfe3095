/*
 * Implements the buffer handling behind BoolArray, one byte per bit: deep copies, moves that take
 * over the pointer, and slicing and joining by memcpy, so each copy length is simply an element
 * count.
 */
#include "FloatingPoint/bool-array.h"

#include <cstring>

#include "utils/array_size.h"

BoolArray::BoolArray(int party, int size) : party(party), size(size), data(new uint8_t[vesk::int_array_size(size)]) {}

BoolArray::BoolArray(const BoolArray& other)
    : party(other.party), size(other.size), data(new uint8_t[other.size]) {
  if (size > 0) std::memcpy(data, other.data, size);
}

// The source keeps its size but loses its buffer, so afterwards it may only be destroyed or
// assigned to.
BoolArray::BoolArray(BoolArray&& other) noexcept : party(other.party), size(other.size), data(other.data) {
  other.data = nullptr;
}

BoolArray& BoolArray::operator=(const BoolArray& other) {
  if (this == &other) return *this;
  // Allocating before the delete leaves the target intact if new throws.
  uint8_t* fresh = new uint8_t[other.size];
  if (other.size > 0) std::memcpy(fresh, other.data, other.size);
  delete[] data;
  data = fresh;
  party = other.party;
  size = other.size;
  return *this;
}

BoolArray& BoolArray::operator=(BoolArray&& other) noexcept {
  if (this == &other) return *this;
  delete[] data;
  party = other.party;
  size = other.size;
  data = other.data;
  other.data = nullptr;
  return *this;
}

BoolArray BoolArray::subset(int i, int j) const {
  BoolArray r(party, j - i);
  if (j > i) std::memcpy(r.data, data + i, j - i);
  return r;
}

BoolArray concat(const std::vector<BoolArray>& arrays) {
  if (arrays.empty()) return BoolArray();
  BoolArray r(arrays[0].party, vesk::int_total_size(arrays));
  int at = 0;
  for (const auto& a : arrays) {
    if (a.size > 0) std::memcpy(r.data + at, a.data, a.size);
    at += a.size;
  }
  return r;
}

std::ostream& operator<<(std::ostream& os, const BoolArray& x) {
  os << "[";
  // Without the cast a uint8_t would print as a character instead of a digit.
  for (int i = 0; i < x.size; ++i) os << static_cast<int>(x.data[i]) << "\t";
  return os << "]";
}
