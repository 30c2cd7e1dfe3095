#pragma once
// Fresh random words for the masks of the array operations. PRG128::random_data counts bytes in an
// int, so an array of more than 2^28 words is filled in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "utils/prg128.h"

namespace vesk::arrays {

inline void random_words(PRG128& prg, uint64_t* out, size_t n) {
  constexpr size_t piece = size_t{1} << 27;  // 1 GiB of words
  for (size_t at = 0; at < n; at += piece)
    prg.random_data(out + at, static_cast<int>(sizeof(uint64_t) * std::min(piece, n - at)));
}

}  // namespace vesk::arrays
