// MathFunctions: square root and inverse square root (normalisation by the leading bit, a lookup
// seeded with the exponent's parity, Goldschmidt iterations), ReLU with an optional clip, and the
// local arithmetic with public constants.
#include "building-blocks/aux-protocols.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "math/math-detail.h"
#include "math/math-functions.h"
#include "ot-products/linear-ot.h"
#include "utils/check.h"
#include "utils/prg128.h"

using namespace vesk::math_detail;

namespace {
int floor_half(int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }
}  // namespace

void MathFunctions::sqrt(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y, bool inverse) {
  const int m = sqrt_lookup_bits(s_y);
  const int iterations = sqrt_iterations(s_y);
  const int B = bw_x - 1;  // x > 0: its top bit is 0
  // The de-normalisation factor reaches 2^V for the largest inputs (root, bw_x and s_x odd) or
  // for 1 raw unit (inverse, bw_x even, s_x odd): those widths get one bit more.
  const bool corner = inverse ? (bw_x % 2 == 0 && s_x % 2 != 0) : (bw_x % 2 != 0 && s_x % 2 != 0);
  const int V = bw_x / 2 + (corner ? 1 : 0);
  const int C = inverse ? floor_half(bw_x - 1 - s_x) : floor_half(s_x + 1);
  VESK_ASSERT(1 <= s_y && s_y <= 28 && m + 1 <= KKOT_LIMIT);
  VESK_ASSERT(m + 2 <= bw_x && s_y + 2 <= bw_x && bw_x >= 3 && bw_x <= 64 && 1 <= bw_y && bw_y <= 64);
  VESK_ASSERT(m + bw_x + 1 <= 64 && s_y + 2 * m + 6 <= 64 && 2 * s_y + 3 <= 64 && s_y + 1 + V <= 64);
  VESK_ASSERT(C >= 0);

  const size_t n = static_cast<size_t>(N);
  Words xr(n);
  for (size_t i = 0; i < n; ++i) xr[i] = x[i] & mask(B);

  // One-hot leading bit k*: adj = 2^(B-1-k*) and p = parity of k* - s_x.
  Bits h(n * B);
  aux->msnzb_one_hot(xr.data(), h.data(), B, N, 8);
  Words H(n * B);
  aux->B2A(h.data(), H.data(), static_cast<int64_t>(n) * B, B);
  Words adj(n);
  Bits p(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t a = 0;
    uint8_t par = 0;
    for (int k = 0; k < B; ++k) {
      a += H[i * B + k] << (B - 1 - k);
      if (((k - s_x) & 1) != 0) par ^= h[i * B + k];
    }
    adj[i] = a & mask(B);
    p[i] = par;
  }
  Words z(n), idx(n);
  mult->hadamard_product(N, xr.data(), adj.data(), z.data(), B, B, B, false, false, MultMode::None, nullptr,
                         nullptr);
  // The leading 1 at bit bw_x - 2 drops out; the next m bits index the table.
  Words zl(n);
  for (size_t i = 0; i < n; ++i) zl[i] = z[i] & mask(bw_x - 2);
  trunc->truncate_and_reduce(N, zl.data(), idx.data(), bw_x - 2 - m, bw_x - 2);

  // y0 = 1/sqrt(v) at scale m + 2 for v in [1, 4), the index word (a << 1) | p.
  const int e_bits = m + 3;
  const size_t half = size_t{1} << m;
  Words y0(n);
  if (party == ALICE) {
    vesk::PRG128 prg;
    prg.random_data(y0.data(), sizeof(uint64_t) * n);
    Words entry(2 * half);
    for (size_t a = 0; a < half; ++a)
      for (int q = 0; q < 2; ++q) entry[(a << 1) | q] = lookup_sqrt(static_cast<int>(a), m, q);
    Words rows(n * 2 * half);
    std::vector<unsigned long*> row(n);
    for (size_t i = 0; i < n; ++i) {
      y0[i] &= mask(e_bits);
      row[i] = reinterpret_cast<unsigned long*>(rows.data() + i * 2 * half);
      for (size_t j = 0; j < 2 * half; ++j) {
        const size_t a = (idx[i] + (j >> 1)) & (half - 1);
        const size_t q = p[i] ^ (j & 1);
        row[i][j] = (entry[(a << 1) | q] - y0[i]) & mask(e_bits);
      }
    }
    aux->lookup_table<unsigned long>(row.data(), nullptr, nullptr, N, m + 1, e_bits);
  } else {
    Words word(n);
    for (size_t i = 0; i < n; ++i) word[i] = ((idx[i] & (half - 1)) << 1) | p[i];
    aux->lookup_table<unsigned long>(nullptr, reinterpret_cast<unsigned long*>(word.data()),
                                     reinterpret_cast<unsigned long*>(y0.data()), N, m + 1, e_bits);
  }

  // A = z * 2^p: v at scale bw_x - 2.
  Words A(n), Dm(n);
  xt->z_extend(N, z.data(), A.data(), B, bw_x, nullptr);
  aux->multiplexer(p.data(), A.data(), Dm.data(), N, bw_x, bw_x);
  for (size_t i = 0; i < n; ++i) A[i] = (A[i] + Dm[i]) & mask(bw_x);

  auto product = [&](const Words& a, const Words& b, Words& out, int wa, int wb, int wc) {
    mult->hadamard_product(N, const_cast<uint64_t*>(a.data()), const_cast<uint64_t*>(b.data()), out.data(), wa, wb,
                           wc, false, false, MultMode::None, nullptr, nullptr);
  };
  auto shrink = [&](const Words& in, Words& out, int shift, int w) {
    trunc->truncate_and_reduce(N, in.data(), out.data(), shift, w);
  };

  Words g(n), b(n), t(n), t2(n), prod(n);
  if (inverse) {
    g = y0;
  } else {
    product(A, y0, prod, bw_x, e_bits, m + bw_x + 1);
    shrink(prod, g, m + bw_x - s_y, m + bw_x + 1);
  }
  shrink(A, b, bw_x - 2 - s_y, bw_x);
  Words r = y0;

  const uint64_t three = public_share(party, uint64_t{3} << s_y);
  for (int it = 0; it < iterations; ++it) {
    if (it == 0) {
      product(r, r, t, e_bits, e_bits, 2 * m + 5);
      product(t, b, prod, 2 * m + 5, s_y + 2, s_y + 2 * m + 6);
      shrink(prod, b, 2 * m + 4, s_y + 2 * m + 6);
    } else {
      // r holds 3 - b, twice the factor of the previous step.
      product(r, r, t, s_y + 2, s_y + 2, 2 * s_y + 3);
      shrink(t, t2, s_y + 2, 2 * s_y + 3);
      product(t2, b, prod, s_y + 1, s_y + 2, 2 * s_y + 2);
      shrink(prod, b, s_y, 2 * s_y + 2);
    }
    for (size_t i = 0; i < n; ++i) r[i] = (three - b[i]) & mask(s_y + 2);
    // g = g * r / 2, at scale s_y in s_y + 1 bits.
    if (inverse && it == 0) {  // g still at scale m + 2
      product(g, r, prod, e_bits, s_y + 2, m + s_y + 4);
      shrink(prod, g, m + 3, m + s_y + 4);
    } else {
      product(g, r, prod, s_y + 1, s_y + 2, 2 * s_y + 2);
      shrink(prod, g, s_y + 1, 2 * s_y + 2);
    }
  }

  // Undo the normalisation: g * 2^floor(e_k / 2), as f = 2^(C + floor(e_k / 2)) and a shift by C.
  Words f(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t acc = 0;
    for (int k = 0; k < B; ++k) {
      const int ek = inverse ? s_x + 1 - k : k - s_x;
      acc += H[i * B + k] << (C + floor_half(ek));
    }
    f[i] = acc & mask(V);
  }
  const int L = s_y + 1 + V - C;
  Words res(n);
  product(g, f, prod, s_y + 1, V, s_y + 1 + V);
  shrink(prod, res, C, s_y + 1 + V);
  if (L >= bw_y)
    aux->reduce(N, res.data(), y, L, bw_y);
  else
    xt->z_extend(N, res.data(), y, L, bw_y, nullptr);
}

