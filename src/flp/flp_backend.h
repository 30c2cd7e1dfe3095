#pragma once
// The functions every back end defines with the same signatures. Back end Tolvane
// (flp_backend_tolvane) multiplies by rounded products summed in a tree, back end Brisel
// (flp_backend_brisel) by OT-based mantissa products summed exactly; both are built from the
// same sources (flp/backend_variant.h chooses). Both parties must link the same back end.
#include <cstdint>
#include <vector>

#include "FloatingPoint/floating-point.h"
#include "flp/formats.h"

// ---- formats (backend.cpp) -------------------------------------------------------------------------
// The domain within the general range (flp/formats.h) that the back end's products and sums take:
// nullptr when they take the whole range (Tolvane), kExactSums for Brisel. The command line and
// the back end's functions refuse the formats outside it.
const flp_formats::Domain* backend_formats();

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
// A unit is one output (a sum, a dot product) or one softmax row; the units are split over the
// threads, each worker making one batched call for all of its units. Inputs are secret-shared, of
// one format (that of the first term); outputs hold at least one element each, element 0 being
// written and the format fields set to the result's (party and size kept). A tensor smaller than
// the stated shape, a negative dimension or a PUBLIC or mixed-format input ends the run on both
// parties before a worker starts. No units: no effect. No terms in a unit: the sum (or dot
// product) is ALICE's secret 0.0, as for the empty sum of the cleartext twin. Sums are a tree of
// rounded additions in Tolvane (an odd level carries its first term), one exact sum rounded once
// in Brisel.

// out[i] = M[i][0] + ... + M[i][s2 - 1], i < s1.
void vectorSum2(int s1, int s2, std::vector<std::vector<FPArray>>& M, std::vector<FPArray>& out);
// out[j] = D[0][j] + ... + D[s1 - 1][j], j < s2: the bias gradient of a dense layer.
void getBiasDer(int s1, int s2, std::vector<std::vector<FPArray>>& D, std::vector<FPArray>& out);
// out[c] = the sum of D[n][h][w][c] over n < N, h < H, w < W, added in the order h, w, n (h
// outermost): the bias gradient of a convolution.
void ConvBiasDer(int N, int H, int W, int C, std::vector<std::vector<std::vector<std::vector<FPArray>>>>& D,
                 std::vector<FPArray>& out);
// out[i] = X[i][0] Y[i][0] + ... + X[i][s2 - 1] Y[i][s2 - 1]: rounded products summed by the tree
// in Tolvane, the exact dot product in Brisel.
void dotProduct2(int s1, int s2, std::vector<std::vector<FPArray>>& X, std::vector<std::vector<FPArray>>& Y,
                 std::vector<FPArray>& out);
// Row i of out = the softmax of row i of in (FPMath::softmax_tolvane or softmax_brisel); rows of
// s2 >= 1 values, 8 exponent bits and 2 to 25 mantissa bits (refused otherwise).
void Softmax2(int s1, int s2, std::vector<std::vector<FPArray>>& in, std::vector<std::vector<FPArray>>& out);
// Row i of out = FPMath::softmax_fix of row i of in, fixed point with 1.0 = 2^12. Back end Tolvane
// only. Its domain is softmax_fix's, refused before any worker starts otherwise: scale 12 (its
// constants are scale-12 integers), widths 19..51, rows of at most 127 values (the row sums are
// formed and divided at 19 bits). The outputs take the inputs' width and scale, signed.
void Softmax3(int s1, int s2, std::vector<std::vector<FixArray>>& in, std::vector<std::vector<FixArray>>& out);
// loss[0] = -(x[0] + ... + x[sz - 1]) / sz in Tolvane, +(...) / sz in Brisel: the sum (tree or
// exact) times the factor -1.0f / sz or (float)(1.0 / sz), on the calling thread with thread 0's
// objects. sz <= 0: no effect.
void getLoss(int sz, std::vector<FPArray>& x, std::vector<FPArray>& loss);
// Does nothing.
void Exp_test();

// Workers: count units of len terms from the per-unit pointer arrays (sign, zero flag, mantissa,
// exponent) into one output entry per unit, or for the softmaxes into count output rows.
void vectorSum_thread(int t, int count, int len, int m_bits, int e_bits, uint8_t** S, uint8_t** Z, uint64_t** M,
                      uint64_t** E, uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe);
void dotProduct_thread(int t, int count, int len, int m_bits, int e_bits, uint8_t** XS, uint8_t** XZ, uint64_t** XM,
                       uint64_t** XE, uint8_t** YS, uint8_t** YZ, uint64_t** YM, uint64_t** YE, uint8_t* os,
                       uint8_t* oz, uint64_t* om, uint64_t* oe);
void Softmax2_thread(int t, int count, int len, int m_bits, int e_bits, uint8_t** S, uint8_t** Z, uint64_t** M,
                     uint64_t** E, uint8_t** OS, uint8_t** OZ, uint64_t** OM, uint64_t** OE);
void Softmax3_thread(int t, int count, int len, int ell, int s, uint64_t** in, uint64_t** out);
