/*
 * Multiplies secret-shared matrices with the two back ends, tolvane and brisel, and checks the
 * revealed results against clear references. Operands come from fixed seeds, enter the session as
 * shares, and are compared bit for bit afterwards: with a float tree sum for tolvane, with
 * model_dot for brisel. Further tests compare one route through the library with another, since
 * batching, vector calls and splitting into pieces may change the cost but not the words. Traffic
 * snapshots taken around calls pin that cost. Both parties run the session bodies, so clear data
 * has to come out the same on either side.
 */
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <vector>

#include "FloatingPoint/fp-products.h"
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

// A is d1 x d2, B is d2 x d3 and the result d1 x d3, stored row by row. A product therefore takes
// d1 * d2 * d3 multiplications, d2 of them for one output.
struct Dims { int d1, d2, d3; };

// Sign 0 and biased exponents 115 to 139 rule out cancellation and keep products normal: the
// smallest product exponent is 115 + 115 - 127 = 103. Ordinary float arithmetic can then serve as
// the reference.
std::vector<float> positives(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> v(n);
  for (auto& f : v) f = make_float(0, 115 + static_cast<int>(rng() % 25), rng());
  return v;
}

// Normalised words with random signs: the leading one sits at bit mb and the exponent lies within
// 5 of the bias, so terms of a sum overlap and can cancel. At eb 5 the exponents are 10 to 20, and
// a sum of five products stays below the overflow code 31.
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

// Sums the rounded products level by level. With an odd count the first value moves up unpaired:
// five values become v0, v1+v2, v3+v4, then v0 and the sum of the other two, then the result.
// Needs at least one product, as v[0] is read at the end.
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

// One product with no addition, then inner lengths 3 and 5, which leave an unpaired term in the
// tree. Unequal dimensions make a swapped row and column index show up.
const Dims kDims[] = {{1, 1, 1}, {2, 3, 4}, {3, 5, 2}};

// Bytes and rounds this party has used on all of its channels.
struct Traffic {
  uint64_t bytes, rounds;
  explicit Traffic(const vesk::IOPack* p)
      : bytes(p->get_comm()), rounds(p->io->num_rounds + p->io_rev->num_rounds + p->io_GC->num_rounds) {}
  // The counters accumulate over the session, so the cost of a call is the difference between
  // snapshots taken before and after it.
  Traffic since(const Traffic& before) const { return Traffic(bytes - before.bytes, rounds - before.rounds); }
  bool operator==(const Traffic& o) const { return bytes == o.bytes && rounds == o.rounds; }

 private:
  Traffic(uint64_t b, uint64_t r) : bytes(b), rounds(r) {}
};

std::vector<FPMatrix> product(FpOpSession& f, bool brisel, const std::vector<FPMatrix>& A, const std::vector<FPMatrix>& B,
                              int chunk_exp) {
  return brisel ? f.fp.matrix_multiplication_brisel(A, B, chunk_exp) : f.fp.matrix_multiplication_tolvane(A, B, chunk_exp);
}

}  // namespace

TEST(FPOpMatmul, PlanNumbers) {
  // The batch size is about 2^chunk_exp / d2 outputs: 32768 / 100 = 327.68 gives 328, not 327.
  // Longer sums, as with 40000, still get a batch of one.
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
      // The seeds depend on the shape and not on chunk_exp, so both batch settings multiply the
      // same matrices and must give the same bits.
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
            // Float addition is not associative, so equal bits require the same bracketing as
            // ieee_tree_dot, including which term stays unpaired.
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
        // Both chunk settings get the same operands. With d2 = 1 the two zeros placed below would
        // fall on the same element, hence the guard; with d2 = 3 they leave the middle element of
        // the last row non-zero.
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
  // Large exponents in B make sure a zero result comes from the zero operand and not from small
  // factors.
  for (auto& w : big) w.e = 250;
  with_fp_op([&](FpOpSession& f) {
    // bfloat16: the exact product rounded half up to 8 bits.
    const FPMatrix A(1, 1, f.native_in(Entry::Shared, a, 7, 8)), B(1, 1, f.native_in(Entry::Shared, b, 7, 8));
    const auto wa = f.words_of(a, 7, 8), wb = f.words_of(b, 7, 8);
    const uint64_t p = wa[0].m * wb[0].m;  // 2^14 <= p < 2^16
    const int j = p >> 15 ? 15 : 14;
    // Keeps 8 bits below and including the leading one at j, after adding half of the last kept
    // bit. Mantissas 129 and 131, for example, give p = 16899, j = 14 and m = (16899 + 64) >> 7 =
    // 132.
    const uint64_t m = (p + (1ULL << (j - 8))) >> (j - 7);
    const auto c = f.reveal(f.fp.matrix_multiplication_brisel(A, B, 26));
    // Rounding up from 255 gives 256, which no longer fits 8 bits; the mantissa is then 128 and
    // the exponent takes the carry.
    EXPECT_EQ(c[0].m, m == 256 ? 128u : m);
    EXPECT_EQ(c[0], model_dot(wa, wb, 7, 8));
    // An all-zero A times B of large exponents: every product has mantissa 0, every sum is zero.
    const auto zc = f.reveal(f.fp.matrix_multiplication_brisel(matrix_in(f, zeros, 2, 3, 23, 8), matrix_in(f, big, 3, 2, 23, 8), 26));
    // The sign is compared with itself, so either sign of zero passes; mantissa, exponent and zero
    // flag are fixed.
    for (const auto& w : zc) EXPECT_EQ(w, (FPWord{0, 0, w.s, 1}));
  });
}