void MathFunctions::ReLU(int N, uint64_t* x, uint64_t* y, int bw, uint64_t six) {
  VESK_ASSERT(1 <= bw && bw <= 64);
  const size_t n = static_cast<size_t>(N);
  if (six == 0) {
    Words xr(n);
    Bits d(n);
    for (size_t i = 0; i < n; ++i) xr[i] = x[i] & mask(bw);
    aux->MSB(xr.data(), d.data(), N, bw);
    if (party == ALICE)
      for (auto& bit : d) bit ^= 1;
    aux->multiplexer(d.data(), xr.data(), y, N, bw, bw);
    for (size_t i = 0; i < n; ++i) y[i] &= mask(bw);
    return;
  }
  // x and x - six side by side; the second term counts only where x >= 0 as well, since a very
  // negative x wraps x - six around to a non-negative value.
  Words X(2 * n), M(2 * n);
  Bits d(2 * n);
  const uint64_t c = public_share(party, six);
  for (size_t i = 0; i < n; ++i) {
    X[i] = x[i] & mask(bw);
    X[n + i] = (x[i] - c) & mask(bw);
  }
  aux->MSB(X.data(), d.data(), 2 * static_cast<int64_t>(n), bw);
  if (party == ALICE)
    for (auto& bit : d) bit ^= 1;
  aux->AND(d.data(), d.data() + n, d.data() + n, N);
  aux->multiplexer(d.data(), X.data(), M.data(), 2 * static_cast<int64_t>(n), bw, bw);
  for (size_t i = 0; i < n; ++i) y[i] = (M[i] - M[n + i]) & mask(bw);
}

void MathFunctions::scalar_add(int N, uint64_t c, uint64_t* x, uint64_t* y) {
  const uint64_t s = public_share(party, c);
  for (int i = 0; i < N; ++i) y[i] = x[i] + s;
}

void MathFunctions::scalar_sub(int N, uint64_t* x, uint64_t c, uint64_t* y) {
  const uint64_t s = public_share(party, c);
  for (int i = 0; i < N; ++i) y[i] = x[i] - s;
}

void MathFunctions::share_add(int N, uint64_t* x, uint64_t* y, uint64_t* z) {
  for (int i = 0; i < N; ++i) z[i] = x[i] + y[i];
}

void MathFunctions::share_sub(int N, uint64_t* x, uint64_t* y, uint64_t* z) {
  for (int i = 0; i < N; ++i) z[i] = x[i] - y[i];
}

void MathFunctions::scalar_mul(int N, uint64_t c, uint64_t* x, uint64_t* y) {
  for (int i = 0; i < N; ++i) y[i] = c * x[i];
}
