// FPOp: reductions of many vectors at once. The trees of rounded additions, comparisons and
// selections work on columns (element i of every vector), one batched step per level; the exact
// sums align every element to its vector's largest exponent and add the mantissas as integers,
// rounding once.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "building-blocks/share-util.h"
#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/fp-products.h"
#include "utils/array_size.h"

namespace {

using vesk::blocks::ceil_log2;

void copy_element(FPArray& to, int i, const FPArray& from, int j) {
  to.s[i] = from.s[j], to.z[i] = from.z[j], to.m[i] = from.m[j], to.e[i] = from.e[j];
}

// Column i holds element i of every vector (reversed: element L - 1 - i), x[0]'s party and format.
std::vector<FPArray> columns(const std::vector<FPArray>& x, bool reversed) {
  const int N = static_cast<int>(x.size()), L = x[0].size;
  // The tree's first level joins N * (L / 2) elements in one array.
  vesk::int_array_size(N, L / 2);
  std::vector<FPArray> T;
  T.reserve(L);
  for (int i = 0; i < L; ++i) {
    FPArray c(x[0].party, N, x[0].m_bits, x[0].e_bits);
    for (int j = 0; j < N; ++j) copy_element(c, j, x[j], reversed ? L - 1 - i : i);
    T.push_back(std::move(c));
  }
  return T;
}

// The pairwise tree: a level of L columns pairs (o, o + 1), (o + 2, o + 3), ... with o = L mod 2, the
// first column waiting when L is odd. combine(A, B, d, o) gets all d left and all d right operands.
template <typename Combine>
FPArray column_tree(std::vector<FPArray> T, int N, Combine combine) {
  int L = static_cast<int>(T.size());
  while (L > 1) {
    const int d = L / 2, o = L % 2;
    std::vector<FPArray> a, b;
    for (int k = 0; k < d; ++k) {
      a.push_back(std::move(T[o + 2 * k]));
      b.push_back(std::move(T[o + 2 * k + 1]));
    }
    const FPArray R = combine(concat(a), concat(b), d, o);
    for (int k = 0; k < d; ++k) T[o + k] = R.subset(k * N, (k + 1) * N);
    L = d + o;
    T.resize(L);
  }
  return std::move(T[0]);
}

}  // namespace

FPArray FPOp::treesum(const std::vector<FPArray>& x) {
  return column_tree(columns(x, false), static_cast<int>(x.size()),
                     [this](const FPArray& A, const FPArray& B, int, int) { return add(A, B, false, true, true, -1); });
}

FPArray FPOp::max(const std::vector<FPArray>& x) {
  // A wins only where B < A: on a tie the later column of the pair.
  return column_tree(columns(x, false), static_cast<int>(x.size()),
                     [this](const FPArray& A, const FPArray& B, int, int) { return if_else(LT(B, A, false), A, B); });
}

std::pair<FPArray, std::vector<BoolArray>> FPOp::max_with_mask(const std::vector<FPArray>& x) {
  const int N = static_cast<int>(x.size()), L0 = x[0].size, NL = vesk::int_array_size(N, L0);
  // Reversed columns: ties go to B, the lower input position, so the first maximum wins overall.
  // Position t * N + j of the running mask belongs to vector j and reversed column t; a node at a
  // level covers s positions counted from the end.
  BoolArray M = bool_op->input(ALICE, NL, 1);
  int s = 1;
  FPArray best = column_tree(columns(x, true), N, [&](const FPArray& A, const FPArray& B, int d, int) {
    const BoolArray c = LT(B, A, false), nc = bool_op->NOT(c);
    BoolArray V = bool_op->input(ALICE, NL, 1);
    for (int k = 0; k < d; ++k) {
      const int p = (L0 - 1) - 2 * s * (d - 1 - k);
      for (int j = 0; j < s; ++j) {
        std::memcpy(V.data + static_cast<size_t>(p - j) * N, nc.data + static_cast<size_t>(k) * N, N);
        if (p - s - j >= 0) std::memcpy(V.data + static_cast<size_t>(p - s - j) * N, c.data + static_cast<size_t>(k) * N, N);
      }
    }
    M = bool_op->AND(M, V);
    s *= 2;
    return if_else(c, A, B);
  });
  std::vector<BoolArray> masks;
  masks.reserve(N);
  for (int j = 0; j < N; ++j) {
    BoolArray mk(party, L0);
    for (int i = 0; i < L0; ++i) mk.data[i] = M.data[static_cast<size_t>(L0 - 1 - i) * N + j];
    masks.push_back(std::move(mk));
  }
  return {std::move(best), std::move(masks)};
}

