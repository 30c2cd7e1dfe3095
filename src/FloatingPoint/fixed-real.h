#pragma once
// Real constants, truncated products and row layouts of fixed-point arrays, as the fixed-point
// functions of FPMath use them: a constant c enters as the PUBLIC word trunc(c * 2^s), a product of
// two scale-s operands is taken at k extra bits and truncated back by k, and batches of rows are
// flattened, split and broadcast locally.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FloatingPoint/fixed-op.h"
#include "utils/array_size.h"

namespace fixed_real {

// trunc(c * 2^s) toward zero, as a two's-complement word.
inline uint64_t word(double c, int s) { return static_cast<uint64_t>(static_cast<int64_t>(std::ldexp(c, s))); }

// n copies of the PUBLIC constant c at width ell and scale s.
inline FixArray constant(FixOp& fix, int n, double c, bool signed_, int ell, int s) {
  return fix.input(PUBLIC, n, word(c, s), signed_, ell, s);
}

// a * b at width a.ell + k, truncated by k: back to a.ell bits, scale a.s + b.s - k.
inline FixArray mul_trunc(FixOp& fix, const FixArray& a, const FixArray& b, int k, uint8_t* hint_a = nullptr,
                          uint8_t* hint_b = nullptr) {
  return fix.truncate_reduce(fix.mul(a, b, a.ell + k, hint_a, hint_b), k);
}

// v[i] repeated N times, row by row, with v's header and the given party.
inline FixArray broadcast(const FixArray& v, int N, int party) {
  FixArray r(party, vesk::int_array_size(v.size, N), v.signed_, v.ell, v.s);
  for (int64_t i = 0; i < v.size; ++i)
    for (int j = 0; j < N; ++j) r.data[i * N + j] = v.data[i];
  return r;
}

// The element count of `rows` flattened, M rows of rows[0].size: the arrays hold it in an int, so
// above INT_MAX it throws std::bad_array_new_length, checked before the rows' first operation sends.
template <typename Array>
inline int flat_size(const std::vector<Array>& rows) {
  return vesk::int_array_size(static_cast<int64_t>(rows.size()), rows[0].size);
}

// The M rows of N elements of a flattened array, with its width and scale.
inline std::vector<FixArray> row_split(const FixArray& flat, int M, int N, int party, bool signed_) {
  std::vector<FixArray> rows;
  rows.reserve(M);
  for (int i = 0; i < M; ++i) {
    FixArray r(party, N, signed_, flat.ell, flat.s);
    std::memcpy(r.data, flat.data + static_cast<size_t>(i) * N, sizeof(uint64_t) * N);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace fixed_real
