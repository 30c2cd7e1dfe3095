// Matrix products of floating-point tensors: rows of A (or whole pairs of a batch) split over the
// worker threads, each multiplying with its own thread's FPOp in the back end's variant.
#include <climits>
#include <cstdint>
#include <string>

#include "flp/backend_variant.h"
#include "flp/flp_api.h"
#include "flp/work_split.h"

using flp_detail::FPBuffers;
using flp_detail::Format;
using flp_detail::refuse;

namespace {

// Counts of elements that a call keeps in the typed arrays, which count in int. The product itself
// has no such bound: it works through its multiply-adds in pieces.
void check_count(const char* fn, const char* name, int64_t count) {
  // Callers widen one factor to int64_t before multiplying, so the product is still exact when it
  // is compared. For example, 65536 x 32768 is 2147483648, one more than INT_MAX, and is refused
  // instead of wrapping to a negative int.
  if (count > INT_MAX)
    refuse(fn, std::string(name) + " = " + std::to_string(count) + " exceeds " + std::to_string(INT_MAX) +
                   ", the largest count it takes");
}

// T may be larger than the product needs: only its leading rows x cols part is used, and the rest
// is ignored.
void check_rows(const char* fn, const char* name, const Tensor2& T, int rows, int cols) {
  if (T.size() < static_cast<size_t>(rows))
    refuse(fn, std::string(name) + " has " + std::to_string(T.size()) + " rows, fewer than " + std::to_string(rows));
  for (int i = 0; i < rows; ++i)
    if (T[i].size() < static_cast<size_t>(cols))
      refuse(fn, std::string(name) + " row " + std::to_string(i) + " has fewer than " + std::to_string(cols) +
                     " columns");
}

// MatMul passes the same Format for A and then for B, and afterwards reads the widths of the whole
// product from it, so both calls must come before any use of f.
void check_operand(const char* fn, const Tensor2& T, int rows, int cols, Format& f) {
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) flp_detail::check_fp_input(fn, T[i][j], f);
}

// Element 0 of T[i][j] for i < rows, j < cols, row-major.
FPBuffers gather(const Tensor2& T, int rows, int cols) {
  // Pointers are collected rather than arrays, so that the elements can be read in one call
  // without an FPArray copy for each.
  std::vector<const FPArray*> p;
  p.reserve(static_cast<size_t>(rows) * cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) p.push_back(&T[i][j]);
  FPBuffers b;
  b.gather(p.data(), p.size());
  return b;
}

void direct_product(int s1, int s2, int s3, Tensor2& A, Tensor2& B, Tensor2& C, const Format& f) {
  FPBuffers a = gather(A, s1, s2), b = gather(B, s2, s3), c;
  // B is this process's share on thread 0's object; the products read only the share words, so
  // the odd threads, whose roles are swapped, use it as it is.
  const FPMatrix Bm(s2, s3, __fp_op->input(__party, s2 * s3, b.s.data(), b.z.data(), b.m.data(), b.e.data(),
                                           f.m_bits, f.e_bits));
  // The output is sized before the workers start, because each of them writes through raw pointers
  // into it; resizing it later would leave those pointers dangling.
  c.resize(static_cast<size_t>(s1) * s3);
  // A chunk is a run of whole rows, so its offsets are multiples of the row lengths: with s2 = 3
  // and s3 = 5, a chunk starting at row 4 reads a from element 12 and writes c from element 20.
  // The chunks write disjoint ranges and need no lock.
  flp_detail::for_each_chunk(s1, [&](int t, int r0, int rows) {
    auto [as, az, am, ae] = a.at(r0 * s2);
    auto [cs, cz, cm, ce] = c.at(r0 * s3);
    MatMul_thread(t, rows, s2, s3, f.m_bits, f.e_bits, Bm, as, az, am, ae, cs, cz, cm, ce);
  });
  // The pointers follow the same row-major order as c, so word i·s3 + j lands in C[i][j].
  std::vector<FPArray*> p;
  p.reserve(c.s.size());
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s3; ++j) p.push_back(&C[i][j]);
  c.scatter(p.data(), p.size(), f);
}

}  // namespace

