// MathFunctions: exponential of a non-positive value by 8-bit digit lookups and a product tree,
// and sigmoid and tanh built on it and on the division.
#include "building-blocks/aux-protocols.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "math/math-detail.h"
#include "math/math-functions.h"
#include "ot-products/linear-ot.h"
#include "utils/check.h"
#include "utils/prg128.h"

using namespace vesk::math_detail;

void MathFunctions::lookup_table_exp(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y) {
  VESK_ASSERT(1 <= bw_x && bw_x <= 64 && 0 <= s_y && s_y + 2 <= bw_y && bw_y <= 64 && 2 * s_y + 2 <= 64);
  const size_t n = static_cast<size_t>(N);
  const int W = s_y + 2;  // one bit above 1.0, the largest entry
  const int nd = (bw_x + 7) / 8, last = bw_x - 8 * (nd - 1);
  auto digit_bits = [&](int k) { return k == nd - 1 ? last : 8; };

  // exp(x) = product over the digits of -x of exp(-digit * weight).
  Words a(n), digits(n * nd);
  for (size_t i = 0; i < n; ++i) a[i] = (0 - x[i]) & mask(bw_x);
  aux->digit_decomposition_vesk(N, a.data(), digits.data(), bw_x, 8, false);

  Words e(n * nd);
  const size_t full = n * static_cast<size_t>(nd - 1);  // elements of the 8-bit lookup when last < 8
  if (party == ALICE) {
    vesk::PRG128 prg;
    prg.random_data(e.data(), sizeof(uint64_t) * e.size());
    for (auto& r : e) r &= mask(W);
    std::vector<Words> tables(nd);
    size_t entries = 0;
    for (int k = 0; k < nd; ++k) {
      tables[k].resize(size_t{1} << digit_bits(k));
      for (size_t v = 0; v < tables[k].size(); ++v) tables[k][v] = lookup_neg_exp(v, s_x - 8 * k, s_y);
      entries += n * tables[k].size();
    }
    Words rows(entries);
    std::vector<unsigned long*> row(n * nd);
    size_t at = 0;
    for (int k = 0; k < nd; ++k) {
      const Words& T = tables[k];
      const uint64_t dmask = T.size() - 1;
      for (size_t i = 0; i < n; ++i) {
        const size_t idx = k * n + i;
        row[idx] = reinterpret_cast<unsigned long*>(rows.data() + at);
        for (size_t j = 0; j < T.size(); ++j) row[idx][j] = (T[(digits[idx] + j) & dmask] - e[idx]) & mask(W);
        at += T.size();
      }
    }
    if (last == 8) {
      aux->lookup_table<unsigned long>(row.data(), nullptr, nullptr, static_cast<int64_t>(n * nd), 8, W);
    } else {
      // The 8-bit lookup runs even when it is empty, so both sides keep the same sequence.
      aux->lookup_table<unsigned long>(row.data(), nullptr, nullptr, static_cast<int64_t>(full), 8, W);
      aux->lookup_table<unsigned long>(row.data() + full, nullptr, nullptr, N, last, W);
    }
  } else {
    auto* idx = reinterpret_cast<unsigned long*>(digits.data());
    auto* got = reinterpret_cast<unsigned long*>(e.data());
    if (last == 8) {
      aux->lookup_table<unsigned long>(nullptr, idx, got, static_cast<int64_t>(n * nd), 8, W);
    } else {
      aux->lookup_table<unsigned long>(nullptr, idx, got, static_cast<int64_t>(full), 8, W);
      aux->lookup_table<unsigned long>(nullptr, idx + full, got + full, N, last, W);
    }
  }
  reduce_in_place(e, W);

  // Pairwise products of the digit blocks; a block without a partner waits for the next level.
  Bits zero(n, 0);
  Words p(n);
  for (int step = 1; step < nd; step *= 2) {
    for (int i = 0; i + step < nd; i += 2 * step) {
      uint64_t* lhs = e.data() + static_cast<size_t>(i) * n;
      uint64_t* rhs = e.data() + static_cast<size_t>(i + step) * n;
      mult->hadamard_product(N, lhs, rhs, p.data(), W, W, 2 * s_y + 2, false, false, MultMode::None, zero.data(),
                             zero.data());
      trunc->truncate_and_reduce(N, p.data(), lhs, s_y, 2 * s_y + 2);
    }
  }
  xt->z_extend(N, e.data(), y, W, bw_y, zero.data());
}

