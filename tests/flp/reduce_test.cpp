// The back end's reductions, fixed-point softmax and loss: small cases against cleartext sums, the
// split over the threads word for word against the back end's one call on the whole operands on
// thread 0, the empty cases and the refusals.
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
using vesk_test::expect_pass;
using vesk_test::shared_floats;
using vesk_test::shared_matrix;
using vesk_test::Traffic;

namespace {

// Used below only to pick the sign getLoss is expected to return; the fixed-point softmax tests
// depend on the macro VESK_FLP_BRISEL instead.
constexpr bool kBrisel = flp_backend::kBrisel;

// Values of the current width with exponents in [-6, 6] and both signs, a zero among them.
std::vector<float> random_values(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> v;
  for (int k = 0; k < n; ++k) {
    // The top __m_bits bits of the draw become the fraction, so the mantissa lies in [1, 2) and
    // fits the current width without rounding. At 7 bits, a draw whose top bits are 64 gives 1 +
    // 64/128 = 1.5.
    const double mant = 1.0 + std::ldexp(static_cast<double>(rng() >> (64 - __m_bits)), -__m_bits);
    // The remainder 0 to 12 is cast to int before 6 is taken off, since in unsigned arithmetic a
    // remainder below 6 would wrap instead of giving a negative exponent.
    v.push_back(static_cast<float>((rng() & 1 ? -1 : 1) * std::ldexp(mant, static_cast<int>(rng() % 13) - 6)));
  }
  // The zero overwrites a value already drawn, so the values after it are the same as without it.
  // Vectors of one or two values get no zero.
  if (n > 2) v[2] = 0.0f;
  return v;
}

// Outputs in a format the call must replace by the result's.
std::vector<FPArray> outputs(int n) {
  // Width 23 gets outputs of width 7 and any other width gets 23, so an output the call left
  // untouched cannot pass in_format at the session's width.
  std::vector<FPArray> v;
  for (int k = 0; k < n; ++k) v.push_back(__fp_op->input<float>(ALICE, 1, 0.0f, __m_bits == 23 ? 7 : 23, 8));
  return v;
}

// Looks at headers only and needs no peer. Comparing the party with __party also rejects a PUBLIC
// result, and an empty vector passes.
bool in_format(const std::vector<FPArray>& v, int m_bits) {
  for (const auto& x : v)
    if (x.m_bits != m_bits || x.e_bits != 8 || x.size != 1 || x.party != __party) return false;
  return true;
}

// Element 0 of the arrays, in order, as one array.
FPArray joined(const std::vector<const FPArray*>& p) {
  // The order of the pointers becomes the order of the terms in the result. Elements past the
  // first of an array are dropped, so callers pass arrays of size 1.
  std::vector<FPArray> first;
  for (const FPArray* x : p) first.push_back(x->subset(0, 1));
  return concat(first);
}

// One array per row (or per column) of T.
std::vector<FPArray> units_of(const Tensor2& T, bool by_column) {
  // The column count comes from row 0, so T needs at least one row and equally long rows. A 5 x 17
  // matrix gives 5 arrays of 17 by row and 17 arrays of 5 by column.
  const size_t rows = T.size(), cols = T[0].size();
  std::vector<FPArray> v;
  for (size_t u = 0; u < (by_column ? cols : rows); ++u) {
    std::vector<const FPArray*> p;
    for (size_t k = 0; k < (by_column ? rows : cols); ++k) p.push_back(by_column ? &T[k][u] : &T[u][k]);
    v.push_back(joined(p));
  }
  return v;
}

}  // namespace

