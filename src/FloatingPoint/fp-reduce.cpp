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
  return vesk::fp::exact_pass(this, x.data(), static_cast<int>(x.size()), frac_bits, scale_bits, m_bits_out, e_bits_out,
                              vesk::fp::kWhole);
}

FPArray FPOp::general_vector_sum(std::vector<FPArray>& x, int frac_bits, int scale_bits, int m_bits_out,
                                 int e_bits_out) {
  return vesk::fp::exact_sum(this, x, frac_bits, scale_bits, m_bits_out, e_bits_out, vesk::fp::kWhole);
}

namespace vesk::fp {

FPArray exact_pass(FPOp* op, const FPArray* x, int N, int frac_bits, int scale_bits, int m_bits_out, int e_bits_out,
                   int64_t piece) {
  const int L = x[0].size;
  if (N > 1 && int64_t{N} * L > piece) {
    // Every vector is summed on its own: groups of as many as a piece holds, at least one.
    const int per = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(N, piece / L)));
    std::vector<FPArray> parts;
    for (int j = 0; j < N; j += per)
      parts.push_back(exact_pass(op, x + j, std::min(per, N - j), frac_bits, scale_bits, m_bits_out, e_bits_out, piece));
    return concat(parts);
  }
  FixOp* fix = op->fix;
  BoolOp* bool_op = op->bool_op;
  const int party = op->party;
  const int wm = x[0].m_bits + 1, Lc = ceil_log2(L);
  const int K = wm - frac_bits + scale_bits + Lc;  // alignment window
  const int W = wm + K + Lc;                       // working width, at most 63
  const int ew = e_bits_out + 2;
  // Elements per range: the whole vectors, or (one vector longer than a piece) a piece of it.
  const int span = int64_t{N} * L <= piece ? L : static_cast<int>(std::max<int64_t>(1, piece));
  // A pass holds N * span elements in the typed arrays: refused before anything is sent.
  vesk::int_array_size(N, span);

  // The largest exponent of each vector; the maximum of the ranges' maxima is the same number.
  auto range_max = [&](int i0, int len) {
    std::vector<FixArray> rows;
    rows.reserve(N);
    for (int j = 0; j < N; ++j) rows.push_back(fix->input(party, len, x[j].e + i0, true, ew, 0));
    return fix->max(rows);
  };
  FixArray emax;
  if (span == L) {
    emax = range_max(0, L);
  } else {
    FixArray maxima(party, (L + span - 1) / span, true, ew, 0);
    for (int r = 0; r < maxima.size; ++r)
      maxima.data[r] = range_max(r * span, std::min(span, L - r * span)).data[0];
    emax = fix->max({maxima});
  }
  FixArray T = fix->sub(emax, static_cast<uint64_t>(K));

  // The sum over the elements is local; a range's aligned and signed mantissas are added to it.
  FixArray SUM(party, N, true, W + 1, scale_bits);
  std::fill(SUM.data, SUM.data + N, 0);
  for (int i0 = 0; i0 < L; i0 += span) {
    const int len = std::min(span, L - i0), n = N * len;
    // Element-major: position i * N + j is element i0 + i of vector j. Zero flags are not read: a
    // zero carries m = 0.
    FixArray M(party, n, false, wm, scale_bits), E(party, n, true, ew, 0), Tr(party, n, true, ew, 0);
    BoolArray S(party, n);
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < len; ++i) {
        const size_t at = static_cast<size_t>(i) * N + j;
        M.data[at] = x[j].m[i0 + i] & ring_mask(wm);
        E.data[at] = x[j].e[i0 + i] & ring_mask(ew);
        S.data[at] = x[j].s[i0 + i] & 1;
      }
    for (int i = 0; i < len; ++i) std::memcpy(Tr.data + static_cast<size_t>(i) * N, T.data, sizeof(uint64_t) * N);

    // Mantissas more than K binades below the maximum drop out; the others move up by E - emax + K.
    const BoolArray small = fix->LT(E, Tr);
    const FixArray M2 = fix->if_else(small, 0, M);
    FixArray D = fix->sub(E, Tr);
    D.signed_ = false;
    const FixArray M3 = fix->left_shift(M2, D, W - Lc + 1, K + 1);
    const BoolArray top0 = bool_op->input(ALICE, n, 0);
    const FixArray M4 = fix->extend(M3, W + 1, top0.data);
    const FixArray SM = fix->if_else(S, fix->mul(M4, ~0ULL, W + 1), M4);
    for (int i = 0; i < len; ++i)
      for (int j = 0; j < N; ++j) SUM.data[j] += SM.data[static_cast<size_t>(i) * N + j];
  }
  SUM = fix->reduce(SUM, W + 1);
  auto [neg, zero] = fix->LT_and_EQ(SUM, 0);
  FixArray ABS = fix->reduce(fix->if_else(neg, fix->mul(SUM, ~0ULL, W + 1), SUM), W);
  ABS.signed_ = false;
  op->normalize(ABS, T, scale_bits, W);
  op->round_and_check(ABS, T, W - 1 - m_bits_out, false);

  // A zero sum, or one below the smallest exponent, is a zero; overflow is left as it is.
  const BoolArray u = bool_op->OR(fix->LT(T, 1), zero);
  const FixArray m1 = fix->if_else(u, 0, ABS), e1 = fix->if_else(u, 0, T);
  return op->input(party, N, neg, u, m1, e1, m_bits_out, e_bits_out);
}

