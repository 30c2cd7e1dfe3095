// MathFunctions: GELU (tanh form) and layer normalisation of one vector, composed of signed
// element-wise products, truncations, tanh and the inverse square root.
#include <cmath>
#include <iostream>

#include "building-blocks/aux-protocols.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "math/math-detail.h"
#include "math/math-functions.h"
#include "ot-products/linear-ot.h"
#include "utils/check.h"

using namespace vesk::math_detail;

namespace {

// A signed share of `from` bits brought to `to` bits: sign-extended, or reduced.
void to_width(XTProtocol* xt, AuxProtocols* aux, int N, const uint64_t* in, uint64_t* out, int from, int to) {
  if (to > from)
    xt->s_extend(N, in, out, from, to, nullptr);
  else
    aux->reduce(N, in, out, from, to);
}

// Signed product of two bw-bit shares at `width` bits.
void signed_product(LinearOT* mult, int N, const uint64_t* a, const uint64_t* b, uint64_t* out, int bw, int width,
                    bool b_signed = true) {
  mult->hadamard_product(N, const_cast<uint64_t*>(a), const_cast<uint64_t*>(b), out, bw, bw, width, true, b_signed,
                         MultMode::None, nullptr, nullptr);
}

int64_t fixed_constant(double c, int s) { return std::llround(std::ldexp(c, s)); }

}  // namespace

void MathFunctions::gelu_galder(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y) {
  VESK_ASSERT(2 <= bw_x && bw_x <= 64 && 0 <= s_x && s_x < bw_x && 1 <= bw_y && bw_y <= 64 && s_y < bw_x);
  const size_t n = static_cast<size_t>(N);
  const uint64_t full = mask(bw_x);
  Words tmp(n);
  // Truncates a bw_x-bit product at scale 2 s_x back to a bw_x-bit share at scale s_x.
  auto rescale = [&](const Words& prod, Words& out) {
    trunc->truncate_and_reduce(N, prod.data(), tmp.data(), s_x, bw_x);
    to_width(xt, aux, N, tmp.data(), out.data(), bw_x - s_x, bw_x);
  };

  Words xr(n), prod(n), x2(n), x3(n);
  for (size_t i = 0; i < n; ++i) xr[i] = x[i] & full;
  signed_product(mult, N, xr.data(), xr.data(), prod.data(), bw_x, bw_x);
  rescale(prod, x2);
  signed_product(mult, N, xr.data(), x2.data(), prod.data(), bw_x, bw_x);
  rescale(prod, x3);

  const uint64_t c1 = static_cast<uint64_t>(fixed_constant(0.044715, s_x));
  const uint64_t c2 = static_cast<uint64_t>(fixed_constant(std::sqrt(2.0 / M_PI), s_x));
  const uint64_t c3 = static_cast<uint64_t>(fixed_constant(0.5, s_x));

  Words u(n), v(n), w(n), t(n), h(n), q(n);
  for (size_t i = 0; i < n; ++i) prod[i] = (c1 * x3[i]) & full;
  rescale(prod, u);
  for (size_t i = 0; i < n; ++i) v[i] = (xr[i] + u[i]) & full;
  for (size_t i = 0; i < n; ++i) prod[i] = (c2 * v[i]) & full;
  rescale(prod, w);
  tanh(N, w.data(), t.data(), bw_x, bw_x, s_x, s_y);
  for (size_t i = 0; i < n; ++i) prod[i] = (c3 * xr[i]) & full;
  rescale(prod, h);

  const uint64_t one = public_share(party, uint64_t{1} << s_y);
  for (size_t i = 0; i < n; ++i) q[i] = (t[i] + one) & full;
  signed_product(mult, N, h.data(), q.data(), prod.data(), bw_x, bw_x);
  trunc->truncate_and_reduce(N, prod.data(), tmp.data(), s_y, bw_x);
  to_width(xt, aux, N, tmp.data(), y, bw_x - s_y, bw_y);
}

void MathFunctions::layer_norm_galder(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y) {
  VESK_ASSERT(2 <= bw_x && bw_x <= 32 && 0 <= s_x && s_x <= 28 && s_x + 2 <= bw_x);
  VESK_ASSERT(0 <= s_y && s_y < 2 * bw_x && 1 <= bw_y && bw_y <= 64);
  if (N <= 0) return;
  const size_t n = static_cast<size_t>(N);
  for (size_t i = 0; i < n; ++i) std::cout << "layer_norm " << std::hex << x[i] << std::dec << std::endl;

  // The mean from the shared sum: each party's own share sum wraps, so divide securely, as
  // floor(sum * round(2^f / N) / 2^f) on a sum sign-extended by f bits.
  const int f = bw_x;
  const uint64_t full = mask(bw_x);
  uint64_t sum = 0, wide = 0, mean = 0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  sum &= full;
  xt->s_extend(1, &sum, &wide, bw_x, bw_x + f, nullptr);
  const uint64_t c = static_cast<uint64_t>(std::llround(std::ldexp(1.0, f) / N));
  wide = (wide * c) & mask(bw_x + f);
  trunc->truncate_and_reduce(1, &wide, &mean, f, bw_x + f);

  Words d(n), prod(n), sq(n);
  for (size_t i = 0; i < n; ++i) d[i] = (x[i] - mean) & full;
  signed_product(mult, N, d.data(), d.data(), prod.data(), bw_x, 2 * bw_x);
  trunc->truncate_and_reduce(N, prod.data(), sq.data(), s_x, 2 * bw_x);
  uint64_t total = 0, r = 0;
  for (size_t i = 0; i < n; ++i) total += sq[i];
  total &= full;
  sqrt(1, &total, &r, bw_x, bw_x, s_x, s_x, true);

  // r is an unsigned root: read as unsigned, so a root above the signed half-range stays right.
  Words rr(n, r);
  signed_product(mult, N, d.data(), rr.data(), prod.data(), bw_x, 2 * bw_x, false);
  Words res(n);
  trunc->truncate_and_reduce(N, prod.data(), res.data(), s_y, 2 * bw_x);
  to_width(xt, aux, N, res.data(), y, 2 * bw_x - s_y, bw_y);
}
