#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fp_sum_model.h"
#include "fp_values.h"

using vesk_test::Entry;
using vesk_test::float_bits;
using vesk_test::FpOpSession;
using vesk_test::make_float;
using vesk_test::mask_of;
using vesk_test::model_dot;
using vesk_test::with_fp_op;

namespace {

struct Dims { int d1, d2, d3; };

std::vector<float> positives(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> v(n);
  for (auto& f : v) f = make_float(0, 115 + static_cast<int>(rng() % 25), rng());
  return v;
}

std::vector<FPWord> words(int n, int mb, int eb, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const int bias = (1 << (eb - 1)) - 1;
  std::vector<FPWord> w(n);
  for (auto& v : w)
    v = {(1ULL << mb) | (rng() & mask_of(mb)), static_cast<uint64_t>(bias - 5 + static_cast<int>(rng() % 11)),
         static_cast<uint8_t>(rng() & 1), 0};
  return w;
}

FPMatrix matrix_in(FpOpSession& f, const std::vector<FPWord>& w, int rows, int cols, int mb, int eb) {
  return FPMatrix(rows, cols, f.words_in(Entry::Shared, w, mb, eb));
}

// Row i of A and column j of B.
template <typename T>
std::pair<std::vector<T>, std::vector<T>> row_col(const std::vector<T>& A, const std::vector<T>& B, Dims d, int i, int j) {
  std::vector<T> r, c;
  for (int k = 0; k < d.d2; ++k) r.push_back(A[i * d.d2 + k]), c.push_back(B[k * d.d3 + j]);
  return {r, c};
}

float ieee_tree_dot(const std::vector<float>& r, const std::vector<float>& c) {
  std::vector<float> v;
  for (size_t k = 0; k < r.size(); ++k) v.push_back(r[k] * c[k]);
  while (v.size() > 1) {
    const size_t d = v.size() / 2, o = v.size() % 2;
    std::vector<float> next(v.begin(), v.begin() + o);
    for (size_t k = 0; k < d; ++k) next.push_back(v[o + 2 * k] + v[o + 2 * k + 1]);
    v = next;
  }
  return v[0];
}

const Dims kDims[] = {{1, 1, 1}, {2, 3, 4}, {3, 5, 2}};

}  // namespace

TEST(FPOpMatmul, PlanNumbers) {
  EXPECT_EQ(matmul_batch_outputs(15, 100), 328);
  EXPECT_EQ(matmul_batch_outputs(15, 32768), 1);
  EXPECT_EQ(matmul_batch_outputs(15, 40000), 1);
  EXPECT_EQ(matmul_rows_per_call(26, 1024, 1024), 64);
  EXPECT_EQ(matmul_rows_per_call(3, 5, 2), 1);
  EXPECT_EQ(matmul_batch_outputs(30, 1), 1 << 30);
}

TEST(FPOpMatmul, TolvaneMatchesIeeeWithTheSameProductsAndBracketing) {
  for (const Dims d : kDims)
    for (int chunk_exp : {15, 3}) {
      const std::vector<float> a = positives(d.d1 * d.d2, d.d1 + 10 * d.d2), b = positives(d.d2 * d.d3, 7 * d.d3);
      with_fp_op([&](FpOpSession& f) {
        const FPMatrix A(d.d1, d.d2, f.native_in(Entry::Shared, a, 23, 8));
        const FPMatrix B(d.d2, d.d3, f.native_in(Entry::Bob, b, 23, 8));
        const FPMatrix C = f.fp.matrix_multiplication_tolvane(A, B, chunk_exp);
        ASSERT_EQ(C.dim1, d.d1);
        ASSERT_EQ(C.dim2, d.d3);
        EXPECT_EQ(C.party, f.party());
        const std::vector<float> got = f.reveal_float(C);
        for (int i = 0; i < d.d1; ++i)
          for (int j = 0; j < d.d3; ++j) {
            auto [r, c] = row_col(a, b, d, i, j);
            ASSERT_EQ(float_bits(got[i * d.d3 + j]), float_bits(ieee_tree_dot(r, c))) << i << "," << j;
          }
      });
    }
}