FPArray exact_sum(FPOp* op, std::vector<FPArray>& x, int frac_bits, int scale_bits, int m_bits_out, int e_bits_out,
                  int64_t piece) {
  const int N = static_cast<int>(x.size()), L = x[0].size;
  const int chunk = exact_chunk(L, x[0].m_bits, frac_bits, scale_bits);
  const int u = (L + chunk - 1) / chunk;
  if (u == 1) return exact_pass(op, x.data(), N, frac_bits, scale_bits, m_bits_out, e_bits_out, piece);

  // Piece (v, j) at v * N + j; every pass needs pieces of one length, so a short last chunk has its own.
  std::vector<FPArray> full, last;
  for (int64_t v = 0; v < u; ++v)
    for (int j = 0; j < N; ++j) {
      FPArray part = x[j].subset(v * chunk, static_cast<int>(std::min<int64_t>(L, int64_t{v + 1} * chunk)));
      (v == u - 1 && int64_t{u} * chunk != L ? last : full).push_back(std::move(part));
    }
  std::vector<FPArray> parts{
      exact_pass(op, full.data(), static_cast<int>(full.size()), frac_bits, scale_bits, m_bits_out, e_bits_out, piece)};
  if (!last.empty())
    parts.push_back(
        exact_pass(op, last.data(), static_cast<int>(last.size()), frac_bits, scale_bits, m_bits_out, e_bits_out, piece));
  const FPArray P = concat(parts);

  std::vector<FPArray> R;
  R.reserve(N);
  for (int j = 0; j < N; ++j) {
    FPArray r(op->party, u, m_bits_out, e_bits_out);
    for (int v = 0; v < u; ++v) copy_element(r, v, P, v * N + j);
    R.push_back(std::move(r));
  }
  return exact_sum(op, R, m_bits_out, m_bits_out, m_bits_out, e_bits_out, piece);
}

int exact_chunk(int L, int m_bits, int frac_bits, int scale_bits) {
  const int wm = m_bits + 1;
  int64_t chunk = int64_t{1} << ceil_log2(L);
  while (2 * wm - frac_bits + scale_bits + 2 * ceil_log2(chunk) > 63) chunk /= 2;
  return static_cast<int>(std::min<int64_t>(chunk, L));
}

ProductSum product_sum(int m, int e) { return exact_products(m, e) ? ProductSum{2 * m + 1, 2 * m, 23} : ProductSum{m + 1, m, m}; }

ProductSum apply_product_rule(FixOp* fix, FixArray& P, FixArray& E, int m, int e) {
  if (exact_products(m, e))
    E = fix->add(E, static_cast<uint64_t>(23 - 2 * m));
  else
    P = fix->truncate_reduce(fix->add(P, uint64_t{1} << (m - 1)), m);
  return product_sum(m, e);
}

std::vector<FPArray> product_arrays(FPOp* op, const BoolArray& S, const FixArray& P, const FixArray& E, int m_label,
                                    int e, int count, int len) {
  const BoolArray Z = op->bool_op->input(ALICE, S.size, 0);
  const FPArray all = op->check_bounds(op->input(op->party, S.size, S, Z, P, E, m_label, e), true);
  return cut(all, count, len);
}

std::vector<FPArray> cut(const FPArray& P, int64_t count, int len) {
  std::vector<FPArray> out;
  out.reserve(count);
  for (int64_t h = 0; h < count; ++h) out.push_back(P.subset(static_cast<int>(h * len), static_cast<int>((h + 1) * len)));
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