TEST(FPOpMatmul, VectorOverloadsEqualSingleCalls) {
  const Dims d{2, 3, 2};
  with_fp_op([&](FpOpSession& f) {
    std::vector<FPMatrix> As, Bs;
    for (int t = 0; t < 3; ++t) {
      // Different seeds per pair, so results returned in the wrong order would not match the
      // single calls below.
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

// Pieces forced small through the internal bound: every output's sum sees the same products in the
// same order, so the words are those of the one-piece product (the default bound holds these).
TEST(FPOpMatmul, APieceByPieceProductHasTheOnePieceWords) {
  // The piece bound counts products. A 2 x 3 x 2 pair needs 12, so a bound of 24 has room for two
  // of the three pairs, while a bound of 5 cuts inside a single pair. A sum of 130 terms under a
  // bound of 64 splits as 64 + 64 + 2.
  struct Case {
    const char* what;
    Dims d;
    int pairs, chunk_exp;  // chunk_exp 0: the back end's default
    int64_t piece;
    int mb, eb;
  } cases[] = {
      {"whole batches per sum, runs of products across outputs, a row per OT block", {3, 6, 5}, 1, 3, 28, 23, 8},
      {"parts of a batch per sum, OT blocks of 3 x 4", {3, 3, 8}, 1, 0, 10, 23, 8},
      {"sums longer than a piece, chunks of the exact sum longer too", {2, 20, 2}, 1, 0, 8, 7, 8},
      {"sums longer than a piece, made of whole chunks of the exact sum", {3, 130, 1}, 1, 0, 64, 23, 8},
      {"pairs in groups of a piece", {2, 3, 2}, 3, 0, 24, 10, 5},
      {"pairs each in pieces, a batch of two pieces", {2, 3, 2}, 2, 2, 5, 23, 8},
  };
  with_fp_op([&](FpOpSession& f) {
    // Local to the session body, so each party counts up from 300 and builds the same clear words.
    uint64_t seed = 300;
    for (const Case& c : cases)
      for (bool brisel : {false, true}) {
        std::vector<FPMatrix> A, B;
        for (int t = 0; t < c.pairs; ++t) {
          std::vector<FPWord> a = words(c.d.d1 * c.d.d2, c.mb, c.eb, ++seed), b = words(c.d.d2 * c.d.d3, c.mb, c.eb, ++seed);
          a[1] = {0, 0, 1, 1};  // a zero among non-zeros
          A.push_back(matrix_in(f, a, c.d.d1, c.d.d2, c.mb, c.eb));
          B.push_back(matrix_in(f, b, c.d.d2, c.d.d3, c.mb, c.eb));
        }
        const int chunk_exp = c.chunk_exp > 0 ? c.chunk_exp : brisel ? 26 : 15;
        const std::vector<FPMatrix> got = vesk::fp::matrix_products(&f.fp, A, B, chunk_exp, brisel, c.piece);
        ASSERT_EQ(got.size(), A.size());
        for (int t = 0; t < c.pairs; ++t) {
          // The reference multiplies this pair alone under the default bound, with the same
          // chunk_exp, because batching must match for a like-for-like comparison.
          const FPMatrix whole = product(f, brisel, {A[t]}, {B[t]}, chunk_exp)[0];
          EXPECT_EQ(got[t].dim1, c.d.d1);
          EXPECT_EQ(got[t].dim2, c.d.d3);
          EXPECT_EQ(f.reveal(got[t]), f.reveal(whole)) << c.what << (brisel ? ", brisel" : ", tolvane") << ", pair " << t;
        }
      }
  });
}

// Up to a piece, the product is the whole algorithm: every product at once, then the sums in batches
// of g, with just the bytes and rounds of those calls.
TEST(FPOpMatmul, AProductThatFitsAPieceMakesTheWholeAlgorithmsCalls) {
  const Dims d{3, 5, 4};
  const int mb = 23, eb = 8, chunk_exp = 3;  // batches of 2 outputs, OT products of one row
  with_fp_op([&](FpOpSession& f) {
    const FPMatrix A = matrix_in(f, words(d.d1 * d.d2, mb, eb, 60), d.d1, d.d2, mb, eb);
    const FPMatrix B = matrix_in(f, words(d.d2 * d.d3, mb, eb, 61), d.d2, d.d3, mb, eb);
    for (bool brisel : {false, true}) {
      const char* variant = brisel ? "brisel" : "tolvane";
      product(f, brisel, {A}, {B}, chunk_exp);  // the same last call before each measured one
      const Traffic t0(f.s.iopack);
      std::vector<FPArray> P = brisel ? matmul_intermediate_products_brisel(&f.fp, A, B, chunk_exp)
                                      : matmul_intermediate_products_tolvane(&f.fp, A, B);
      // With chunk_exp 3 and d2 = 5 this is 2, so the 12 outputs are summed in six batches. The
      // std::min below would shorten a last batch that is not full.
      const int g = matmul_batch_outputs(chunk_exp, d.d2);
      for (size_t h = 0; h < P.size(); h += g) {
        std::vector<FPArray> batch(P.begin() + h, P.begin() + std::min(P.size(), h + g));
        if (brisel) f.fp.general_vector_sum(batch, mb, mb, mb, eb);
        else f.fp.treesum(batch);
      }
      const Traffic steps = Traffic(f.s.iopack).since(t0);
      const Traffic t1(f.s.iopack);
      product(f, brisel, {A}, {B}, chunk_exp);
      EXPECT_EQ(Traffic(f.s.iopack).since(t1), steps) << variant;
      const Traffic t2(f.s.iopack);
      // The bound equals the 60 products exactly, which checks that the limit is inclusive:
      // splitting here would change the traffic.
      vesk::fp::matrix_products(&f.fp, {A}, {B}, chunk_exp, brisel, d.d1 * d.d2 * d.d3);  // exactly one piece
      EXPECT_EQ(Traffic(f.s.iopack).since(t2), steps) << variant;
    }
  });
}

// 65537 x 1 times 1 x 65537 has 65537^2 > INT_MAX output elements, more than an array holds: the
// refusal comes before anything is sent or allocated for the result.
TEST(FPOpMatmul, AResultTooLargeForAnArrayIsRefusedBeforeAnyTraffic) {
  // The inner dimension 1 keeps the operands small. The element count is 2^32 + 2^17 + 1, which
  // cut to 32 bits would be 131073, a believable size, so the check has to work in wider
  // arithmetic.
  const int n = 65537;
  with_fp_op([&](FpOpSession& f) {
    const FPMatrix A = matrix_in(f, words(n, 23, 8, 70), n, 1, 23, 8), B = matrix_in(f, words(n, 23, 8, 71), 1, n, 23, 8);
    // Taken after the operands are shared, so that their input traffic is not counted against the
    // refused calls.
    const Traffic before(f.s.iopack);
    EXPECT_THROW(f.fp.matrix_multiplication_tolvane(A, B, 15), std::bad_array_new_length);
    EXPECT_THROW(f.fp.matrix_multiplication_brisel(A, B, 26), std::bad_array_new_length);
    EXPECT_THROW(f.fp.matrix_multiplication_brisel(std::vector<FPMatrix>{A, A}, std::vector<FPMatrix>{B, B}, 26),
                 std::bad_array_new_length);
    EXPECT_THROW(matmul_intermediate_products_tolvane(&f.fp, A, B), std::bad_array_new_length);
    EXPECT_THROW(matmul_intermediate_products_brisel(&f.fp, A, B, 26), std::bad_array_new_length);
    const Traffic sent = Traffic(f.s.iopack).since(before);
    EXPECT_EQ(sent.bytes, 0u);
    EXPECT_EQ(sent.rounds, 0u);
  });
}
