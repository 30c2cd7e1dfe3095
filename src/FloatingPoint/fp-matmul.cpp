// FPOp: floating-point matrix products. Tolvane rounds every product and adds them by a tree of
// rounded additions; Brisel takes the mantissa products from the OT matrix product and sums them
// exactly. Both batch their output elements so that a batch holds about 2^chunk_exp products.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/fp-products.h"

int matmul_batch_outputs(int chunk_exp, int d2) {
  const int32_t total = static_cast<int32_t>(1u << chunk_exp);
  return static_cast<int>(std::ceil(static_cast<double>(total) / d2));
}

int matmul_rows_per_call(int chunk_exp, int d2, int d3) {
  const int32_t total = static_cast<int32_t>(1u << chunk_exp);
  return static_cast<int>(std::ceil(static_cast<double>(total) / (static_cast<double>(d2) * d3)));
}

namespace {

void copy_element(FPArray& to, int i, const FPArray& from, int j) {
  to.s[i] = from.s[j], to.z[i] = from.z[j], to.m[i] = from.m[j], to.e[i] = from.e[j];
}

// A's rows side by side and B's stacked: one product computation for all pairs.
void side_by_side(int party, const std::vector<FPMatrix>& As, const std::vector<FPMatrix>& Bs, FPMatrix& Ah,
                  FPMatrix& Bh) {
  const int T = static_cast<int>(As.size()), d1 = As[0].dim1, d2 = As[0].dim2, d3 = Bs[0].dim2;
  const int mb = As[0].m_bits, eb = As[0].e_bits;
  Ah = FPMatrix(party, d1, T * d2, mb, eb);
  Bh = FPMatrix(party, T * d2, d3, mb, eb);
  for (int t = 0; t < T; ++t) {
    for (int i = 0; i < d1; ++i)
      for (int k = 0; k < d2; ++k) copy_element(Ah, i * T * d2 + t * d2 + k, As[t], i * d2 + k);
    for (int k = 0; k < d2; ++k)
      for (int j = 0; j < d3; ++j) copy_element(Bh, (t * d2 + k) * d3 + j, Bs[t], k * d3 + j);
  }
}

using BatchSum = std::function<FPArray(std::vector<FPArray>& batch)>;

// C[h] = sum(P[h] elements from..from + d2) for every output element h, in batches of g.
FPMatrix sum_in_batches(int party, const std::vector<FPArray>& P, int from, int d1, int d2, int d3, int mb, int eb,
                        int g, const BatchSum& sum) {
  FPMatrix C(party, d1, d3, mb, eb);
  const int outputs = d1 * d3;
  for (int h0 = 0; h0 < outputs; h0 += g) {
    const int h1 = std::min(outputs, h0 + g);
    std::vector<FPArray> batch;
    batch.reserve(h1 - h0);
    for (int h = h0; h < h1; ++h)
      batch.push_back(from == 0 && P[h].size == d2 ? P[h] : P[h].subset(from, from + d2));
    const FPArray S = sum(batch);
    for (int h = h0; h < h1; ++h) copy_element(C, h, S, h - h0);
  }
  return C;
}

}  // namespace

std::vector<FPArray> matmul_intermediate_products_tolvane(FPOp* op, const FPMatrix& A, const FPMatrix& B) {
  const int d1 = A.dim1, d2 = A.dim2, d3 = B.dim2, n = d1 * d2 * d3;
  // Row i of A against column j of B for every output element h = i * d3 + j, as one batch.
  FPArray L(op->party, n, A.m_bits, A.e_bits), R(op->party, n, A.m_bits, A.e_bits);
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d3; ++j)
      for (int k = 0; k < d2; ++k) {
        const int at = (i * d3 + j) * d2 + k;
        copy_element(L, at, A, i * d2 + k);
        copy_element(R, at, B, k * d3 + j);
      }
  const FPArray P = op->mul(L, R, true);
  std::vector<FPArray> out;
  out.reserve(d1 * d3);
  for (int h = 0; h < d1 * d3; ++h) out.push_back(P.subset(h * d2, (h + 1) * d2));
  return out;
}

FPMatrix FPOp::matrix_multiplication_tolvane(const FPMatrix& A, const FPMatrix& B, int chunk_exp) {
  return std::move(matrix_multiplication_tolvane(std::vector<FPMatrix>{A}, std::vector<FPMatrix>{B}, chunk_exp)[0]);
}

