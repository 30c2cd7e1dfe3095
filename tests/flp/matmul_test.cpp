// Matrix products of the back end: split over the threads, the transposed path and batches, each
// the same word for word as one product of the whole operands on thread 0.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "flp/backend_variant.h"
#include "flp_session.h"

using vesk_test::FlpChecker;
using vesk_test::flatten;
using vesk_test::shared_matrix;

namespace {

std::vector<float> random_values(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> v;
  for (int k = 0; k < n; ++k) {
    const double mant = 1.0 + std::ldexp(static_cast<double>(rng() >> 41), -23);
    v.push_back(static_cast<float>((rng() & 1 ? -1 : 1) * std::ldexp(mant, static_cast<int>(rng() % 9) - 4)));
  }
  if (n > 1) v[1] = 0.0f;  // a zero among the operands
  return v;
}

Tensor2 shared_tensor(int rows, int cols, uint64_t seed) {
  return shared_matrix(random_values(rows * cols, seed), rows, cols, seed + 7);
}

// Output elements of `size` elements: the direct path keeps the size, the transposed one does not.
Tensor2 outputs(int rows, int cols, int size) {
  Tensor2 t(rows);
  for (auto& row : t)
    for (int j = 0; j < cols; ++j) row.push_back(__fp_op->input<float>(ALICE, size, 0.0f, __m_bits, __e_bits));
  return t;
}

FPMatrix whole(const Tensor2& t) {
  std::vector<FPArray> first;
  for (const auto& x : flatten(t)) first.push_back(x.subset(0, 1));
  return FPMatrix(static_cast<int>(t.size()), static_cast<int>(t[0].size()), concat(first));
}

struct Shape {
  int s1, s2, s3;
};

// C = A B through MatMul against the back end's product of the whole operands on thread 0.
void check_product(FlpChecker& check, const Shape& d, uint64_t seed) {
  Tensor2 A = shared_tensor(d.s1, d.s2, seed), B = shared_tensor(d.s2, d.s3, seed + 1);
  Tensor2 C = outputs(d.s1, d.s3, 1);
  MatMul(d.s1, d.s2, d.s3, A, B, C);
  const FPMatrix ref = flp_backend::matrix_product(__fp_op, whole(A), whole(B), __chunk_exp);
  check.same_words(
             std::to_string(d.s1) + "x" + std::to_string(d.s2) + "x" + std::to_string(d.s3) + " nt " +
                 std::to_string(__nt),
             flatten(C), ref);
}

}  // namespace

// Direct path when A has more rows than threads or B no more columns than threads; the
// transposed one otherwise. Only threads with rows to compute send anything.
TEST(FlpMatMul, ThePathAndTheStartedWorkersFollowTheShape) {
  struct Case {
    Shape d;
    bool transposed;
    int workers;  // threads that take part
  } cases[] = {
      {{4, 2, 8}, false, 4},     // one row each for workers 0 to 3
      {{1, 2, 100}, true, 16},   // 100 rows of Bt: 7 for workers 0 to 3, 6 for the others
      {{16, 2, 17}, true, 16},   // 16 <= 16 < 17
      {{16, 2, 16}, false, 16},  // 16 columns do not exceed the threads
      {{17, 2, 3}, false, 16},   // worker 0 takes two rows
  };
  vesk_test::expect_pass({"nt=16"}, [&](FlpChecker& check) {
    uint64_t seed = 10;
    for (const auto& c : cases) {
      const std::string at = std::to_string(c.d.s1) + "x" + std::to_string(c.d.s3);
      Tensor2 A = shared_tensor(c.d.s1, c.d.s2, seed), B = shared_tensor(c.d.s2, c.d.s3, seed + 1);
      Tensor2 C = outputs(c.d.s1, c.d.s3, 2);
      const vesk_test::Traffic traffic;
      MatMul(c.d.s1, c.d.s2, c.d.s3, A, B, C);
      for (int t = 0; t < 16; ++t)
        check.local(at + " thread " + std::to_string(t) + " traffic", traffic.sent(t) == (t < c.workers));
      bool sizes = true;
      for (const auto& row : C)
        for (const auto& x : row) sizes = sizes && x.size == (c.transposed ? 1 : 2) && x.party == __party;
      check.local(at + " path", sizes);
      check.same_words(at, flatten(C), flp_backend::matrix_product(__fp_op, whole(A), whole(B), __chunk_exp));
      seed += 2;
    }
  });
}

