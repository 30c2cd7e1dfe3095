#pragma once
// Two parties with a MathFunctions each on real loopback channels, and the share arithmetic the
// tests use to split inputs and open results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "OT/ot-pack.h"
#include "math/math-functions.h"
#include "support/two_party.h"
#include "utils/io_pack.h"

namespace math_test {

inline uint64_t mask(int w) { return w >= 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }
inline uint64_t encode(int64_t v, int bw) { return static_cast<uint64_t>(v) & mask(bw); }
inline int64_t as_signed(uint64_t v, int bw) {
  v &= mask(bw);
  if (bw < 64 && (v >> (bw - 1)) != 0) return static_cast<int64_t>(v) - (int64_t{1} << (bw - 1)) * 2;
  return static_cast<int64_t>(v);
}

// Shares indexed by role (1 = ALICE, 2 = BOB); ALICE's are uniform in the ring, so they wrap.
struct Shares {
  std::vector<uint64_t> of[3];
};

inline Shares split(const std::vector<uint64_t>& v, int bw, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Shares s;
  for (uint64_t x : v) {
    const uint64_t a = rng() & mask(bw);
    s.of[1].push_back(a);
    s.of[2].push_back((x - a) & mask(bw));
  }
  return s;
}

inline std::vector<uint64_t> open(const Shares& s, int bw) {
  std::vector<uint64_t> v(s.of[1].size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = (s.of[1][i] + s.of[2][i]) & mask(bw);
  return v;
}

// Both parties run body(math, role). With `swapped` the listening side plays BOB, as worker
// threads with odd numbers do.
inline void with_math(bool swapped, const std::function<void(MathFunctions& math, int role)>& body) {
  vesk_test::run_parties(
      [&](int party, int port) {
        vesk::IOPack io(party, port, "127.0.0.1");
        const int role = swapped ? 3 - party : party;
        vesk::OTPack ot(&io, role, true);
        MathFunctions math(role, &io, &ot);
        body(math, role);
      },
      vesk_test::seconds(120));
}

// Runs an element-wise function on shares of `in` (bw_in bits) and opens its bw_out-bit result.
inline std::vector<uint64_t> run_unary(
    bool swapped, const std::vector<uint64_t>& in, int bw_in, int bw_out, uint64_t seed,
    const std::function<void(MathFunctions&, int n, uint64_t* x, uint64_t* y)>& f) {
  Shares x = split(in, bw_in, seed), y;
  const int n = static_cast<int>(in.size());
  with_math(swapped, [&](MathFunctions& math, int role) {
    y.of[role].assign(in.size(), 0);
    f(math, n, x.of[role].data(), y.of[role].data());
  });
  for (int r : {1, 2})
    for (uint64_t w : y.of[r]) EXPECT_EQ(w & ~mask(bw_out), 0u) << "share bits above the output width";
  return open(y, bw_out);
}

inline double real(int64_t raw, int scale) { return std::ldexp(static_cast<double>(raw), -scale); }

}  // namespace math_test
