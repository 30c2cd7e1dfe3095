#pragma once
// Prime fields of the uniform interface and plaintext moduli of the HE layers: for each bit
// length 32..41 a prime of exactly that length with p = 1 mod 2^17 (so batching works up to
// 131072 slots). Look-ups use at(), so another bit length throws std::out_of_range.
#include <cstdint>
#include <map>

namespace vesk {

inline const std::map<int, uint64_t> default_prime_mod{
    {32, 4293918721ULL},  {33, 8585084929ULL},  {34, 17171218433ULL},  {35, 34359214081ULL},
    {36, 68686184449ULL}, {37, 137352314881ULL}, {38, 274824036353ULL}, {39, 549753716737ULL},
    {40, 1099480956929ULL}, {41, 2198100901889ULL},
};

}  // namespace vesk
