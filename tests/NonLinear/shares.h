#pragma once
// Secret-sharing of test values modulo a prime or modulo 2^l, and reconstruction.
#include <cstdint>
#include <random>
#include <vector>

namespace vesk_test {

struct Algebra {
  bool field;
  uint64_t p;  // the prime when field
  int l;       // bit width: of p when field, of the ring otherwise
  uint64_t mask() const { return l >= 64 ? ~0ULL : (1ULL << l) - 1; }
  // A signed value as an element: v mod p, or v mod 2^l.
  uint64_t encode(int64_t v) const {
    if (field) return static_cast<uint64_t>(((v % static_cast<int64_t>(p)) + static_cast<int64_t>(p)) % static_cast<int64_t>(p));
    return static_cast<uint64_t>(v) & mask();
  }
  int64_t decode(uint64_t e) const {
    if (field) return e > (p - 1) / 2 ? static_cast<int64_t>(e) - static_cast<int64_t>(p) : static_cast<int64_t>(e);
    e &= mask();
    if (l < 64 && (e >> (l - 1)) & 1) return static_cast<int64_t>(e) - static_cast<int64_t>(1ULL << (l - 1)) * 2;
    return static_cast<int64_t>(e);
  }
  uint64_t add(uint64_t a, uint64_t b) const { return field ? (a % p + b % p) % p : (a + b) & mask(); }
  uint64_t sub(uint64_t a, uint64_t b) const { return field ? (a % p + p - b % p) % p : (a - b) & mask(); }
};

// Shares of the elements e: ALICE's uniform, BOB's the difference.
inline void share(const Algebra& alg, const std::vector<uint64_t>& e, std::mt19937_64& rng, std::vector<uint64_t>& a,
                  std::vector<uint64_t>& b) {
  a.resize(e.size());
  b.resize(e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    a[i] = alg.field ? rng() % alg.p : rng();
    b[i] = alg.field ? alg.sub(e[i], a[i]) : e[i] - a[i];
  }
}

}  // namespace vesk_test