std::vector<FPArray> FPOp::mul(const std::vector<FPArray>& x, const std::vector<FPArray>& y) {
  const FPArray P = mul(concat(x), concat(y), true);
  std::vector<FPArray> out;
  out.reserve(x.size());
  int at = 0;
  for (const FPArray& xj : x) {
    out.push_back(P.subset(at, at + xj.size));
    at += xj.size;
  }
  return out;
}

FPArray FPOp::general_vector_sum_core(const std::vector<FPArray>& x, int frac_bits, int scale_bits, int m_bits_out,
                                      int e_bits_out) {
  const int N = static_cast<int>(x.size()), L = x[0].size, NL = vesk::int_array_size(N, L);
  const int wm = x[0].m_bits + 1, Lc = ceil_log2(L);
  const int K = wm - frac_bits + scale_bits + Lc;  // alignment window
  const int W = wm + K + Lc;                       // working width, at most 63
  const int ew = e_bits_out + 2;

  // Element-major: position i * N + j is element i of vector j. Zero flags are not read: a zero
  // carries m = 0.
  FixArray M(party, NL, false, wm, scale_bits), E(party, NL, true, ew, 0);
  BoolArray S(party, NL);
  std::vector<FixArray> rows;
  rows.reserve(N);
  for (int j = 0; j < N; ++j) {
    for (int i = 0; i < L; ++i) {
      const size_t at = static_cast<size_t>(i) * N + j;
      M.data[at] = x[j].m[i] & ring_mask(wm);
      E.data[at] = x[j].e[i] & ring_mask(ew);
      S.data[at] = x[j].s[i] & 1;
    }
    rows.push_back(fix->input(party, L, x[j].e, true, ew, 0));
  }
  const FixArray emax = fix->max(rows);
  FixArray T = fix->sub(emax, static_cast<uint64_t>(K));
  FixArray Tr(party, NL, true, ew, 0);
  for (int i = 0; i < L; ++i) std::memcpy(Tr.data + static_cast<size_t>(i) * N, T.data, sizeof(uint64_t) * N);

  // Mantissas more than K binades below the maximum drop out; the others move up by E - emax + K.
  const BoolArray small = fix->LT(E, Tr);
  const FixArray M2 = fix->if_else(small, 0, M);
  FixArray D = fix->sub(E, Tr);
  D.signed_ = false;
  const FixArray M3 = fix->left_shift(M2, D, W - Lc + 1, K + 1);
  const BoolArray top0 = bool_op->input(ALICE, NL, 0);
  const FixArray M4 = fix->extend(M3, W + 1, top0.data);
  const FixArray SM = fix->if_else(S, fix->mul(M4, ~0ULL, W + 1), M4);

  // The L-fold sum is local.
  FixArray SUM(party, N, true, W + 1, scale_bits);
  std::fill(SUM.data, SUM.data + N, 0);
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < N; ++j) SUM.data[j] += SM.data[static_cast<size_t>(i) * N + j];
  SUM = fix->reduce(SUM, W + 1);
  auto [neg, zero] = fix->LT_and_EQ(SUM, 0);
  FixArray ABS = fix->reduce(fix->if_else(neg, fix->mul(SUM, ~0ULL, W + 1), SUM), W);
  ABS.signed_ = false;
  normalize(ABS, T, scale_bits, W);
  round_and_check(ABS, T, W - 1 - m_bits_out, false);

  // A zero sum, or one below the smallest exponent, is a zero; overflow is left as it is.
  const BoolArray u = bool_op->OR(fix->LT(T, 1), zero);
  const FixArray m1 = fix->if_else(u, 0, ABS), e1 = fix->if_else(u, 0, T);
  return input(party, N, neg, u, m1, e1, m_bits_out, e_bits_out);
}