void MatMul(int s1, int s2, int s3, Tensor2& A, Tensor2& B, Tensor2& C) {
  const vesk::RefusingMemory memory("MatMul");
  const char* fn = "MatMul";
  if (s1 < 1 || s2 < 1 || s3 < 1)
    refuse(fn, "dimensions " + std::to_string(s1) + " x " + std::to_string(s2) + " x " + std::to_string(s3) +
                   " must all be at least 1");
  check_count(fn, "s1*s2", int64_t{s1} * s2);
  check_count(fn, "s2*s3", int64_t{s2} * s3);
  check_count(fn, "s1*s3", int64_t{s1} * s3);
  check_rows(fn, "A", A, s1, s2);
  check_rows(fn, "B", B, s2, s3);
  check_rows(fn, "C", C, s1, s3);
  Format f;
  check_operand(fn, A, s1, s2, f);
  check_operand(fn, B, s2, s3, f);
  flp_backend::check_products_format(fn, f);

  // The transposed route is taken only when s1 <= __nt < s3. With 4 threads, 2 x s2 x 100 is
  // transposed and split over 100 rows, while 2 x s2 x 3 and 8 x s2 x 100 go direct.
  if (__nt < s1 || __nt >= s3) {
    // Only this route writes into the elements C already holds, so only here must they be
    // non-empty; the transposed route replaces them by assignment.
    for (int i = 0; i < s1; ++i)
      for (int j = 0; j < s3; ++j)
        if (C[i][j].size < 1) refuse(fn, "an output element is empty");
    direct_product(s1, s2, s3, A, B, C, f);
    return;
  }
  // Too few rows of A to keep the threads busy but enough columns of B: C^T = B^T A^T, whose
  // s3 > __nt rows take the direct path.
  Tensor2 X(s3, std::vector<FPArray>(s2)), Y(s2, std::vector<FPArray>(s1));
  for (int k = 0; k < s2; ++k) {
    for (int j = 0; j < s3; ++j) X[j][k] = B[k][j];
    for (int i = 0; i < s1; ++i) Y[k][i] = A[i][k];
  }
  // Z[j][i] is the sum over k of B[k][j]·A[i][k], which is C[i][j], so the loop below only swaps
  // the indices back.
  Tensor2 Z = make_vector_float<int>(ALICE, s3, s1);
  direct_product(s3, s2, s1, X, Y, Z, f);
  for (int i = 0; i < s1; ++i)
    for (int j = 0; j < s3; ++j) C[i][j] = Z[j][i];
}

void MatMul_thread(int t, int rows, int s2, int s3, int m_bits, int e_bits, FPMatrix B, uint8_t* As, uint8_t* Az,
                   uint64_t* Am, uint64_t* Ae, uint8_t* Cs, uint8_t* Cz, uint64_t* Cm, uint64_t* Ce) {
  FPOp* op = fpopArr[t];
  // The thread's own op->party is used here, not __party, since the roles of odd threads are
  // swapped. The int product rows·s2 cannot overflow, as rows is at most the first dimension that
  // MatMul checked.
  const FPMatrix A(rows, s2, op->input(op->party, rows * s2, As, Az, Am, Ae, m_bits, e_bits));
  const FPMatrix R = flp_backend::matrix_product(op, A, B, __chunk_exp);
  flp_detail::store(R, Cs, Cz, Cm, Ce, rows * s3);
}