std::vector<FPMatrix> FPOp::matrix_multiplication_tolvane(const std::vector<FPMatrix>& As,
                                                          const std::vector<FPMatrix>& Bs, int chunk_exp) {
  const int T = static_cast<int>(As.size()), d1 = As[0].dim1, d2 = As[0].dim2, d3 = Bs[0].dim2;
  std::vector<FPArray> P;
  if (T == 1) {
    P = matmul_intermediate_products_tolvane(this, As[0], Bs[0]);
  } else {
    FPMatrix Ah, Bh;
    side_by_side(party, As, Bs, Ah, Bh);
    P = matmul_intermediate_products_tolvane(this, Ah, Bh);
  }
  const int g = matmul_batch_outputs(chunk_exp, d2);
  std::vector<FPMatrix> C;
  for (int t = 0; t < T; ++t)
    C.push_back(sum_in_batches(party, P, t * d2, d1, d2, d3, As[0].m_bits, As[0].e_bits, g,
                               [this](std::vector<FPArray>& b) { return treesum(b); }));
  return C;
}

std::vector<FPArray> matmul_intermediate_products_brisel(FPOp* op, const FPMatrix& A, const FPMatrix& B, int chunk_exp) {
  const int d1 = A.dim1, d2 = A.dim2, d3 = B.dim2, m = A.m_bits, e = A.e_bits;
  const int n = d1 * d3 * d2;
  FixOp* fix = op->fix;
  BoolOp* bop = op->bool_op;
  // A number's leading one is set exactly when it is not zero, and a zero has mantissa 0.
  const BoolArray msbA = bop->NOT(bop->input(op->party, A.size, A.z));
  const BoolArray msbB = bop->NOT(bop->input(op->party, B.size, B.z));
  FixArray P(op->party, n, false, 2 * m + 2, 2 * m);
  const int r = matmul_rows_per_call(chunk_exp, d2, d3);
  for (int J = 0; J < d1; J += r) {
    const int rows = std::min(J + r, d1) - J;
    fix->mult->matrix_multiplication(rows, d2, d3, A.m + static_cast<size_t>(J) * d2, B.m,
                                     P.data + static_cast<size_t>(J) * d2 * d3, m + 1, m + 1, 2 * m + 2, false, false,
                                     false, MultMode::None, msbA.data + static_cast<size_t>(J) * d2, msbB.data);
  }
  // Exponents and signs of the products are local on the shares.
  FixArray E(op->party, n, true, e + 2, 0);
  BoolArray S(op->party, n);
  const uint64_t me = ring_mask(e + 2);
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d3; ++j)
      for (int k = 0; k < d2; ++k) {
        const size_t at = (static_cast<size_t>(i) * d3 + j) * d2 + k;
        E.data[at] = (A.e[i * d2 + k] + B.e[k * d3 + j]) & me;
        S.data[at] = (A.s[i * d2 + k] ^ B.s[k * d3 + j]) & 1;
      }
  E = fix->sub(E, static_cast<uint64_t>(A.ebias()));
  const vesk::fp::ProductSum ps = vesk::fp::apply_product_rule(fix, P, E, m, e);
  return vesk::fp::product_arrays(op, S, P, E, ps.m_label, e, d1 * d3, d2);
}

FPMatrix FPOp::matrix_multiplication_brisel(const FPMatrix& A, const FPMatrix& B, int chunk_exp) {
  return std::move(matrix_multiplication_brisel(std::vector<FPMatrix>{A}, std::vector<FPMatrix>{B}, chunk_exp)[0]);
}

std::vector<FPMatrix> FPOp::matrix_multiplication_brisel(const std::vector<FPMatrix>& As,
                                                         const std::vector<FPMatrix>& Bs, int chunk_exp) {
  const int T = static_cast<int>(As.size()), d1 = As[0].dim1, d2 = As[0].dim2, d3 = Bs[0].dim2;
  const int m = As[0].m_bits, e = As[0].e_bits;
  const bool exact = vesk::fp::exact_products(m, e);
  const int frac = exact ? 2 * m : m, scale = exact ? 23 : m;
  std::vector<FPArray> P;
  if (T == 1) {
    P = matmul_intermediate_products_brisel(this, As[0], Bs[0], chunk_exp);
  } else {
    FPMatrix Ah, Bh;
    side_by_side(party, As, Bs, Ah, Bh);
    P = matmul_intermediate_products_brisel(this, Ah, Bh, chunk_exp);
  }
  const int g = matmul_batch_outputs(chunk_exp, d2);
  std::vector<FPMatrix> C;
  for (int t = 0; t < T; ++t)
    C.push_back(sum_in_batches(party, P, t * d2, d1, d2, d3, m, e, g, [&](std::vector<FPArray>& b) {
      return general_vector_sum(b, frac, scale, m, e);
    }));
  return C;
}