namespace {

// The sign bit b of x and g = -|x| (2x - x where x < 0, -x elsewhere), both mod 2^bw_x.
void negative_magnitude(AuxProtocols* aux, int N, const uint64_t* x, int bw_x, Bits& b, Words& g) {
  const size_t n = static_cast<size_t>(N);
  Words xr(n), twice(n);
  for (size_t i = 0; i < n; ++i) {
    xr[i] = x[i] & mask(bw_x);
    twice[i] = (2 * x[i]) & mask(bw_x);
  }
  b.assign(n, 0);
  aux->MSB(xr.data(), b.data(), N, bw_x);
  g.assign(n, 0);
  aux->multiplexer(b.data(), twice.data(), g.data(), N, bw_x, bw_x);
  for (size_t i = 0; i < n; ++i) g[i] = (g[i] - xr[i]) & mask(bw_x);
}

// d = 1 + e at scale s_y in W bits, with exactly 2.0 lowered to 2 - 2^-s_y: the divisor must lie
// in [1, 2), and 2.0 is the only value with bit s_y + 1 set.
void one_plus(AuxProtocols* aux, int party, int N, const Words& e, int s_y, Words& d) {
  const size_t n = static_cast<size_t>(N);
  const int W = s_y + 2;
  const uint64_t c = public_share(party, uint64_t{1} << s_y);
  d.assign(n, 0);
  for (size_t i = 0; i < n; ++i) d[i] = (e[i] + c) & mask(W);
  Bits top(n);
  aux->MSB(d.data(), top.data(), N, W);
  Words F(n);
  aux->B2A(top.data(), F.data(), N, W);
  for (size_t i = 0; i < n; ++i) d[i] = (d[i] - F[i]) & mask(W);
}

}  // namespace

void MathFunctions::sigmoid(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y) {
  VESK_ASSERT(3 <= s_y && 2 * s_y + 2 <= 64 && 2 <= bw_x && bw_x <= 64 && 1 <= bw_y && bw_y <= 64);
  const size_t n = static_cast<size_t>(N);
  const int W = s_y + 2;
  const uint64_t c = public_share(party, uint64_t{1} << s_y);
  Bits zero(n, 0), b;
  Words g, d;
  negative_magnitude(aux, N, x, bw_x, b, g);

  Words e(n);
  lookup_table_exp(N, g.data(), e.data(), bw_x, W, s_x, s_y);
  one_plus(aux, party, N, e, s_y, d);

  Words one(n, public_share(party, 1)), q(n);
  div(N, one.data(), d.data(), q.data(), 2, W, W, 0, s_y, s_y, true, false);

  // sigmoid(x) = h / (1 + e) with h = e for negative x and 1 otherwise.
  Words em1(n), h(n);
  for (size_t i = 0; i < n; ++i) em1[i] = (e[i] - c) & mask(W);
  aux->multiplexer(b.data(), em1.data(), h.data(), N, W, W);
  for (size_t i = 0; i < n; ++i) h[i] = (h[i] + c) & mask(W);
  Words p(n), r(n);
  mult->hadamard_product(N, h.data(), q.data(), p.data(), W, W, 2 * s_y + 2, false, false, MultMode::None,
                         zero.data(), zero.data());
  trunc->truncate_and_reduce(N, p.data(), r.data(), s_y, 2 * s_y + 2);
  if (W < bw_y) {
    xt->z_extend(N, r.data(), y, W, bw_y, zero.data());
  } else {
    for (size_t i = 0; i < n; ++i) y[i] = r[i] & mask(bw_y);
  }
}

void MathFunctions::tanh(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y) {
  VESK_ASSERT(3 <= s_y && 2 * s_y + 2 <= 64 && 2 <= bw_x && bw_x <= 64 && 1 <= bw_y && bw_y <= 64);
  const size_t n = static_cast<size_t>(N);
  const int W = s_y + 2;
  const uint64_t c = public_share(party, uint64_t{1} << s_y);
  Bits b;
  Words g, d;
  negative_magnitude(aux, N, x, bw_x, b, g);

  // Reading the input one scale lower doubles it: e = exp(-2|x|).
  Words e(n);
  lookup_table_exp(N, g.data(), e.data(), bw_x, W, s_x - 1, s_y);
  one_plus(aux, party, N, e, s_y, d);
  Words num(n), t(n);
  for (size_t i = 0; i < n; ++i) num[i] = (c - e[i]) & mask(W);
  div(N, num.data(), d.data(), t.data(), W, W, W, s_y, s_y, s_y, true, false);

  // tanh(x) = -t for negative x. No sign hint for the extension: -t is 0, not negative, where x < 0
  // and t = 0, so b is not its sign bit there.
  Words u(n), v(n);
  for (size_t i = 0; i < n; ++i) u[i] = (0 - 2 * t[i]) & mask(W);
  aux->multiplexer(b.data(), u.data(), v.data(), N, W, W);
  for (size_t i = 0; i < n; ++i) v[i] = (v[i] + t[i]) & mask(W);
  if (W < bw_y) {
    xt->s_extend(N, v.data(), y, W, bw_y, nullptr);
  } else {
    for (size_t i = 0; i < n; ++i) y[i] = v[i] & mask(bw_y);
  }
}