std::vector<FPMatrix> batched_matrix_multiplication(std::vector<FPMatrix>& A, std::vector<FPMatrix>& B) {
  const vesk::RefusingMemory memory("batched_matrix_multiplication");
  const char* fn = "batched_matrix_multiplication";
  if (A.empty()) return {};  // no worker, no traffic, at both parties alike
  check_count(fn, "A.size()", static_cast<int64_t>(A.size()));
  const int n = static_cast<int>(A.size());
  // This must precede the read of B[0] below. Right operands beyond A.size() are ignored.
  if (B.size() < A.size())
    refuse(fn, std::to_string(B.size()) + " right operands for " + std::to_string(n) + " left ones");
  // The first pair sets the shape for the whole batch; the loop below holds every other pair to
  // it, because all outputs share one size.
  const int d1 = A[0].dim1, d2 = A[0].dim2, d3 = B[0].dim2;
  if (d1 < 1 || d2 < 1 || d3 < 1) refuse(fn, "every dimension must be at least 1");
  check_count(fn, "d1*d3", int64_t{d1} * d3);
  Format f;
  for (int j = 0; j < n; ++j) {
    if (A[j].dim1 != d1 || A[j].dim2 != d2 || B[j].dim1 != d2 || B[j].dim2 != d3)
      refuse(fn, "pair " + std::to_string(j) + " is " + std::to_string(A[j].dim1) + " x " +
                     std::to_string(A[j].dim2) + " times " + std::to_string(B[j].dim1) + " x " +
                     std::to_string(B[j].dim2) + ", not " + std::to_string(d1) + " x " + std::to_string(d2) +
                     " times " + std::to_string(d2) + " x " + std::to_string(d3));
    for (const FPMatrix* x : {&A[j], &B[j]}) {
      // An FPMatrix carries its size apart from its dimensions, so the two are compared, in 64
      // bits, before anything relies on them.
      if (x->size != int64_t{x->dim1} * x->dim2) refuse(fn, "a matrix's size does not match its dimensions");
      flp_detail::check_fp_input(fn, *x, f);
    }
  }
  flp_backend::check_products_format(fn, f);

  const int size = d1 * d3;
  std::vector<FPBuffers> out(n);
  std::vector<uint8_t*> S(n), Z(n);
  std::vector<uint64_t*> M(n), E(n);
  // Each pair gets its own output buffers, and the four pointer tables give the workers their
  // addresses. The vector out must not change size until the workers are done.
  for (int j = 0; j < n; ++j) {
    out[j].resize(size);
    std::tie(S[j], Z[j], M[j], E[j]) = out[j].at(0);
  }
  // The unit of work is a whole pair, which is never divided between threads. A chunk with j0 = 2
  // and count = 2 gets pairs 2 and 3, with the pointer tables advanced by 2 to match.
  flp_detail::for_each_chunk(n, [&](int t, int j0, int count) {
    batched_matrix_multiplication_thread(t, count, size, f.m_bits, f.e_bits,
                                         std::vector<FPMatrix>(A.begin() + j0, A.begin() + j0 + count),
                                         std::vector<FPMatrix>(B.begin() + j0, B.begin() + j0 + count),
                                         S.data() + j0, Z.data() + j0, M.data() + j0, E.data() + j0);
  });
  std::vector<FPMatrix> R;
  R.reserve(n);
  for (int j = 0; j < n; ++j) {
    R.emplace_back(d1, d3, __fp_op->input(__party, size, S[j], Z[j], M[j], E[j], f.m_bits, f.e_bits));
    // Pair j's buffers are released as soon as its result matrix is built, so that the batch's
    // share words are not all held twice.
    out[j] = FPBuffers();
  }
  return R;
}

// The two unnamed ints are the mantissa and exponent widths, not needed here because the matrices
// carry their format. The whole chunk goes to matrix_products in one call, and the pointer tables
// already start at this chunk, so k counts from 0 in both.
void batched_matrix_multiplication_thread(int t, int count, int size, int, int, std::vector<FPMatrix> A,
                                          std::vector<FPMatrix> B, uint8_t** S, uint8_t** Z, uint64_t** M,
                                          uint64_t** E) {
  const std::vector<FPMatrix> V = flp_backend::matrix_products(fpopArr[t], A, B, __chunk_exp);
  for (int k = 0; k < count; ++k) flp_detail::store(V[k], S[k], Z[k], M[k], E[k], size);
}