// The shapes of the reductions on exactly representable values, and the loss's sign per back end.
TEST(FlpReduce, SmallShapesGiveTheirSums) {
  expect_pass({"nt=2"}, [](FlpChecker& check) {
    // The rows are (1, 2), (3, -4) and (0.5, 0.25), so the row sums are 3, -1 and 0.75. Each is
    // exact in a float, which leaves no rounding to allow for.
    Tensor2 M = shared_matrix({1, 2, 3, -4, 0.5f, 0.25f}, 3, 2, 1);
    auto out = outputs(3);
    vectorSum2(3, 2, M, out);
    check.floats("vectorSum2(3, 2)", out, {3, -1, 0.75f});
    check.local("vectorSum2 sets the inputs' format", in_format(out, 23));

    out = outputs(2);
    // The same matrix summed down its columns: 1 + 3 + 0.5 = 4.5 and 2 - 4 + 0.25 = -1.75. The
    // result has one element per column, hence two outputs here against three above.
    getBiasDer(3, 2, M, out);
    check.floats("getBiasDer(3, 2)", out, {4.5f, -1.75f});
    check.local("getBiasDer sets the inputs' format", in_format(out, 23));

    // D[n][0][0][c] = 10 n + c + 1.
    const auto d = shared_floats({1, 2, 3, 11, 12, 13}, 3);
    Tensor4 D(2, Tensor3(1, Tensor2(1)));
    for (int n = 0; n < 2; ++n) D[n][0][0].assign(d.begin() + n * 3, d.begin() + (n + 1) * 3);
    out = outputs(3);
    // Sums over everything but the channel. With one row and one column only n is left: 1 + 11, 2
    // + 12 and 3 + 13.
    ConvBiasDer(2, 1, 1, 3, D, out);
    check.floats("ConvBiasDer(2, 1, 1, 3)", out, {12, 14, 16});
    check.local("ConvBiasDer sets the inputs' format", in_format(out, 23));

    // With one term per row each result is a single product, 2 * 0.5 and -3 * 4, so this covers
    // the case where there is nothing to add up.
    Tensor2 X = shared_matrix({2, -3}, 2, 1, 4), Y = shared_matrix({0.5f, 4}, 2, 1, 5);
    out = outputs(2);
    dotProduct2(2, 1, X, Y, out);
    check.floats("dotProduct2 with s2 = 1", out, {1, -12});

    auto x = shared_floats({1, 2, 3, 4}, 6);
    auto loss = outputs(1);
    // The magnitude is the mean of the four inputs, 10 / 4 = 2.5; only the sign depends on the
    // back end.
    getLoss(4, x, loss);
    check.floats("getLoss", loss, {kBrisel ? 2.5f : -2.5f});
    check.local("getLoss sets the inputs' format", in_format(loss, 23));
    // Nothing is checked after this call, so the test covers only that it runs through.
    Exp_test();
  });
}

// Every split of the units gives the words of the back end's one call on all of them (which the
// FPOp tests check against cleartext): rows, columns, the convolution's gather order (h, then w,
// then n) and the dot products.
class FlpReduceSplit : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FlpReduceSplit, EverySplitGivesTheWholeCallsWords) {
  const int m_bits = std::get<0>(GetParam()), nt = std::get<1>(GetParam());
  expect_pass({"nt=" + std::to_string(nt), "mbits=" + std::to_string(m_bits)}, [&](FlpChecker& check) {
    const std::string at = " m " + std::to_string(m_bits) + " nt " + std::to_string(nt);
    // Rows give 5 units of 17 terms and columns 17 units of 5. Neither count divides by 3, so at 3
    // threads the workers get unequal numbers of units.
    const int s1 = 5, s2 = 17;  // odd counts at several levels of the tree
    Tensor2 M = shared_matrix(random_values(s1 * s2, 10), s1, s2, 11);
    Tensor2 Y = shared_matrix(random_values(s1 * s2, 12), s1, s2, 13);
    auto out = outputs(s1);
    vectorSum2(s1, s2, M, out);
    std::vector<FPArray> rows = units_of(M, false);
    // The expected words come from the published __fp_op, which is thread 0's object, in a single
    // call over all rows. Comparing words rather than values also catches a split that changes the
    // rounding.
    check.same_words("vectorSum2" + at, out, flp_backend::vector_sum(__fp_op, rows));
    check.local("vectorSum2 format" + at, in_format(out, m_bits));

    out = outputs(s2);
    getBiasDer(s1, s2, M, out);
    std::vector<FPArray> cols = units_of(M, true);
    check.same_words("getBiasDer" + at, out, flp_backend::vector_sum(__fp_op, cols));

    out = outputs(s1);
    dotProduct2(s1, s2, M, Y, out);
    check.same_words("dotProduct2" + at, out, flp_backend::dot_products(__fp_op, rows, units_of(Y, false)));

    const int N = 2, H = 3, W = 2, C = 3;
    // The values lie in n, h, w, c order with c running fastest. The last index is ((1 * 3 + 2) *
    // 2 + 1) * 3 + 2 = 35, the end of the 36 values.
    const auto flat = shared_floats(random_values(N * H * W * C, 14), 15);
    Tensor4 D(N, Tensor3(H, Tensor2(W)));
    for (int n = 0; n < N; ++n)
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
          for (int c = 0; c < C; ++c) D[n][h][w].push_back(flat[((n * H + h) * W + w) * C + c]);
    std::vector<FPArray> channels;
    for (int c = 0; c < C; ++c) {
      // Floating-point addition is not associative, so the terms must be listed in the order
      // ConvBiasDer gathers them. Each channel has 12 terms, starting with n = 0 and n = 1 at h =
      // 0, w = 0; another nesting of these loops could round differently and fail the word
      // comparison.
      std::vector<const FPArray*> p;
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
          for (int n = 0; n < N; ++n) p.push_back(&D[n][h][w][c]);
      channels.push_back(joined(p));
    }
    out = outputs(C);
    ConvBiasDer(N, H, W, C, D, out);
    check.same_words("ConvBiasDer" + at, out, flp_backend::vector_sum(__fp_op, channels));
  });
}

