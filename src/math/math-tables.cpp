// Public tables of the math functions, computed in double precision and truncated toward zero.
#include <cmath>

#include "math/math-functions.h"

namespace {
uint64_t low_bits(uint64_t v, int w) { return w >= 64 ? v : v & ((uint64_t{1} << w) - 1); }
}  // namespace

uint64_t lookup_A0(uint64_t a, int m) {
  const double x = 1.0 + static_cast<double>(a) / std::ldexp(1.0, m);
  const double L = x * (x + std::ldexp(1.0, -m));
  return low_bits(static_cast<uint64_t>(std::ldexp(1.0, m + 3) / L), m + 3);
}

uint64_t lookup_A1(uint64_t a, int m) {
  const double x = 1.0 + static_cast<double>(a) / std::ldexp(1.0, m);
  const double L = x * (x + std::ldexp(1.0, -m));
  // The line through the secant's midpoint error: halves the largest gap between secant and 1/x.
  const double v = std::ldexp(1.0, 2 * m + 2) * (std::ldexp(1.0, -(m + 1)) + std::sqrt(L)) / L;
  return low_bits(static_cast<uint64_t>(v), 2 * m + 2);
}

uint64_t lookup_neg_exp(uint64_t v, int s_in, int s_out) {
  // ldexp keeps a large digit weight exact where a 64-bit left shift would overflow.
  const double arg = std::ldexp(static_cast<double>(v), -s_in);
  return static_cast<uint64_t>(std::ldexp(std::exp(-arg), s_out));
}

uint64_t lookup_sqrt(int a, int m, int p) {
  const double v = (1.0 + a / std::ldexp(1.0, m)) * std::ldexp(1.0, p);
  return static_cast<uint64_t>(std::ldexp(1.0, m + 2) / std::sqrt(v));
}

int div_lookup_bits(int s_out) {
  if (s_out <= div_refine_above) return static_cast<int>(std::ceil((s_out - 2) / 2.0));
  return static_cast<int>(std::ceil((std::ceil(s_out / 2.0) - 2) / 2.0));
}

int sqrt_lookup_bits(int s_y) {
  if (s_y <= 14) return static_cast<int>(std::ceil(s_y / 2.0));
  return static_cast<int>(std::ceil(std::ceil(s_y / 2.0) / 2.0));
}

int sqrt_iterations(int s_y) { return s_y <= 14 ? 1 : 2; }
