#pragma once
// Products of secret-shared fixed-point matrices of mixed bit widths, by oblivious transfer only.
// The cross terms A_A * B_B and A_B * B_A travel as batched correlated OTs on the bits of one
// operand (straight IKNP: ALICE sends; reversed IKNP: BOB sends), the wrap corrections as batched
// chosen-message OTs, and each party multiplies its own two shares locally.
#include <cstdint>

#include "OT/ot-pack.h"
#include "ot-products/big-buffer.h"
#include "ot-products/cost-model.h"
#include "utils/io_pack.h"

class AuxProtocols;
class Truncation;
class XTProtocol;

// Who, if anyone, holds an operand in the clear; the other party's share of it is zero.
enum class MultMode : int {
  None = 0,
  AliceKnowsA = 1,
  AliceKnowsB = 2,
  BobKnowsA = 3,
  BobKnowsB = 4,
};

namespace ot_products {
inline bool alice_knows(MultMode m) { return m == MultMode::AliceKnowsA || m == MultMode::AliceKnowsB; }
inline bool bob_knows(MultMode m) { return m == MultMode::BobKnowsA || m == MultMode::BobKnowsB; }
inline bool a_known(MultMode m) { return m == MultMode::AliceKnowsA || m == MultMode::BobKnowsA; }
inline bool b_known(MultMode m) { return m == MultMode::AliceKnowsB || m == MultMode::BobKnowsB; }
}  // namespace ot_products

// A negative dimension or count throws std::bad_array_new_length before anything is sent.
class LinearOT {
 public:
  int party;
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  AuxProtocols* aux;
  Truncation* trunc;
  XTProtocol* xt;
  // Largest batch of OT message words; both parties must use the same value.
  int64_t max_batch_words = ot_products::kMaxBatchWords;
  ot_products::BatchScratch scratch;  // batch buffers, no state between calls

  LinearOT(int party, vesk::IOPack* iopack, vesk::OTPack* otpack);
  ~LinearOT();
  LinearOT(const LinearOT&) = delete;
  LinearOT& operator=(const LinearOT&) = delete;

  // Shares of C = A x B modulo 2^(bwC + e), e = ceil(log2 dim2) with `accumulate`, else 0.
  // A is dim1 x dim2 (bwA bits), B dim2 x dim3 (bwB bits), both row-major. With `accumulate` C is
  // dim1 x dim3; without it C holds every product A[i][k] * B[k][j] at (i*dim3 + j)*dim2 + k.
  // Widths: bwC <= bwA + bwB, bwC + e <= 64, and bwC + e at least the width of the cross terms'
  // bitwise operand (bwC >= max(bwA, bwB) ensures it). msbA / msbB are optional bit shares of the
  // operands' top bits (both parties pass them or neither does).
  void matrix_multiplication(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                             int32_t bwA, int32_t bwB, int32_t bwC, bool signed_arithmetic,
                             bool signed_B, bool accumulate, MultMode mode,
                             uint8_t* msbA, uint8_t* msbB);

  // z[i] = x[i] * y[i] modulo 2^bwZ.
  void hadamard_product(int32_t n, uint64_t* x, uint64_t* y, uint64_t* z, int32_t bwX, int32_t bwY, int32_t bwZ,
                        bool signed_arithmetic, bool signed_B, MultMode mode,
                        uint8_t* msbX, uint8_t* msbY);

  // Shares modulo 2^bwC of the products of one party's shares with the other's, as far as `mode`
  // needs them. Inputs are reduced to bwA and bwB bits; bwC is at least the bitwise operand's width.
  void matmul_cross_terms(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                          int32_t bwA, int32_t bwB, int32_t bwC, bool accumulate,
                          MultMode mode);
  void hadamard_cross_terms(int32_t n, uint64_t* x, uint64_t* y, uint64_t* z, int32_t bwX, int32_t bwY, int32_t bwZ,
                            MultMode mode);

  // Shares modulo 2^bwC of A x B where one operand holds bit shares (words 0 and 1): B when
  // bwB = 1, otherwise A.
  void matmul_multiplexer(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                          int32_t bwA, int32_t bwB, int32_t bwC, bool accumulate,
                          MultMode mode);

  // Plain products modulo 2^64, in the layout of matrix_multiplication.
  void matmul_cleartext(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C,
                        bool accumulate);
  void hadamard_cleartext(int32_t n, uint64_t* x, uint64_t* y, uint64_t* z);
};

// C = A x B modulo 2^64 (dim1 x dim3, row-major).
void matmul_cleartext_eigen(int32_t dim1, int32_t dim2, int32_t dim3, uint64_t* A, uint64_t* B, uint64_t* C);

// In-place transpose of a rows x cols matrix whose entries are blocks of `block` words.
void matrix_transpose(uint64_t* M, int32_t rows, int32_t cols, int32_t block);

// Estimated bits sent when the dim1 x dim2 operand of width bw is the bitwise operand of the cross
// terms; bw_other does not enter. Both parties evaluate it and so take the same decision.
double cross_term_cost(int32_t dim1, int32_t dim2, int32_t dim3, int32_t bw, int32_t bw_other, int32_t bwC);

// Estimated cost of extending a dim1 x dim2 operand from bw to bw_out bits; msb says whether MSB
// hints are given (only null or not matters).
uint64_t extension_cost(int32_t dim1, int32_t dim2, int32_t bw, int32_t bw_out, uint8_t* msb);

// Opens shares to BOB: y = x_A + x_B mod 2^bw there, zeros at ALICE.
void reconstruct(LinearOT* mult, int32_t n, uint64_t* x, uint64_t* y, int32_t bw);