// Two widths times two thread counts give four runs. With nt 1 there is no split at all, which
// separates an error in gathering the units from one in dividing them.
INSTANTIATE_TEST_SUITE_P(FormatsAndThreads, FlpReduceSplit, testing::Combine(testing::Values(23, 7), testing::Values(1, 3)),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so both parameters go into the name, as in m23_nt3.
                           return "m" + std::to_string(std::get<0>(info.param)) + "_nt" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Rows split over the threads give the words of the back end's softmax of all rows on thread 0;
// outputs take the inputs' format.
TEST(FlpSoftmax2, EverySplitGivesTheWholeCallsWords) {
  for (int m_bits : {23, 7})
    expect_pass({"nt=3", "mbits=" + std::to_string(m_bits)}, [&](FlpChecker& check) {
      const int s1 = 7, s2 = 5;
      const std::string at = " m " + std::to_string(m_bits);
      // Seven rows do not divide evenly by three threads, so at least one worker handles more rows
      // than another.
      Tensor2 in = shared_matrix(random_values(s1 * s2, 60), s1, s2, 61);
      Tensor2 out(s1);
      for (auto& row : out) row = outputs(s2);
      Softmax2(s1, s2, in, out);
      const std::vector<FPArray> flat = vesk_test::flatten(out);
      check.local("Softmax2 format" + at, in_format(flat, m_bits));
      // Both sides are in row order: flatten walks the output row by row, and the reference joins
      // one result array per row.
      check.same_words("Softmax2" + at, flat, concat(flp_backend::softmax(__fp_math, units_of(in, false))));
      // Traffic counts from its construction, so it is created only after the real softmax above
      // has sent its messages.
      Traffic traffic;
      Tensor2 none;
      Softmax2(0, 3, none, none);
      Tensor2 empty_rows(2);
      Softmax2(2, 0, empty_rows, empty_rows);
      check.local("no rows or empty rows: no traffic" + at, traffic.none());
    });
}

// 5 units at 16 threads: workers 0 to 4 take one each, the others are not started.
TEST(FlpReduce, FiveUnitsStartFiveWorkers) {
  expect_pass({"nt=16"}, [](FlpChecker& check) {
    Tensor2 M = shared_matrix(random_values(20, 20), 5, 4, 21);
    for (int which = 0; which < 2; ++which) {
      auto out = outputs(5);
      // A fresh counter for each function keeps the traffic of vectorSum2 out of the check on
      // dotProduct2.
      Traffic traffic;
      if (which == 0) vectorSum2(5, 4, M, out);
      else dotProduct2(5, 4, M, M, out);
      // The comparison works both ways: threads 0 to 4 must have sent something and threads 5 to
      // 15 must have sent nothing.
      for (int t = 0; t < 16; ++t)
        check.local(std::string(which ? "dotProduct2" : "vectorSum2") + " thread " + std::to_string(t),
                    traffic.sent(t) == (t < 5));
    }
  });
}

// No units: nothing happens. No terms: ALICE's secret 0.0, the empty sum, without any traffic.
TEST(FlpReduce, EmptyShapes) {
  expect_pass({"nt=2"}, [](FlpChecker& check) {
    Tensor2 none;
    Tensor4 no_d;
    // The sevens tell an output that was left alone from one that was overwritten with the empty
    // sum 0.0.
    auto kept = shared_floats({7, 7, 7}, 31);
    auto out = kept;
    Traffic traffic;
    vectorSum2(0, 2, none, out);
    Tensor2 two_empty_rows(2);
    // The units here are columns, so a second dimension of 0 means no units although there are two
    // rows. In vectorSum2 above it is the first dimension that counts the units.
    getBiasDer(2, 0, two_empty_rows, out);
    dotProduct2(0, 0, none, none, out);
    ConvBiasDer(0, 1, 1, 0, no_d, out);
    getLoss(0, out, out);
    // A negative size is a no-op for getLoss, whereas vectorSum2 refuses a negative dimension, as
    // the refusal cases below show.
    getLoss(-1, out, out);
    check.local("no units: no traffic", traffic.none());
    check.same_words("no units: outputs kept", out, joined({&kept[0], &kept[1], &kept[2]}));

    struct Case {
      const char* what;
      std::function<void(std::vector<FPArray>&)> call;
    } cases[] = {
        {"vectorSum2(3, 0)", [&](std::vector<FPArray>& o) { Tensor2 r(3); vectorSum2(3, 0, r, o); }},
        {"getBiasDer(0, 3)", [&](std::vector<FPArray>& o) { getBiasDer(0, 3, none, o); }},
        {"dotProduct2(3, 0)", [&](std::vector<FPArray>& o) { Tensor2 r(3); dotProduct2(3, 0, r, r, o); }},
        {"ConvBiasDer(2, 0, 1, 3)",
         [&](std::vector<FPArray>& o) {
           Tensor4 d(2);
           ConvBiasDer(2, 0, 1, 3, d, o);
         }},
    };
    for (const auto& c : cases) {
      // Starting from sevens again matters because the previous case left zeros, and a call that
      // did nothing would then pass.
      out = kept;
      // Opening the outputs with check.floats at the end of the previous case causes traffic of
      // its own, so the count restarts here.
      traffic.mark();
      c.call(out);
      check.local(std::string(c.what) + ": no traffic", traffic.none());
      // An encoded 0.0 has its zero flag set and sign, mantissa and exponent at 0. ALICE's share
      // of the flag is 1 and BOB's is 0, so the words can be checked locally, without opening
      // them.
      bool alices_zero = true;
      for (int k = 0; k < 3; ++k)
        alices_zero = alices_zero && out[k].z[0] == (__party == ALICE) && out[k].m[0] == 0 && out[k].e[0] == 0 &&
                      out[k].s[0] == 0;
      check.local(std::string(c.what) + ": ALICE's zero words", alices_zero);
      check.floats(c.what, out, {0, 0, 0});
    }
  });
}

TEST(FlpReduce, BadShapesEndTheRunNamingTheFunction) {
  struct Case {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"vectorSum2: M row 1 has 1 elements, fewer than 2",
       [] {
         Tensor2 M = make_vector_float<int>(ALICE, 2, 2);
         // Only the second row is short, so looking at row 0 alone would miss it.
         M[1].pop_back();
         auto out = make_vector_float(ALICE, 2);
         vectorSum2(2, 2, M, out);
       }},
      {"vectorSum2: negative dimension in -1 x 2",
       [] {
         Tensor2 M;
         auto out = make_vector_float(ALICE, 2);
         vectorSum2(-1, 2, M, out);
       }},
      {"getBiasDer: the output has 2 elements, fewer than 3",
       [] {
         Tensor2 D = make_vector_float<int>(ALICE, 2, 3);
         // Two outputs would be enough for one per row, but getBiasDer writes one per column and
         // the matrix has three.
         auto out = make_vector_float(ALICE, 2);
         getBiasDer(2, 3, D, out);
       }},
      {"ConvBiasDer: D is not 1 x 2 x 1 x 1",
       [] {
         // D has one h entry where the call asks for two, so the shape must be checked before
         // D[0][1] is read.
         Tensor4 D(1, Tensor3(1));
         auto out = make_vector_float(ALICE, 1);
         ConvBiasDer(1, 2, 1, 1, D, out);
       }},
      {"dotProduct2: inputs of mixed formats (23, 8) and (7, 8)",
       [] {
         Tensor2 X = make_vector_float<int>(ALICE, 2, 2), Y = make_vector_float<int>(ALICE, 2, 2);
         // Only the last element of the second operand differs, so the check has to reach every
         // element of both inputs.
         Y[1][1] = __fp_op->input<float>(ALICE, 1, 1.0f, 7, 8);
         auto out = make_vector_float(ALICE, 2);
         dotProduct2(2, 2, X, Y, out);
       }},
      {"vectorSum2: an input element is PUBLIC",
       [] {
         Tensor2 M = make_vector_float<int>(ALICE, 1, 2);
         M[0][1] = __public_float_to_fp(1.0f, PUBLIC);
         auto out = make_vector_float(ALICE, 1);
         vectorSum2(1, 2, M, out);
       }},
      {"Softmax2: widths (10, 5) are not supported: needs 8 exponent bits and 2 to 25 mantissa bits",
       [] {
         // Input and output share the same unsupported widths, so the refusal is about the widths
         // and not about a mismatch between the two.
         Tensor2 in(1, std::vector<FPArray>(2, __fp_op->input<float>(ALICE, 1, 1.0f, 10, 5)));
         Tensor2 out = in;
         Softmax2(1, 2, in, out);
       }},
      {"Softmax2: out row 0 has 1 elements, fewer than 2",
       [] {
         Tensor2 in = make_vector_float<int>(ALICE, 1, 2), out = make_vector_float<int>(ALICE, 1, 1);
         Softmax2(1, 2, in, out);
       }},
      {"getLoss: an output element is empty",
       [] {
         auto x = make_vector_float(ALICE, 2);
         // The vector has the right length but its element is default-constructed, so a check of
         // the length alone would let it through.
         std::vector<FPArray> loss(1);
         getLoss(2, x, loss);
       }},
      {"getLoss: sz 3 exceeds a tensor of 2 elements",
       [] {
         auto x = make_vector_float(ALICE, 2), loss = make_vector_float(ALICE, 1);
         getLoss(3, x, loss);
       }},
  };
  for (const auto& c : cases) vesk_test::expect_refusal({"nt=2"}, c.message, c.call);
}