FPArray FPOp::general_vector_sum(std::vector<FPArray>& x, int frac_bits, int scale_bits, int m_bits_out,
                                 int e_bits_out) {
  const int N = static_cast<int>(x.size()), L = x[0].size, wm = x[0].m_bits + 1;
  // 64 bits: 2^ceil(log2 L) and the end of the last chunk pass INT_MAX for L above 2^30.
  int64_t chunk = int64_t{1} << ceil_log2(L);
  while (2 * wm - frac_bits + scale_bits + 2 * ceil_log2(chunk) > 63) chunk /= 2;
  const int64_t u = (L + chunk - 1) / chunk;
  if (u == 1) return general_vector_sum_core(x, frac_bits, scale_bits, m_bits_out, e_bits_out);

  // Piece (v, j) at v * N + j; every pass needs pieces of one length, so a short last chunk has its own.
  std::vector<FPArray> full, last;
  for (int64_t v = 0; v < u; ++v)
    for (int j = 0; j < N; ++j) {
      FPArray piece = x[j].subset(static_cast<int>(v * chunk), static_cast<int>(std::min<int64_t>(L, (v + 1) * chunk)));
      (v == u - 1 && u * chunk != L ? last : full).push_back(std::move(piece));
    }
  std::vector<FPArray> parts{general_vector_sum_core(full, frac_bits, scale_bits, m_bits_out, e_bits_out)};
  if (!last.empty()) parts.push_back(general_vector_sum_core(last, frac_bits, scale_bits, m_bits_out, e_bits_out));
  const FPArray P = concat(parts);

  std::vector<FPArray> R;
  R.reserve(N);
  for (int j = 0; j < N; ++j) {
    FPArray r(party, static_cast<int>(u), m_bits_out, e_bits_out);
    for (int v = 0; v < u; ++v) copy_element(r, v, P, v * N + j);
    R.push_back(std::move(r));
  }
  return general_vector_sum(R, m_bits_out, m_bits_out, m_bits_out, e_bits_out);
}

namespace vesk::fp {

ProductSum apply_product_rule(FixOp* fix, FixArray& P, FixArray& E, int m, int e) {
  if (exact_products(m, e)) {
    E = fix->add(E, static_cast<uint64_t>(23 - 2 * m));
    return {2 * m + 1, 2 * m, 23};
  }
  P = fix->truncate_reduce(fix->add(P, uint64_t{1} << (m - 1)), m);
  return {m + 1, m, m};
}

std::vector<FPArray> product_arrays(FPOp* op, const BoolArray& S, const FixArray& P, const FixArray& E, int m_label,
                                    int e, int count, int len) {
  const BoolArray Z = op->bool_op->input(ALICE, S.size, 0);
  const FPArray all = op->check_bounds(op->input(op->party, S.size, S, Z, P, E, m_label, e), true);
  std::vector<FPArray> out;
  out.reserve(count);
  for (int h = 0; h < count; ++h) out.push_back(all.subset(h * len, (h + 1) * len));
  return out;
}

}  // namespace vesk::fp

FPArray FPOp::dot_product(const std::vector<FPArray>& x, const std::vector<FPArray>& y) {
  const int N = static_cast<int>(x.size()), L = x[0].size, m = x[0].m_bits, e = x[0].e_bits;
  FPArray X = concat(x), Y = concat(y);
  X.party = Y.party = party;
  auto [sx, zx, mx, ex] = get_components(X);
  auto [sy, zy, my, ey] = get_components(Y);
  const BoolArray S = bool_op->XOR(sx, sy);
  BoolArray tx = bool_op->NOT(zx), ty = bool_op->NOT(zy);
  FixArray P = fix->mul(mx, my, 2 * m + 2, tx.data, ty.data);
  FixArray E = fix->sub(fix->add(ex, ey), static_cast<uint64_t>(x[0].ebias()));
  const vesk::fp::ProductSum ps = vesk::fp::apply_product_rule(fix, P, E, m, e);
  std::vector<FPArray> products = vesk::fp::product_arrays(this, S, P, E, ps.m_label, e, N, L);
  return general_vector_sum(products, ps.frac_bits, ps.scale_bits, m, e);
}
