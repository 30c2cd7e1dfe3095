#pragma once
// What tells the two back ends apart. Both libraries compile the same back-end sources, with
// VESK_FLP_BRISEL set to 1 for back end Brisel and 0 for back end Tolvane; a back-end source calls
// the product, sum and softmax variants through here, never by name.
#include <vector>

#include "FloatingPoint/floating-point.h"

#ifndef VESK_FLP_BRISEL
#error "back-end sources are compiled with VESK_FLP_BRISEL set to 0 or 1"
#endif

namespace flp_backend {

constexpr bool kBrisel = VESK_FLP_BRISEL != 0;
constexpr int kDefaultChunkExp = kBrisel ? 26 : 15;

inline FPMatrix matrix_product(FPOp* op, const FPMatrix& A, const FPMatrix& B, int chunk_exp) {
  return kBrisel ? op->matrix_multiplication_brisel(A, B, chunk_exp)
                 : op->matrix_multiplication_tolvane(A, B, chunk_exp);
}

inline std::vector<FPMatrix> matrix_products(FPOp* op, const std::vector<FPMatrix>& A,
                                             const std::vector<FPMatrix>& B, int chunk_exp) {
  return kBrisel ? op->matrix_multiplication_brisel(A, B, chunk_exp)
                 : op->matrix_multiplication_tolvane(A, B, chunk_exp);
}

}  // namespace flp_backend