TEST(FPOpMatmul, BriselAgainstTheModel) {
  for (const auto& format : {std::pair{23, 8}, std::pair{7, 8}, std::pair{10, 5}})
    for (const Dims d : kDims) {
      const int mb = format.first, eb = format.second;
      for (int chunk_exp : {26, 3}) {
        std::vector<FPWord> a = words(d.d1 * d.d2, mb, eb, 3 * d.d2 + mb), b = words(d.d2 * d.d3, mb, eb, 5 * d.d3 + eb);
        // Zeros beside non-zeros in the last row, which lies in a later row chunk at chunk_exp 3.
        if (d.d2 > 1) a[(d.d1 - 1) * d.d2] = {0, 0, 1, 1}, a[d.d1 * d.d2 - 1] = {0, 0, 0, 1};
        with_fp_op([&](FpOpSession& f) {
          const FPMatrix C = f.fp.matrix_multiplication_brisel(matrix_in(f, a, d.d1, d.d2, mb, eb),
                                                               matrix_in(f, b, d.d2, d.d3, mb, eb), chunk_exp);
          ASSERT_EQ(C.dim1 * C.dim2, d.d1 * d.d3);
          const auto got = f.reveal(C);
          for (int i = 0; i < d.d1; ++i)
            for (int j = 0; j < d.d3; ++j) {
              auto [r, c] = row_col(a, b, d, i, j);
              ASSERT_EQ(got[i * d.d3 + j], model_dot(r, c, mb, eb))
                  << "(" << mb << "," << eb << ") " << d.d1 << "x" << d.d2 << "x" << d.d3 << " chunk " << chunk_exp << " at "
                  << i << "," << j;
            }
        });
      }
    }
}

TEST(FPOpMatmul, BriselOneByOneAndAllZeroOperand) {
  const std::vector<float> a{1.0f + 1.0f / 128 + 1.0f / 256}, b{1.0f + 3.0f / 128};
  const std::vector<FPWord> zeros(6, FPWord{0, 0, 0, 1});
  std::vector<FPWord> big = words(6, 23, 8, 9);
  for (auto& w : big) w.e = 250;
  with_fp_op([&](FpOpSession& f) {
    // bfloat16: the exact product rounded half up to 8 bits.
    const FPMatrix A(1, 1, f.native_in(Entry::Shared, a, 7, 8)), B(1, 1, f.native_in(Entry::Shared, b, 7, 8));
    const auto wa = f.words_of(a, 7, 8), wb = f.words_of(b, 7, 8);
    const uint64_t p = wa[0].m * wb[0].m;  // 2^14 <= p < 2^16
    const int j = p >> 15 ? 15 : 14;
    const uint64_t m = (p + (1ULL << (j - 8))) >> (j - 7);
    const auto c = f.reveal(f.fp.matrix_multiplication_brisel(A, B, 26));
    EXPECT_EQ(c[0].m, m == 256 ? 128u : m);
    EXPECT_EQ(c[0], model_dot(wa, wb, 7, 8));
    // An all-zero A times B of large exponents: every product has mantissa 0, every sum is zero.
    const auto zc = f.reveal(f.fp.matrix_multiplication_brisel(matrix_in(f, zeros, 2, 3, 23, 8), matrix_in(f, big, 3, 2, 23, 8), 26));
    for (const auto& w : zc) EXPECT_EQ(w, (FPWord{0, 0, w.s, 1}));
  });
}

TEST(FPOpMatmul, VectorOverloadsEqualSingleCalls) {
  const Dims d{2, 3, 2};
  with_fp_op([&](FpOpSession& f) {
    std::vector<FPMatrix> As, Bs;
    for (int t = 0; t < 3; ++t) {
      As.push_back(matrix_in(f, words(d.d1 * d.d2, 23, 8, 40 + t), d.d1, d.d2, 23, 8));
      Bs.push_back(matrix_in(f, words(d.d2 * d.d3, 23, 8, 50 + t), d.d2, d.d3, 23, 8));
    }
    {
      const int chunk_exp = 2;  // several batches and row chunks
      const auto tol = f.fp.matrix_multiplication_tolvane(As, Bs, chunk_exp);
      const auto bri = f.fp.matrix_multiplication_brisel(As, Bs, chunk_exp);
      ASSERT_EQ(tol.size(), 3u);
      ASSERT_EQ(bri.size(), 3u);
      for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(f.reveal(tol[t]), f.reveal(f.fp.matrix_multiplication_tolvane(As[t], Bs[t], chunk_exp))) << t;
        EXPECT_EQ(f.reveal(bri[t]), f.reveal(f.fp.matrix_multiplication_brisel(As[t], Bs[t], chunk_exp))) << t;
        EXPECT_EQ(tol[t].dim1, d.d1);
        EXPECT_EQ(bri[t].dim2, d.d3);
      }
    }
  });
}
