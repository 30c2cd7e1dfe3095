/*
 * Pins the cleartext softmax, tanh, logarithm, loss, Relu, element-wise, sum, product and
 * optimizer functions to small results worked out by hand. Each test builds its own vectors, lets
 * the function fill an output argument and compares, so the tests share no state and can run in
 * any order. Comparison is exact where single-precision rounding fixes the result, and within a
 * tolerance where exponentials or Adam's corrections come in. Outputs often start from a value the
 * function would not produce, which exposes entries it skipped or wrongly touched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cleartext/plain_flp_api.h"
#include "flp_tensors.h"

using flp_test::bits;
using flp_test::matrix;

TEST(PlainFlpSoftmax, RowsFollowTheExponentialsOfTheirDistanceFromTheMaximum) {
  struct Case {
    const char* why;
    FlpVec x, want;
    float tol;
  };
  // For 1, 2, 3 the distances from the maximum are -2, -1, 0, the exponentials 0.1353, 0.3679, 1
  // and their sum 1.5032, hence 0.0900, 0.2447, 0.6652. For 1000, 1000 both distances are 0, while
  // e^1000 itself would overflow. A tolerance of 0 asks for equality.
  const Case cases[] = {
      {"one element is certain", {2.5f}, {1.0f}, 0.0f},
      {"1, 2, 3", {1.0f, 2.0f, 3.0f}, {0.0900f, 0.2447f, 0.6652f}, 1e-4f},
      {"e^-200 underflows, the maximum's e^0 stays 1", {0.0f, 200.0f}, {0.0f, 1.0f}, 0.0f},
      {"large equal values do not overflow", {1000.0f, 1000.0f}, {0.5f, 0.5f}, 0.0f},
  };
  for (const auto& c : cases) {
    // No probability is negative, so a -1 left in y marks an element that was not written.
    FlpVec x = c.x, y(x.size(), -1.0f);
    Softmax1(static_cast<int>(x.size()), x, y);
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], c.want[i], c.tol) << c.why << " at " << i;
  }
  // Each row of Softmax2 over its first s2 values; the rest of the row and rows from s1 on stay.
  FlpMat X = {{1.0f, 2.0f, 3.0f, 50.0f}, {0.0f, 200.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
  // The 50 in column 3 would dominate row 0 if it were read, so Y[0][2] also shows that the
  // maximum is taken over the first three values.
  FlpMat Y = matrix(3, 4, -1.0f);
  Softmax2(2, 3, X, Y);
  EXPECT_NEAR(Y[0][2], 0.6652f, 1e-4f);
  EXPECT_EQ(Y[0][3], -1.0f);
  EXPECT_EQ(Y[1][1], 1.0f);
  EXPECT_EQ(Y[1][0], 0.0f);
  EXPECT_EQ(Y[2][0], -1.0f);
}

TEST(PlainFlpTanh, IsTheLibrarysSinglePrecisionTanhAndSaturatesWithoutNaN) {
  FlpVec x = {0.0f, 1.0f, -20.0f, 50.0f, -50.0f}, y(5);
  Tanh(5, x, y);
  EXPECT_EQ(bits(y[0]), bits(0.0f));
  EXPECT_NEAR(y[1], 0.76159f, 1e-5f);
  // tanh(20) differs from 1 by about 2e^-40, far less than the spacing of floats near 1, so the
  // rounded result is exactly 1 in magnitude.
  EXPECT_EQ(y[2], -1.0f);
  EXPECT_EQ(y[3], 1.0f);  // a form through expf would give inf / inf
  EXPECT_EQ(y[4], -1.0f);
  FlpVec e = {1.0f, std::exp(2.0f)}, l(2);
  Ln(2, e, l);
  EXPECT_EQ(l[0], 0.0f);
  // The argument is e² already rounded to float, so its logarithm need not be exactly 2.
  EXPECT_NEAR(l[1], 2.0f, 1e-6f);
}

TEST(PlainFlpLosses, ScaleBySizeWithTheTwinsOwnFactors) {
  FlpVec x = {1.0f, 2.0f, 3.0f, 4.0f}, loss(1);
  getLoss(4, x, loss);
  EXPECT_EQ(loss[0], -2.5f);  // -S/n: back end Tolvane's sign

  // Only column 0 counts, whatever the other columns hold and whatever s2 says.
  for (int s2 : {1, 3, 100}) {
    // The 1e30 would overflow when squared and make the loss infinite if column 2 were read. The
    // s2 of 100 goes well past the three columns stored, so it must not steer a loop over them.
    FlpMat P = {{1.0f, 9.0f, -4.0f}, {2.0f, 7.0f, 1e30f}}, T = {{3.0f, -5.0f, 0.0f}, {2.0f, 1.0f, 2.0f}};
    FlpVec mse(1);
    computeMSELoss(2, s2, P, T, mse);
    EXPECT_EQ(mse[0], 1.0f) << "s2 " << s2;  // (4 + 0) / (2·2)
  }

  // (P - T) / s1: s1 = 2 halves every difference, whatever s2 is.
  for (int s2 : {1, 3}) {
    FlpMat P = {{3.0f, 1.0f, -2.0f}, {0.5f, 4.0f, 8.0f}}, T = {{1.0f, 2.0f, 2.0f}, {0.0f, 4.0f, -8.0f}};
    // Columns from s2 on must keep the 99.
    FlpMat D = matrix(2, 3, 99.0f);
    getOutDer(2, s2, P, T, D);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_EQ(D[i][j], j < s2 ? (P[i][j] - T[i][j]) / 2.0f : 99.0f) << i << "," << j << " s2 " << s2;
  }
}

TEST(PlainFlpRelu, MaskIsLessThanZeroAndSelectionFollowsTheFlag) {
  // -1e-30 checks that the mask tests the sign and has no threshold near zero. Both zeros are
  // compared through bits, since == does not tell 0.0 from -0.0.
  FlpVec x = {-2.0f, 3.0f, 0.0f, -0.0f, -1e-30f}, y(5, 7.0f);
  FlpMask mask(5, true);
  Relu(5, x, y, mask);
  const FlpVec want = {0.0f, 3.0f, 0.0f, -0.0f, 0.0f};
  const FlpMask want_mask = {true, false, false, false, true};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bits(y[i]), bits(want[i])) << i;
    EXPECT_EQ(mask[i], want_mask[i]) << i;
  }
  EXPECT_TRUE(std::signbit(y[3])) << "-0.0 is not negative: mask 0 and the output keeps its sign";

  // With the Relu mask and flag true IfElse passes the non-negative inputs; flag false the others.
  FlpVec g = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f}, through(5), blocked(5);
  IfElse(5, g, mask, through, true);
  IfElse(5, g, mask, blocked, false);
  // The two calls split g: each element reaches one output and leaves 0 in the other. The values
  // of g are nonzero, so a swapped flag shows at every index.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(through[i], mask[i] ? 0.0f : g[i]) << i;
    EXPECT_EQ(blocked[i], mask[i] ? g[i] : 0.0f) << i;
  }
}

TEST(PlainFlpElementWise, EachElementIsOneRoundedOperation) {
  FlpVec a = {1.0f, 1e-45f, 3.0f, 1.0f}, b = {3.0f, 2.0f, 0.0f, 1e-8f}, c(4);
  ElemWiseDiv(4, a, b, c);
  EXPECT_EQ(c[0], 1.0f / 3.0f);
  EXPECT_EQ(c[1], 0.0f);  // the denormal halves to zero (ties to even)
  EXPECT_TRUE(std::isinf(c[2]));
  ElemWiseAdd(4, a, b, c);
  // Floats just above 1 are about 1.2e-7 apart, and 1e-8 is less than half of that.
  EXPECT_EQ(c[3], 1.0f);  // 1 + 1e-8 rounds back to 1 in single precision
  ElemWiseSub(4, a, a, c);
  EXPECT_EQ(c[0], 0.0f);
  ElemWiseMul(4, a, b, c);
  EXPECT_EQ(c[0], 3.0f);
}

// Sums are sequential float accumulators in increasing index order: {1, 1e8, -1e8} loses the 1 in
// the second addition and gives 0, {1e8, -1e8, 1} gives 1.
TEST(PlainFlpSums, AddInIncreasingIndexOrderInSinglePrecision) {
  struct Order {
    FlpVec terms;
    float sum;
  };
  // Near 1e8 neighbouring floats are 8 apart, so adding 1 changes nothing there.
  const Order orders[] = {{{1.0f, 1e8f, -1e8f}, 0.0f}, {{1e8f, -1e8f, 1.0f}, 1.0f}};
  for (const auto& o : orders) {
    const FlpVec t = o.terms;
    // Each lambda reduces one function to the sum of the same three terms. They hold t by
    // reference and so have to be called within this iteration.
    std::vector<std::pair<const char*, std::function<float()>>> sums = {
        {"MatMul", [&] {
           FlpMat A = {t}, B = {{1.0f}, {1.0f}, {1.0f}}, C = matrix(1, 1);
           MatMul(1, 3, 1, A, B, C);
           return C[0][0];
         }},
        {"dotProduct2", [&] {
           FlpMat A = {t}, B = {{1.0f, 1.0f, 1.0f}};
           FlpVec out(1);
           dotProduct2(1, 3, A, B, out);
           return out[0];
         }},
        {"getBiasDer", [&] {
           FlpMat D = {{t[0]}, {t[1]}, {t[2]}};
           FlpVec out(1);
           getBiasDer(3, 1, D, out);
           return out[0];
         }},
        {"vsumIfElse", [&] {
           // The masked 5 sits between the terms so that adding it would show: 1e8 + 5 rounds to
           // 1e8 + 8, and the second order would end at 9 instead of 1.
           FlpMat X = {{t[0], 5.0f, t[1], t[2]}};
           FlpMask2 cond = {{true, false, true, true}};
           FlpVec out(1);
           vsumIfElse(1, 4, X, cond, out);
           return out[0];
         }},
        {"ConvBiasDer", [&] {
           // The terms run through images, then rows, then columns; the last 0 only fills the
           // shape.
           FlpTensor4 D = {{{{t[0]}, {t[1]}}}, {{{t[2]}, {0.0f}}}};
           FlpVec out(1);
           ConvBiasDer(2, 1, 2, 1, D, out);
           return out[0];
         }},
        {"-getLoss", [&] {
           FlpVec x = t, loss(1);
           getLoss(3, x, loss);
           // Undoes the sign and the division by 3. For a sum of 1, the rounded third times 3
           // rounds back to exactly 1.
           return -loss[0] * 3.0f;
         }},
    };
    for (auto& s : sums) EXPECT_EQ(s.second(), o.sum) << s.first << " of " << t[0] << ", " << t[1] << ", " << t[2];
  }
}

TEST(PlainFlpProducts, MatricesAndBiasesByTheirFormulas) {
  FlpMat A = {{1.0f, 2.0f}, {3.0f, 4.0f}, {5.0f, 6.0f}}, B = {{1.0f, 0.0f, -1.0f}, {2.0f, 1.0f, 0.5f}};
  FlpMat C = matrix(3, 3);
  MatMul(3, 2, 3, A, B, C);
  // Entry [0][2] is 1 * -1 + 2 * 0.5 = 0. All values here are small multiples of 0.5, so no
  // operation rounds and equality is fair.
  const FlpMat want = {{5.0f, 2.0f, 0.0f}, {11.0f, 4.0f, -1.0f}, {17.0f, 6.0f, -2.0f}};
  EXPECT_EQ(C, want);
  FlpVec bias = {10.0f, -1.0f};
  FlpMat S = matrix(3, 2);
  GemmAdd(3, 2, A, bias, S);
  EXPECT_EQ(S, (FlpMat{{11.0f, 1.0f}, {13.0f, 3.0f}, {15.0f, 5.0f}}));
  FlpVec dots(3);
  dotProduct2(3, 2, A, A, dots);
  // Rows of A with themselves: 1 + 4, 9 + 16 and 25 + 36.
  EXPECT_EQ(dots, (FlpVec{5.0f, 25.0f, 61.0f}));
  FlpVec bd(2);
  getBiasDer(3, 2, A, bd);
  EXPECT_EQ(bd, (FlpVec{9.0f, 12.0f}));
}

TEST(PlainFlpEmpty, ZeroCountsWriteNothingZeroInnerLengthsGiveZeroLossesNaN) {
  FlpVec x = {3.0f}, y = {-1.0f}, loss = {5.0f};
  Softmax1(0, x, y);
  EXPECT_EQ(y[0], -1.0f);
  getLoss(0, x, loss);
  // The empty sum is divided by a count of 0, and 0 / 0 is NaN; the earlier 5 shows that the loss
  // is written even then.
  EXPECT_TRUE(std::isnan(loss[0]));
  FlpMat P = matrix(1, 1, 2.0f), T = matrix(1, 1, 1.0f);
  loss[0] = 5.0f;
  computeMSELoss(0, 1, P, T, loss);
  EXPECT_TRUE(std::isnan(loss[0]));

  // With an inner length of 0 each output is an empty sum, so the 7s must be replaced by 0.
  FlpMat A = matrix(2, 0), B = matrix(0, 3), C = matrix(2, 3, 7.0f);
  MatMul(2, 0, 3, A, B, C);
  EXPECT_EQ(C, matrix(2, 3, 0.0f));
  FlpVec out = {7.0f, 7.0f};
  dotProduct2(2, 0, A, A, out);
  EXPECT_EQ(out, (FlpVec{0.0f, 0.0f}));
  FlpMask2 cond(2);
  out = {7.0f, 7.0f};
  vsumIfElse(2, 0, A, cond, out);
  EXPECT_EQ(out, (FlpVec{0.0f, 0.0f}));

  FlpMat Cz = matrix(1, 1, 7.0f);
  MatMul(0, 1, 1, P, T, Cz);
  // x serves as weights and gradient at once; a single step would turn it into 3 - 1 * 3 = 0.
  updateWeights(0, 1.0f, x, x);
  EXPECT_EQ(Cz[0][0], 7.0f);
  EXPECT_EQ(x[0], 3.0f);
}

TEST(PlainFlpUpdates, GradientAndMomentumSteps) {
  FlpVec W = {1.0f, -2.0f}, G = {0.5f, 4.0f};
  updateWeights(2, 0.25f, W, G);
  EXPECT_EQ(W, (FlpVec{0.875f, -3.0f}));

  // beta = 0 stores the gradient; beta = 0.9 forms (1 - beta)·G in double, beta·Mom in float.
  FlpVec W0 = {1.0f}, G0 = {0.3f}, M0 = {5.0f};
  updateWeightsMomentum(1, 0.5f, 0.0f, W0, G0, M0);
  EXPECT_EQ(M0[0], 0.3f);
  EXPECT_EQ(W0[0], 1.0f - 0.5f * 0.3f);
  FlpVec W9 = {1.0f}, G9 = {0.3f}, M9 = {0.7f};
  updateWeightsMomentum(1, 0.5f, 0.9f, W9, G9, M9);
  // Repeats the mix of double and float with one final rounding, because an all-float formula may
  // differ in the last bit and the comparison is exact.
  const float mom = static_cast<float>((1.0 - double(0.9f)) * double(0.3f) + double(0.9f * 0.7f));
  EXPECT_EQ(M9[0], mom);
  EXPECT_EQ(W9[0], 1.0f - 0.5f * mom);
}

TEST(PlainFlpAdam, TakesAPlainStepNumberAndKeepsUncorrectedMoments) {
  const float lr = 0.01f, b1 = 0.9f, b2 = 0.999f, eps = 1e-8f;
  // G = 0: the moments only decay; where M is 0 too, W stays.
  FlpVec W = {1.0f, -2.0f}, G = {0.0f, 0.0f}, M = {0.5f, 0.0f}, V = {0.25f, 1.0f};
  updateWeightsAdam(2, 3, lr, b1, b2, eps, W, G, M, V);
  EXPECT_EQ(M, (FlpVec{b1 * 0.5f, 0.0f}));
  EXPECT_EQ(V, (FlpVec{b2 * 0.25f, b2 * 1.0f}));
  EXPECT_NE(W[0], 1.0f);
  EXPECT_EQ(W[1], -2.0f);

  // The first step's correction turns M into G: W moves by about lr against the gradient's sign.
  FlpVec W1 = {0.0f, 0.0f}, G1 = {3.0f, -0.02f}, M1 = {0.0f, 0.0f}, V1 = {0.0f, 0.0f};
  updateWeightsAdam(2, 1, lr, b1, b2, eps, W1, G1, M1, V1);
  // The step hardly depends on the gradient's size: 3 and -0.02 both move W by about 0.01.
  EXPECT_NEAR(W1[0], -lr, 1e-6f);
  EXPECT_NEAR(W1[1], lr, 1e-6f);

  // t is not advanced: two calls with the same t apply the same correction, unlike t then t + 1.
  auto two_steps = [&](int t1, int t2) {
    FlpVec w = {0.5f}, g = {0.25f}, m = {0.1f}, v = {0.01f};
    updateWeightsAdam(1, t1, lr, b1, b2, eps, w, g, m, v);
    const float after_first = w[0];
    updateWeightsAdam(1, t2, lr, b1, b2, eps, w, g, m, v);
    return std::make_pair(after_first, w[0]);
  };
  const auto same = two_steps(2, 2), next = two_steps(2, 3);
  EXPECT_EQ(same.first, next.first);
  EXPECT_NE(same.second, next.second);
}