#if !VESK_FLP_BRISEL

namespace {

using FixTensor = std::vector<std::vector<FixArray>>;

// Shares of round(v * 2^s) at width ell: ALICE's value plus a mask both parties draw alike.
FixTensor shared_fix(const std::vector<double>& values, int rows, int cols, int ell, int s, uint64_t seed) {
  // Both parties must call this with the same seed and the same shape, since each element takes
  // one draw and the masks cancel only when the draws match.
  std::mt19937_64 rng(seed);
  FixTensor t(rows);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const auto v = static_cast<int64_t>(std::llround(std::ldexp(values[i * cols + j], s)));
      // Masking to ell bits gives the two's complement form. For -9.5 at scale 12 and width 32,
      // the integer -38912 becomes 2^32 - 38912.
      FixArray x = __fix_op->input(ALICE, 1, static_cast<uint64_t>(v) & ring_mask(ell), true, ell, s);
      const uint64_t r = rng();
      // ALICE adds r and BOB subtracts it modulo 2^ell, so the sum of the shares stays the value
      // while neither share is simply the value or zero.
      x.data[0] = (x.data[0] + (__party == ALICE ? r : 0 - r)) & ring_mask(ell);
      t[i].push_back(x);
    }
  return t;
}

// Opens all elements in one call, in row order, so word k belongs to row k / cols. The integers
// are still scaled by 2^s, and both parties get them.
std::vector<int64_t> reveal_fix(const FixTensor& t) {
  std::vector<FixArray> first;
  for (const auto& row : t)
    for (const auto& x : row) first.push_back(x.subset(0, 1));
  const FixArray r = __fix_op->output(PUBLIC, concat(first));
  std::vector<int64_t> v;
  for (int k = 0; k < r.size; ++k) v.push_back(r.integer(k));
  return v;
}

}  // namespace

