#pragma once
// The functions every back end defines with the same signatures. Back end Tolvane
// (flp_backend_tolvane) multiplies by rounded products summed in a tree, back end Brisel
// (flp_backend_brisel) by OT-based mantissa products summed exactly; both are built from the
// same sources (flp/backend_variant.h chooses). Both parties must link the same back end.
#include <cstdint>
#include <vector>

#include "FloatingPoint/floating-point.h"

// ---- matrix products (backend_matmul.cpp) ----------------------------------------------------------
// Operands are secret-shared, of one format (that of A's first element), every dimension >= 1;
// other shapes end the run on both parties before a worker starts. Products of one call are the
// same, bit for bit, whatever the thread count, the path and __chunk_exp.

// C = A (s1 x s2) * B (s2 x s3). C holds s1 rows of s3 arrays of at least one element. Rows of A
// are split over the threads; when A has too few rows (s1 <= __nt < s3), Bt * At is computed
// instead and each C[i][j] becomes a one-element array.
void MatMul(int s1, int s2, int s3, std::vector<std::vector<FPArray>>& A, std::vector<std::vector<FPArray>>& B,
            std::vector<std::vector<FPArray>>& C);
// R[j] = A[j] * B[j], the pairs split over the threads; every A[j] is A[0].dim1 x A[0].dim2 and
// every B[j] A[0].dim2 x B[0].dim2. An empty batch gives an empty result.
std::vector<FPMatrix> batched_matrix_multiplication(std::vector<FPMatrix>& A, std::vector<FPMatrix>& B);

// Workers: thread t's rows of A (component buffers of rows * s2 entries) times its copy of B into
// C's buffers; count pairs into the output buffers S[k], Z[k], M[k], E[k] of `size` entries.
void MatMul_thread(int t, int rows, int s2, int s3, int m_bits, int e_bits, FPMatrix B, uint8_t* As, uint8_t* Az,
                   uint64_t* Am, uint64_t* Ae, uint8_t* Cs, uint8_t* Cz, uint64_t* Cm, uint64_t* Ce);
void batched_matrix_multiplication_thread(int t, int count, int size, int m_bits, int e_bits, std::vector<FPMatrix> A,
                                          std::vector<FPMatrix> B, uint8_t** S, uint8_t** Z, uint64_t** M,
                                          uint64_t** E);

// Further back-end groups live in back-end sources of their own (VESK_FLP_BACKEND_SOURCES in
// src/flp/CMakeLists.txt), which call the variant they differ in through flp/backend_variant.h.
// A function only one back end has is declared here all the same and defined under
// #if !VESK_FLP_BRISEL (or #if VESK_FLP_BRISEL): a program calling it links only with that one.

// ---- reductions, softmax and loss (backend_reduce.cpp) --------------------------------------------