// Shapes: several rows per thread; few rows and many columns (transposed from two threads on);
// one inner element; one row (transposed at one thread).
const Shape kShapes[] = {{5, 3, 4}, {2, 3, 7}, {3, 1, 1}, {1, 4, 2}};

class FlpMatMulThreads : public testing::TestWithParam<std::tuple<int, int>> {};

// Rows are independent, so neither the split (odd threads using thread 0's B) nor the transposed
// path changes a bit; a small chunk makes several batches (and Brisel row blocks) per product.
TEST_P(FlpMatMulThreads, EverySplitGivesTheWholeProductsWords) {
  const int nt = std::get<0>(GetParam()), shape = std::get<1>(GetParam());
  vesk_test::expect_pass({"nt=" + std::to_string(nt), "chunk=5"},
                         [&](FlpChecker& check) { check_product(check, kShapes[shape], 100 + 2 * shape); });
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndShapes, FlpMatMulThreads, testing::Combine(testing::Range(1, 5), testing::Range(0, 4)),
                         [](const auto& info) {
                           const Shape& d = kShapes[std::get<1>(info.param)];
                           return "nt" + std::to_string(std::get<0>(info.param)) + "_" + std::to_string(d.s1) + "x" +
                                  std::to_string(d.s2) + "x" + std::to_string(d.s3);
                         });

TEST(FlpMatMul, ABatchIsSplitByPairsAndKeepsTheirOrder) {
  vesk_test::expect_pass({"nt=2"}, [](FlpChecker& check) {
    std::vector<FPMatrix> A, B;
    for (int j = 0; j < 5; ++j) {
      A.push_back(whole(shared_tensor(2, 3, 200 + 2 * j)));
      B.push_back(whole(shared_tensor(3, 4, 201 + 2 * j)));
    }
    std::vector<FPMatrix> A2(A.begin(), A.begin() + 2), B2(B.begin(), B.begin() + 2);
    batched_matrix_multiplication(A2, B2);  // one pair per thread: the base OTs of both
    const uint64_t before0 = iopackArr[0]->get_comm(), before1 = iopackArr[1]->get_comm();
    const std::vector<FPMatrix> R = batched_matrix_multiplication(A, B);
    // Pairs of one shape cost the same: thread 0's three carry half as much again as thread 1's
    // two, counting both parties' sends (the roles, and with them who sends most, swap on thread 1).
    uint64_t mine[2] = {iopackArr[0]->get_comm() - before0, iopackArr[1]->get_comm() - before1}, theirs[2];
    vesk::NetIO* io = iopackArr[0]->io;
    if (__party == ALICE) {
      io->send_data(mine, sizeof mine);
      io->recv_data(theirs, sizeof theirs);
    } else {
      io->recv_data(theirs, sizeof theirs);
      io->send_data(mine, sizeof mine);
    }
    const double ratio = double(mine[0] + theirs[0]) / double(mine[1] + theirs[1]);
    check.local("a 3 + 2 split (bytes ratio " + std::to_string(ratio) + ")", ratio > 1.35 && ratio < 1.65);
    check.local("five results", R.size() == 5);
    for (int j = 0; j < 5 && j < static_cast<int>(R.size()); ++j) {
      check.local("result dimensions", R[j].dim1 == 2 && R[j].dim2 == 4 && R[j].party == __party);
      check.same_words("pair " + std::to_string(j), R[j],
                 flp_backend::matrix_product(__fp_op, A[j], B[j], __chunk_exp));
    }
    std::vector<FPMatrix> none;
    check.local("an empty batch", batched_matrix_multiplication(none, none).empty());
  });
}

