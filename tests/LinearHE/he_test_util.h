#pragma once
// Helpers shared by the HE layer tests.
#include <cstdint>
#include <random>
#include <vector>

#include "LinearHE/globals.h"
#include "utils/constants.h"
#include "utils/net_io.h"

namespace he_test {

// The party's end of the layer channel on the harness's base port.
inline vesk::NetIO* open_channel(int party, int port) {
  return new vesk::NetIO(party == 1 ? nullptr : "127.0.0.1", port);
}

inline std::vector<uint64_t> random_field(size_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = rng() % prime_mod;
  return v;
}

// Small signed values as two's-complement words.
inline std::vector<uint64_t> random_small(size_t n, int64_t bound, std::mt19937_64& rng) {
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = static_cast<uint64_t>(static_cast<int64_t>(rng() % (2 * bound + 1)) - bound);
  return v;
}

inline uint64_t add_mod(uint64_t a, uint64_t b) { return static_cast<uint64_t>((static_cast<unsigned __int128>(a) + b) % prime_mod); }
inline uint64_t mul_mod(uint64_t a, uint64_t b) { return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) % prime_mod); }
// A two's-complement word as a field element.
inline uint64_t to_field(uint64_t v) {
  const int64_t p = static_cast<int64_t>(prime_mod);
  return static_cast<uint64_t>(((static_cast<int64_t>(v) % p) + p) % p);
}

}  // namespace he_test
