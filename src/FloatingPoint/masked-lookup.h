#pragma once
// A secret-index lookup of a public function that ALICE serves masked: she draws each element's
// output share at random and offers, for every index share BOB may hold, the entry minus (or XOR)
// that share; BOB's one OT out of 2^bits picks the entry at the sum of the two index shares.
#include <cstdint>
#include <vector>

#include "building-blocks/aux-protocols.h"
#include "utils/constants.h"
#include "utils/prg128.h"

namespace vesk::arrays {

// out[i]: this party's share, modulo 2^width (XOR shares when xor_shares), of entry(i, v) for
// v = (index_A[i] + index_B[i]) mod 2^bits; `index` holds this party's index shares. bits in 1..8.
template <typename Entry>
void masked_lookup(AuxProtocols* aux, int party, int n, const uint64_t* index, int bits, int width, bool xor_shares,
                   uint64_t* out, const Entry& entry) {
  const uint64_t N = uint64_t{1} << bits, m = width >= 64 ? ~0ULL : (uint64_t{1} << width) - 1;
  if (party == ALICE) {
    if (n > 0) {
      PRG128 prg;
      prg.random_data(out, sizeof(uint64_t) * static_cast<size_t>(n));
    }
    std::vector<uint64_t> rows(static_cast<size_t>(n) * N);
    std::vector<uint64_t*> spec(n);
    for (int i = 0; i < n; ++i) {
      const uint64_t r = out[i] &= m;
      uint64_t* row = spec[i] = rows.data() + static_cast<size_t>(i) * N;
      for (uint64_t j = 0; j < N; ++j) {
        const uint64_t e = entry(i, (index[i] + j) & (N - 1));
        row[j] = (xor_shares ? e ^ r : e - r) & m;
      }
    }
    aux->lookup_table<uint64_t>(spec.data(), nullptr, nullptr, n, bits, width);
  } else {
    std::vector<uint64_t> choice(index, index + n);
    aux->lookup_table<uint64_t>(nullptr, choice.data(), out, n, bits, width);
    for (int i = 0; i < n; ++i) out[i] &= m;
  }
}

}  // namespace vesk::arrays
