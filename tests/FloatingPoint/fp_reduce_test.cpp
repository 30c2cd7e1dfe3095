/*
 * Checks the reductions over vectors of floating-point numbers, namely tree sums, maxima with
 * masks, exact sums and dot products, together with the batched product. Inputs come from
 * constants or fixed seeds, so both party threads hold the same values; they enter the session
 * with one array per vector, and a reduction returns one element per vector. The revealed results
 * are compared with a cleartext reference: native float arithmetic where the rounding is that of
 * IEEE, std::max_element for maxima, and the word models vector_sum and model_dot for sums that
 * round just once at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "fp_sum_model.h"
#include "fp_values.h"

using vesk_test::Entry;
using vesk_test::float_bits;
using vesk_test::FpOpSession;
using vesk_test::make_float;
using vesk_test::mask_of;
using vesk_test::with_fp_op;
namespace model = vesk_test::model;
using vesk_test::model_dot;
using vesk_test::vector_sum;

namespace {

// The pairwise tree in the clear: an odd level carries the first element.
template <typename T, typename Op>
T tree(std::vector<T> v, const Op& op) {
  // Float addition is not associative, so the reference must pair elements exactly as the protocol
  // does. Five elements become v0, v1+v2, v3+v4, then v0, (v1+v2)+(v3+v4), and last the sum of
  // those two. The input must not be empty, since v[0] is returned.
  while (v.size() > 1) {
    const size_t d = v.size() / 2, o = v.size() % 2;
    std::vector<T> next(v.begin(), v.begin() + o);
    for (size_t k = 0; k < d; ++k) next.push_back(op(v[o + 2 * k], v[o + 2 * k + 1]));
    v = next;
  }
  return v[0];
}

std::vector<float> positives(int n, uint64_t seed, int e_lo, int e_hi) {
  std::mt19937_64 rng(seed);
  std::vector<float> v(n);
  // Sign 0 throughout means that no sum of these values can cancel.
  for (auto& f : v) f = make_float(0, e_lo + static_cast<int>(rng() % (e_hi - e_lo + 1)), rng());
  return v;
}

std::vector<FPWord> random_words(int n, int mb, int eb, uint64_t seed, int spread) {
  std::mt19937_64 rng(seed);
  // The bias is 127 for 8 exponent bits and 15 for 5. Exponents lie within spread of it on either
  // side, so spread must stay below the bias to keep the words normal. Signs are random, so sums
  // may cancel.
  const int bias = (1 << (eb - 1)) - 1;
  std::vector<FPWord> w(n);
  for (auto& v : w)
    v = {(1ULL << mb) | (rng() & mask_of(mb)), static_cast<uint64_t>(bias - spread + static_cast<int>(rng() % (2 * spread + 1))),
         static_cast<uint8_t>(rng() & 1), 0};
  return w;
}

std::vector<FPArray> enter_all(FpOpSession& f, const std::vector<std::vector<FPWord>>& v, int mb, int eb) {
  std::vector<FPArray> out;
  for (const auto& w : v) out.push_back(f.words_in(Entry::Shared, w, mb, eb));
  return out;
}

}  // namespace

TEST(FPOpReduce, TreesumMatchesIeeeWithTheSameBracketing) {
  for (int L : {1, 2, 3, 5, 8, 13}) {
    const int N = 40;
    std::vector<std::vector<float>> v;
    // Exponents from 110 to 135 lie further apart than the 24 significant bits of a float, so
    // addends get rounded away and a different bracketing would show in the result.
    for (int j = 0; j < N; ++j) v.push_back(positives(L, 100 * L + j, 110, 135));
    with_fp_op([&](FpOpSession& f) {
      std::vector<FPArray> x;
      for (const auto& row : v) x.push_back(f.native_in(Entry::Shared, row, 23, 8));
      const std::vector<float> got = f.reveal_float(f.fp.treesum(x));
      ASSERT_EQ(got.size(), static_cast<size_t>(N));
      for (int j = 0; j < N; ++j) {
        const float want = tree(v[j], [](float a, float b) { return a + b; });
        // Comparing bit patterns is stricter than comparing floats, which would accept 0.0 for
        // -0.0.
        ASSERT_EQ(float_bits(got[j]), float_bits(want)) << "L " << L << " vector " << j;
      }
    });
  }
}

TEST(FPOpReduce, MaximaAndMasksWithTies) {
  // Where the maximum occurs twice, the mask marks its first position: {3, 7, 7} gives {0, 1, 0}.
  // In the last row 0 and -0.0 count as equal, so the first element is marked.
  const std::vector<std::vector<float>> v = {{3, 7, 7}, {4, 4, 4}, {-1, -5, -0.5f}, {2, 9, 1}, {0, -0.0f, -3}};
  const std::vector<std::vector<uint8_t>> masks = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  with_fp_op([&](FpOpSession& f) {
    std::vector<FPArray> x;
    for (const auto& row : v) x.push_back(f.native_in(Entry::Shared, row, 23, 8));
    const std::vector<float> mx = f.reveal_float(f.fp.max(x));
    auto [best, mk] = f.fp.max_with_mask(x);
    const std::vector<float> bw = f.reveal_float(best);
    ASSERT_EQ(mk.size(), v.size());
    for (size_t j = 0; j < v.size(); ++j) {
      EXPECT_EQ(mx[j], *std::max_element(v[j].begin(), v[j].end())) << j;
      EXPECT_EQ(bw[j], mx[j]) << j;
      // The mask must still be secret, carrying this party and not PUBLIC, until it is revealed.
      EXPECT_EQ(mk[j].party, f.party());
      EXPECT_EQ(f.reveal(mk[j]), masks[j]) << j;
    }
    // One element: the element itself and a mask of one set bit.
    auto [one, one_mask] = f.fp.max_with_mask({f.native_in(Entry::Shared, std::vector<float>{-2.5f}, 23, 8)});
    EXPECT_EQ(f.reveal_float(one)[0], -2.5f);
    EXPECT_EQ(f.reveal(one_mask[0]), std::vector<uint8_t>{1});
    EXPECT_EQ(f.reveal_float(f.fp.max({f.native_in(Entry::Shared, std::vector<float>{6.0f}, 23, 8)}))[0], 6.0f);
  });
}

TEST(FPOpReduce, MasksOfLongVectorsMarkTheFirstMaximum) {
  std::mt19937 rng(4);
  std::vector<std::vector<float>> v;
  for (int L : {2, 5, 6, 7, 9, 16, 17})
    for (int rep = 0; rep < 4; ++rep) {
      std::vector<float> row(L);
      // Only five values, -2 to 2, are possible, so vectors of six or more elements must contain a
      // repeat.
      for (auto& x : row) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);  // many ties
      v.push_back(row);
    }
  with_fp_op([&](FpOpSession& f) {
    for (const auto& row : v) {
      auto [best, mk] = f.fp.max_with_mask({f.native_in(Entry::Shared, row, 23, 8)});
      // std::max_element returns the first of several equal maxima, which is the tie rule expected
      // of the mask.
      const size_t first = std::max_element(row.begin(), row.end()) - row.begin();
      std::vector<uint8_t> want(row.size(), 0);
      want[first] = 1;
      ASSERT_EQ(f.reveal(mk[0]), want) << "L " << row.size();
      ASSERT_EQ(f.reveal_float(best)[0], row[first]);
    }
  });
}

TEST(FPOpReduce, ExactSumEdgeCases) {
  with_fp_op([&](FpOpSession& f) {
    auto sum1 = [&](const std::vector<float>& row) {
      std::vector<FPArray> x{f.native_in(Entry::Shared, row, 23, 8)};
      return f.reveal(f.fp.general_vector_sum(x, 23, 23, 23, 8))[0];
    };
    // Full cancellation must give the proper zero word, with sign, mantissa and exponent 0 and the
    // flag set.
    EXPECT_EQ(sum1({1.0f, -1.0f}), (FPWord{0, 0, 0, 1}));
    EXPECT_EQ(sum1({1.0f, std::ldexp(1.0f, -30)}), (FPWord{1u << 23, 127, 0, 0}));
    // 2^-24 is half a unit in the last place of 1.0. The expected word is the upper neighbour,
    // mantissa 2^23 + 1, where rounding to nearest even would stay at 1.0, so native float
    // addition cannot serve as the reference here.
    EXPECT_EQ(sum1({1.0f, std::ldexp(1.0f, -24)}), (FPWord{(1u << 23) + 1, 127, 0, 0}));
    EXPECT_EQ(sum1({-1.5f}), (FPWord{3u << 22, 127, 1, 0}));
  });
}

TEST(FPOpReduce, ExactSumsAgainstTheModel) {
  // 1000 values: 8 chunks of 128 (the last of 104) and a pass over the partial sums; short vectors
  // in one pass; (7, 8) in bfloat16 with outputs rounded to 7 bits.
  struct Case { int N, L, mb, eb, spread; };
  for (const Case c : {Case{2, 1000, 23, 8, 30}, Case{16, 7, 23, 8, 5}, Case{8, 130, 23, 8, 3}, Case{5, 9, 7, 8, 4},
                       Case{3, 40, 10, 5, 6}}) {
    std::vector<std::vector<FPWord>> v;
    for (int j = 0; j < c.N; ++j) v.push_back(random_words(c.L, c.mb, c.eb, 7 * j + c.L, c.spread));
    with_fp_op([&](FpOpSession& f) {
      std::vector<FPArray> x = enter_all(f, v, c.mb, c.eb);
      const auto got = f.reveal(f.fp.general_vector_sum(x, c.mb, c.mb, c.mb, c.eb));
      for (int j = 0; j < c.N; ++j)
        ASSERT_EQ(got[j], vector_sum(v[j], c.mb, c.mb, c.mb, c.mb, c.eb)) << "L " << c.L << " vector " << j;
    });
  }
}

TEST(FPOpReduce, DotProductsAgainstTheModel) {
  with_fp_op([&](FpOpSession& f) {
    const std::vector<float> ones{1, 1};
    const FPArray a = f.native_in(Entry::Shared, ones, 7, 8), b = f.native_in(Entry::Bob, ones, 7, 8);
    EXPECT_EQ(f.reveal_float(f.fp.dot_product({a}, {b}))[0], 2.0f);
    // A zero beside a huge factor yields a product of mantissa 0 with exponent 127: it adds nothing
    // but pushes 2^-40 out of the window.
    const std::vector<float> x{0.0f, std::ldexp(1.0f, -40)}, y{std::ldexp(1.0f, 127), 1.0f};
    const auto pushed = f.reveal(f.fp.dot_product({f.native_in(Entry::Shared, x, 23, 8)}, {f.native_in(Entry::Shared, y, 23, 8)}));
    EXPECT_EQ(pushed[0].z, 1);
    // The model is fed the same words, so it must reproduce this loss as well; an exact sum would
    // be 2^-40.
    EXPECT_EQ(pushed[0], model_dot(f.words_of(x, 23, 8), f.words_of(y, 23, 8), 23, 8));
  });
  struct Case { int N, L, mb, eb; };
  for (const Case c : {Case{6, 33, 23, 8}, Case{4, 100, 7, 8}, Case{3, 20, 10, 5}, Case{3, 20, 10, 8}}) {
    std::vector<std::vector<FPWord>> x, y;
    for (int j = 0; j < c.N; ++j)
      x.push_back(random_words(c.L, c.mb, c.eb, 3 * j + 1, 6)), y.push_back(random_words(c.L, c.mb, c.eb, 3 * j + 2, 6));
    with_fp_op([&](FpOpSession& f) {
      const auto got = f.reveal(f.fp.dot_product(enter_all(f, x, c.mb, c.eb), enter_all(f, y, c.mb, c.eb)));
      for (int j = 0; j < c.N; ++j)
        ASSERT_EQ(got[j], model_dot(x[j], y[j], c.mb, c.eb)) << c.mb << "," << c.eb << " vector " << j;
    });
  }
}

TEST(FPOpReduce, VectorProductsEqualOneBatch) {
  const std::vector<float> a = positives(7, 1, 120, 130), b = positives(7, 2, 120, 130);
  with_fp_op([&](FpOpSession& f) {
    const FPArray A = f.native_in(Entry::Shared, a, 23, 8), B = f.native_in(Entry::Shared, b, 23, 8);
    // Splitting one batch into pieces of 3 and 4 elements must not change a product; subset takes
    // a half-open range, so the second piece starts at element 3.
    const std::vector<FPArray> P = f.fp.mul({A.subset(0, 3), A.subset(3, 7)}, {B.subset(0, 3), B.subset(3, 7)});
    ASSERT_EQ(P.size(), 2u);
    EXPECT_EQ(P[0].size, 3);
    const auto p0 = f.reveal_float(P[0]), p1 = f.reveal_float(P[1]);
    // Element i of the second piece sits at i - 3, and the native float product is the expected
    // value.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(i < 3 ? p0[i] : p1[i - 3], a[i] * b[i]) << i;
  });
}