TEST(FlpMatMul, BadShapesEndTheRunNamingTheFunction) {
  struct Case {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"MatMul: dimensions 0 x 2 x 2 must all be at least 1",
       [] {
         Tensor2 A, B = outputs(2, 2, 1), C;
         MatMul(0, 2, 2, A, B, C);
       }},
      {"MatMul: A has 1 rows, fewer than 2",
       [] {
         Tensor2 A = outputs(1, 2, 1), B = outputs(2, 2, 1), C = outputs(2, 2, 1);
         MatMul(2, 2, 2, A, B, C);
       }},
      {"MatMul: C row 1 has fewer than 3 columns",
       [] {
         Tensor2 A = outputs(2, 2, 1), B = outputs(2, 3, 1), C = outputs(2, 3, 1);
         C[1].pop_back();
         MatMul(2, 2, 3, A, B, C);
       }},
      {"MatMul: an input element is PUBLIC",
       [] {
         Tensor2 A = outputs(2, 2, 1), B = outputs(2, 2, 1), C = outputs(2, 2, 1);
         B[1][0] = __public_float_to_fp(1.0f, PUBLIC);
         MatMul(2, 2, 2, A, B, C);
       }},
      {"MatMul: inputs of mixed formats (23, 8) and (7, 8)",
       [] {
         Tensor2 A = outputs(2, 2, 1), B = outputs(2, 2, 1), C = outputs(2, 2, 1);
         B[0][1] = __fp_op->input<float>(ALICE, 1, 1.0f, 7, 8);
         MatMul(2, 2, 2, A, B, C);
       }},
      {"batched_matrix_multiplication: pair 1 is 2 x 3 times 2 x 2, not 2 x 3 times 3 x 2",
       [] {
         std::vector<FPMatrix> A = {whole(outputs(2, 3, 1)), whole(outputs(2, 3, 1))};
         std::vector<FPMatrix> B = {whole(outputs(3, 2, 1)), whole(outputs(2, 2, 1))};
         batched_matrix_multiplication(A, B);
       }},
      // Counts of 65537^2 = 4295098369 elements, refused before the tensors are read: none is given.
      {"MatMul: s1*s2 = 4295098369 exceeds 2147483647, the largest count it takes",
       [] {
         Tensor2 A, B, C;
         MatMul(65537, 65537, 1, A, B, C);
       }},
      {"MatMul: s2*s3 = 4295098369 exceeds 2147483647, the largest count it takes",
       [] {
         Tensor2 A, B, C;
         MatMul(1, 65537, 65537, A, B, C);
       }},
      {"MatMul: s1*s3 = 4295098369 exceeds 2147483647, the largest count it takes",
       [] {
         Tensor2 A, B, C;
         MatMul(65537, 1, 65537, A, B, C);
       }},
      // Operands of 65537 elements each (contents never read) whose product has 65537^2.
      {"batched_matrix_multiplication: d1*d3 = 4295098369 exceeds 2147483647, the largest count it takes",
       [] {
         std::vector<FPMatrix> A = {FPMatrix(__party, 65537, 1, __m_bits, __e_bits)};
         std::vector<FPMatrix> B = {FPMatrix(__party, 1, 65537, __m_bits, __e_bits)};
         batched_matrix_multiplication(A, B);
       }},
      // 65537 x 65537 claimed by an array of 131073 elements, 65537^2 modulo 2^32.
      {"batched_matrix_multiplication: a matrix's size does not match its dimensions",
       [] {
         std::vector<FPMatrix> A(1), B = {FPMatrix(__party, 65537, 1, __m_bits, __e_bits)};
         static_cast<FPArray&>(A[0]) = FPArray(__party, 131073, __m_bits, __e_bits);
         A[0].dim1 = A[0].dim2 = 65537;
         batched_matrix_multiplication(A, B);
       }},
      {"batched_matrix_multiplication: 1 right operands for 2 left ones",
       [] {
         std::vector<FPMatrix> A = {whole(outputs(2, 3, 1)), whole(outputs(2, 3, 1))};
         std::vector<FPMatrix> B = {whole(outputs(3, 2, 1))};
         batched_matrix_multiplication(A, B);
       }},
  };
  for (const auto& c : cases) vesk_test::expect_refusal({"nt=2"}, c.message, c.call);
}
