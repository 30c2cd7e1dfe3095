#pragma once
// Tensors of the cleartext floating-point twin for its tests: filled shapes and seeded values.
#include <cstdint>
#include <cstring>
#include <random>

#include "cleartext/plain_flp_api.h"

namespace flp_test {

inline FlpMat matrix(int rows, int cols, float v = 0.0f) { return FlpMat(rows, FlpVec(cols, v)); }

inline FlpTensor4 tensor(int a, int b, int c, int d, float v = 0.0f) {
  return FlpTensor4(a, std::vector<FlpMat>(b, matrix(c, d, v)));
}

inline FlpMask4 mask4(int a, int b, int c, int d, bool v = false) {
  return FlpMask4(a, std::vector<FlpMask2>(b, FlpMask2(c, FlpMask(d, v))));
}

// Values in [-1, 1) that are multiples of 2^-7: products and short sums stay exact, so a reference
// that orders its sums differently still agrees bit for bit.
inline float small_value(std::mt19937& rng) { return static_cast<float>(static_cast<int>(rng() % 256) - 128) / 128.0f; }

inline void fill(FlpTensor4& t, std::mt19937& rng) {
  for (auto& a : t)
    for (auto& b : a)
      for (auto& c : b)
        for (float& v : c) v = small_value(rng);
}

inline uint32_t bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

}  // namespace flp_test
