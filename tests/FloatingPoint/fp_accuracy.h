#pragma once
// Accuracy of the floating-point functions against double: a result and its reference as
// ordinals of the caller's format (biased exponent above the fraction bits), so that their
// difference counts units in the last place across binades. Results below 2^-126 count as zero,
// as the bounds check flushes them; 2^128 and beyond as the infinity code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "FloatingPoint/floating-point.h"

namespace vesk_test {

// |v| rounded to mb fraction bits, nearest even, as an ordinal.
inline int64_t ordinal_of(double v, int mb) {
  v = std::fabs(v);
  if (!(v >= std::ldexp(1.0, -126))) return 0;
  int ex = 0;
  const double f = std::frexp(v, &ex);  // [0.5, 1)
  double m = std::nearbyint(std::ldexp(f, mb + 1));
  int e = ex - 1 + 127;
  if (m >= std::ldexp(1.0, mb + 1)) m /= 2, ++e;
  if (e >= 255) return int64_t{255} << mb;
  return (static_cast<int64_t>(e) << mb) | (static_cast<int64_t>(m) - (int64_t{1} << mb));
}

// A revealed word as an ordinal (the zero flag or exponent 0, which read as zero, give 0).
inline int64_t ordinal_of(const FPWord& w, int mb) {
  if (w.z || w.e == 0) return 0;
  return (static_cast<int64_t>(w.e) << mb) | (static_cast<int64_t>(w.m) - (int64_t{1} << mb));
}

// v with the precision of mb fraction bits (inputs are drawn on the caller's grid).
inline float on_grid(double v, int mb) {
  if (v == 0) return 0.0f;
  int ex = 0;
  const double f = std::frexp(v, &ex);
  return static_cast<float>(std::ldexp(std::nearbyint(std::ldexp(f, mb + 1)), ex - mb - 1));
}

// Random values of mb fraction bits with magnitude in [2^lo, 2^hi) (log-uniform), random sign
// unless `positive`.
inline std::vector<float> random_grid(int count, int lo, int hi, int mb, bool positive, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> v;
  for (int i = 0; i < count; ++i) {
    const double m = 1.0 + std::ldexp(static_cast<double>(rng() >> (64 - mb)), -mb);
    const double x = std::ldexp(m, lo + static_cast<int>(rng() % (hi - lo)));
    v.push_back(static_cast<float>(positive || (rng() & 1) ? x : -x));
  }
  return v;
}

// The worst distance in ulp between results and the correctly rounded references of `exact`,
// printed with its argument.
struct UlpReport {
  int64_t worst = 0;
  float at = 0;
};

inline UlpReport ulp_errors(const std::string& what, const std::vector<float>& x, const std::vector<FPWord>& got,
                            int mb, const std::function<double(double)>& exact) {
  UlpReport r;
  for (size_t i = 0; i < x.size(); ++i) {
    const int64_t d = std::llabs(ordinal_of(got[i], mb) - ordinal_of(exact(x[i]), mb));
    if (d > r.worst) r.worst = d, r.at = x[i];
  }
  std::printf("%s: worst %lld ulp at %.9g\n", what.c_str(), static_cast<long long>(r.worst), r.at);
  return r;
}

}  // namespace vesk_test