// Rows of 3 split over the threads: every result word of every row reaches the output, the same
// words as softmax_fix of all rows on thread 0, near 4096 e^(x - max) / sum.
TEST(FlpSoftmax3, RowsGiveTheFixedPointSoftmaxWords) {
  expect_pass({"nt=4"}, [](FlpChecker& check) {
    const int s1 = 5, s2 = 3, ell = 32, s = 12;
    const std::vector<double> v = {0, -1, -2, 1, 1, 1, 0.5, -9.5, 0, 3, 2.5, -0.25, -4, -4.5, -3.75};
    FixTensor in = shared_fix(v, s1, s2, ell, s, 40);
    FixTensor out(s1);
    for (auto& row : out)
      for (int j = 0; j < s2; ++j) row.push_back(__fix_op->input(ALICE, 1, uint64_t{0}, false, 16, 3));
    Softmax3(s1, s2, in, out);
    bool header = true;
    for (const auto& row : out)
      for (const auto& y : row) header = header && y.ell == ell && y.s == s && y.signed_ && y.size == 1;
    check.local("outputs take the inputs' width and scale", header);

    std::vector<FixArray> rows;
    for (const auto& row : in) {
      std::vector<FixArray> r(row.begin(), row.end());
      rows.push_back(concat(r));
    }
    // The second member of softmax_fix's result holds one array per row; joined and opened, they
    // line up index by index with reveal_fix(out).
    const FixArray whole = __fix_op->output(PUBLIC, concat(__fp_math->softmax_fix(rows).second));
    const std::vector<int64_t> got = reveal_fix(out);
    for (int k = 0; k < s1 * s2; ++k) {
      const int i = k / s2;
      double mx = v[i * s2], sum = 0;
      // The expected value is taken relative to the row's maximum, which leaves the quotient
      // unchanged. The row 1, 1, 1 gives 4096 / 3, about 1365.
      for (int j = 0; j < s2; ++j) mx = std::max(mx, v[i * s2 + j]);
      for (int j = 0; j < s2; ++j) sum += std::exp(v[i * s2 + j] - mx);
      const double expect = 4096 * std::exp(v[k] - mx) / sum;
      check.local("word " + std::to_string(k) + " as softmax_fix's", got[k] == whole.integer(k));
      // The tolerance is 0.004 * 4096 + 2, about 18.4 units or 0.0045 of the full scale. Agreement
      // with softmax_fix is exact, while closeness to the true softmax is only approximate.
      check.local("word " + std::to_string(k) + " near " + std::to_string(expect) + ": " + std::to_string(got[k]),
                  std::fabs(got[k] - expect) <= 0.004 * 4096 + 2);
    }
  });
}

