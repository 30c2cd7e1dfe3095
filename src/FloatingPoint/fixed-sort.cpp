// Oblivious sorting of fixed-point keys by a bitonic network: the comparisons and exchanges are
// fixed by the key count, so nothing about the values shows in the message pattern.
#include <cstring>

#include "FloatingPoint/fp-math.h"
#include "utils/check.h"

BoolArray bitonic_reverse(const BoolArray& b, int n, int k) {
  BoolArray r(b);
  // A shared bit is negated by one party only; a PUBLIC one by both.
  if (b.party == BOB) return r;
  for (int q = 1; q < n / (2 * k); q += 2)
    for (int i = q * k; i < q * k + k; ++i) r.data[i] ^= 1;
  return r;
}

namespace {

// Copies of rows j and j + u exchanged for every pair of the step, rows of D words.
FixArray exchanged(const FixArray& X, int n, int u, int D) {
  FixArray r(X);
  const size_t row = sizeof(uint64_t) * D;
  for (int b = 0; b < n / (2 * u); ++b)
    for (int i = 0; i < u; ++i) {
      const int j = 2 * u * b + i;
      std::memcpy(r.data + static_cast<size_t>(j) * D, X.data + static_cast<size_t>(j + u) * D, row);
      std::memcpy(r.data + static_cast<size_t>(j + u) * D, X.data + static_cast<size_t>(j) * D, row);
    }
  return r;
}

}  // namespace

std::tuple<FixArray, FixArray, FixArray> FPMath::bitonic_sort_and_swap(const FixArray& x, FixArray y, FixArray z,
                                                                      bool swap) {
  const int n = x.size;
  VESK_ASSERT(n >= 0 && (n & (n - 1)) == 0);
  FixArray X(x), Y(std::move(y)), Z(std::move(z));
  if (n <= 1) return {std::move(X), std::move(Y), std::move(Z)};
  VESK_ASSERT(!swap || (Y.size == Z.size && Y.size % n == 0));
  const int D = Y.size / n;
  for (int k = 1; k <= n / 2; k *= 2) {
    for (int u = k; u >= 1; u /= 2) {
      // Pair c = u b + i compares keys j = 2u b + i and j + u.
      FixArray A(X.party, n / 2, X.signed_, X.ell, X.s), B(X.party, n / 2, X.signed_, X.ell, X.s);
      for (int b = 0; b < n / (2 * u); ++b)
        for (int i = 0; i < u; ++i) {
          const int j = 2 * u * b + i, c = u * b + i;
          A.data[c] = X.data[j];
          B.data[c] = X.data[j + u];
        }
      // Ascending runs keep a pair where the first key is smaller, descending ones where it is not.
      const BoolArray keep = bitonic_reverse(fix->LT(A, B), n, k);
      BoolArray cond(keep.party, n);
      for (int b = 0; b < n / (2 * u); ++b)
        for (int i = 0; i < u; ++i) {
          const int j = 2 * u * b + i;
          cond.data[j] = cond.data[j + u] = keep.data[u * b + i];
        }
      X = fix->if_else(cond, X, exchanged(X, n, u, 1));
      if (swap) {
        BoolArray rows(cond.party, D * n);
        for (int p = 0; p < D * n; ++p) rows.data[p] = cond.data[p / D];
        Y = fix->if_else(rows, Y, exchanged(Y, n, u, D));
        Z = fix->if_else(rows, Z, exchanged(Z, n, u, D));
      }
    }
  }
  return {std::move(X), std::move(Y), std::move(Z)};
}
