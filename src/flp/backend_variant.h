#pragma once
// What tells the two back ends apart. Both libraries compile the same back-end sources, with
// VESK_FLP_BRISEL set to 1 for back end Brisel and 0 for back end Tolvane; a back-end source calls
// the product, sum and softmax variants through here, never by name.
#include <vector>

#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/fp-math.h"
#include "flp/work_split.h"

#ifndef VESK_FLP_BRISEL
#error "back-end sources are compiled with VESK_FLP_BRISEL set to 0 or 1"
#endif

namespace flp_backend {

constexpr bool kBrisel = VESK_FLP_BRISEL != 0;
constexpr int kDefaultChunkExp = kBrisel ? 26 : 15;

// Ends the run naming fn when the call's format is outside what the back end's products and sums
// take (backend_formats()).
inline void check_products_format(const char* fn, const flp_detail::Format& f) {
  const flp_formats::Domain* d = backend_formats();
  if (d != nullptr && f.known) flp_detail::check_domain(fn, *d, f.m_bits, f.e_bits);
}

inline FPMatrix matrix_product(FPOp* op, const FPMatrix& A, const FPMatrix& B, int chunk_exp) {
  return kBrisel ? op->matrix_multiplication_brisel(A, B, chunk_exp)
                 : op->matrix_multiplication_tolvane(A, B, chunk_exp);
}

inline std::vector<FPMatrix> matrix_products(FPOp* op, const std::vector<FPMatrix>& A,
                                             const std::vector<FPMatrix>& B, int chunk_exp) {
  return kBrisel ? op->matrix_multiplication_brisel(A, B, chunk_exp)
                 : op->matrix_multiplication_tolvane(A, B, chunk_exp);
}

// ---- reductions and softmax (backend_reduce.cpp) ---------------------------------------------------

// One sum per vector: a tree of rounded additions (Tolvane) or one exact sum rounded once (Brisel).
inline FPArray vector_sum(FPOp* op, std::vector<FPArray>& v) {
  return kBrisel ? op->general_vector_sum(v, v[0].m_bits, v[0].m_bits, v[0].m_bits, v[0].e_bits) : op->treesum(v);
}

// sum_k x[j][k] * y[j][k] per vector: rounded products in one batch summed by the tree (Tolvane),
// or the exact dot product (Brisel).
inline FPArray dot_products(FPOp* op, const std::vector<FPArray>& x, const std::vector<FPArray>& y) {
  return kBrisel ? op->dot_product(x, y) : op->treesum(op->mul(x, y));
}

inline std::vector<FPArray> softmax(FPMath* math, const std::vector<FPArray>& rows) {
  return kBrisel ? math->softmax_brisel(rows) : math->softmax_tolvane(rows);
}

}  // namespace flp_backend
