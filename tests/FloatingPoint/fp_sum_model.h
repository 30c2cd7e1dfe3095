#pragma once
// A cleartext model of the exact floating-point sums and dot products: the kept elements added as
// integers, each chunk rounded half up once, the products formed by the dot product's rule.
#include <algorithm>
#include <climits>
#include <vector>

#include "fp_values.h"

namespace vesk_test {

inline int clog2_model(int n) {
  int b = 0;
  while ((1 << b) < n) ++b;
  return b;
}

// One exact pass: the kept elements added as integers, rounded half up once.
inline FPWord exact_pass(const std::vector<FPWord>& v, int mb_in, int frac, int scale, int m_out, int e_out) {
  const int wm = mb_in + 1, Lc = clog2_model(static_cast<int>(v.size()));
  const int K = wm - frac + scale + Lc;
  int64_t emax = INT64_MIN;
  for (const auto& w : v) emax = std::max(emax, model::signed_e(w.e, e_out));
  __int128 sum = 0;
  for (const auto& w : v) {
    const int64_t d = model::signed_e(w.e, e_out) - emax + K;
    if (d < 0) continue;
    const __int128 a = static_cast<__int128>(w.m) << d;
    sum += w.s ? -a : a;
  }
  const uint8_t neg = sum < 0;
  unsigned __int128 abs = neg ? -sum : sum;
  if (abs == 0) return {0, 0, neg, 1};
  int j = 0;
  while ((abs >> (j + 1)) != 0) ++j;
  int64_t T = emax - K + j - scale;
  uint64_t m;
  if (j <= m_out) {
    m = static_cast<uint64_t>(abs << (m_out - j));
  } else {
    const int k = j - m_out;
    m = static_cast<uint64_t>((abs + (static_cast<unsigned __int128>(1) << (k - 1))) >> k);
    if (m == 1ULL << (m_out + 1)) m = 1ULL << m_out, ++T;
  }
  if (T < 1) return {0, 0, neg, 1};
  return {m, static_cast<uint64_t>(T) & mask_of(e_out + 2), neg, 0};
}

// The chunked sum: chunks that keep 63 bits, each rounded, then summed again.
inline FPWord vector_sum(const std::vector<FPWord>& v, int mb_in, int frac, int scale, int m_out, int e_out) {
  const int L = static_cast<int>(v.size()), wm = mb_in + 1;
  int chunk = 1 << clog2_model(L);
  while (2 * wm - frac + scale + 2 * clog2_model(chunk) > 63) chunk /= 2;
  if (chunk >= L) return exact_pass(v, mb_in, frac, scale, m_out, e_out);
  std::vector<FPWord> partial;
  for (int at = 0; at < L; at += chunk)
    partial.push_back(exact_pass({v.begin() + at, v.begin() + std::min(L, at + chunk)}, mb_in, frac, scale, m_out, e_out));
  return vector_sum(partial, m_out, m_out, m_out, m_out, e_out);
}

// The dot product's rule: exact products for the small formats, else rounded half up to m + 2 bits.
inline FPWord model_dot(const std::vector<FPWord>& x, const std::vector<FPWord>& y, int m, int e) {
  const bool exact = (m == 7 && e == 8) || (m == 10 && (e == 5 || e == 8));
  std::vector<FPWord> p;
  for (size_t i = 0; i < x.size(); ++i) {
    uint64_t P = x[i].m * y[i].m;
    int64_t E = model::signed_e(x[i].e, e) + model::signed_e(y[i].e, e) - ((1 << (e - 1)) - 1);
    if (exact) E += 23 - 2 * m;
    else P = (P + (1ULL << (m - 1))) >> m;
    const uint8_t s = x[i].s ^ y[i].s;
    p.push_back(E < 1 ? FPWord{0, 0, s, 1} : FPWord{P, static_cast<uint64_t>(E) & mask_of(e + 2), s, 0});
  }
  return exact ? vector_sum(p, 2 * m + 1, 2 * m, 23, m, e) : vector_sum(p, m + 1, m, m, m, e);
}

}  // namespace vesk_test