// What softmax_fix cannot compute is refused before any worker starts.
TEST(FlpSoftmax3, InputsOutsideTheFixedPointDomainAreRefused) {
  auto call = [](int s1, int s2, int ell, int s) {
    // The sizes are captured by value because the outer call has returned by the time the case
    // runs.
    return [=] {
      FixTensor in(s1, std::vector<FixArray>(s2, __fix_op->input(ALICE, 1, uint64_t{0}, true, ell, s)));
      FixTensor out = in;
      Softmax3(s1, s2, in, out);
    };
  };
  // Every case breaks one condition and keeps the others, so the message can only come from that
  // one. The row limit follows from 128 * 4096 = 2^19, while 127 * 4096 = 520192 stays below it.
  struct Case {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"Softmax3: scale 10; the fixed-point softmax works at scale 12 only", call(1, 3, 32, 10)},
      {"Softmax3: width 18 outside 19..51", call(2, 3, 18, 12)},
      {"Softmax3: width 52 outside 19..51", call(1, 2, 52, 12)},
      {"Softmax3: rows of 128 values can sum to 2^19 at scale 12; at most 127 per row", call(1, 128, 32, 12)},
      {"Softmax3: inputs of mixed widths and scales (32, 12) and (32, 11)",
       [] {
         FixTensor in(1, std::vector<FixArray>(2, __fix_op->input(ALICE, 1, uint64_t{0}, true, 32, 12)));
         // Only the scale in the header is changed, and only on the second element, so checking
         // the first element alone would not notice it.
         in[0][1].s = 11;
         FixTensor out = in;
         Softmax3(1, 2, in, out);
       }},
      {"Softmax3: an input element is PUBLIC",
       [] {
         FixTensor in(1, std::vector<FixArray>(2, __fix_op->input(PUBLIC, 1, uint64_t{0}, true, 32, 12)));
         FixTensor out = in;
         Softmax3(1, 2, in, out);
       }},
  };
  for (const auto& c : cases) vesk_test::expect_refusal({"nt=2"}, c.message, c.call);
  // 127 values per row is inside.
  expect_pass({"nt=1"}, [](FlpChecker& check) {
    FixTensor in = shared_fix(std::vector<double>(127, 0.0), 1, 127, 32, 12, 50), out = in;
    Softmax3(1, 127, in, out);
    const std::vector<int64_t> got = reveal_fix(out);
    // The integer quotient 4096 / 127 is 32, so 30 to 34 is accepted. Only the first word is
    // compared.
    check.local("127 equal values give about 4096 / 127", std::abs(got[0] - 4096 / 127) <= 2);
  });
}

#endif
