// The loss, the output derivative and the scalings against cleartext arithmetic rounded to the
// format, the sizes without effect and the refusals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flp/backend_variant.h"
#include "flp_session.h"

using vesk_test::FlpChecker;
using vesk_test::round_to_width;
using vesk_test::expect_pass;
using vesk_test::flatten;
using vesk_test::shared_floats;
using vesk_test::shared_matrix;

// Squares of the column-0 differences 1, 2, 0 and -3 sum to 14: the loss is -14/4 with Tolvane and
// +14/4 with Brisel, whatever the other columns, s2 and the operands' order.
TEST(FlpLoss, MeanSquaredErrorReadsColumnZeroOnly) {
  // With s1 = 4 the mean divides by the row count alone. Dividing by the 12 elements that s2 = 3
  // implies would give 14/12 instead of 14/4.
  expect_pass({"nt=3"}, [](FlpChecker& check) {
    const float expect = flp_backend::kBrisel ? 3.5f : -3.5f;
    Tensor2 X = shared_matrix({1, 9, 9, 2, 9, 9, 3, 9, 9, 4, 9, 9}, 4, 3, 1);
    Tensor2 Y = shared_matrix({2, 0, 1, 4, 5, 6, 3, 7, 8, 1, 2, 3}, 4, 3, 2);
    std::vector<FPArray> L = make_vector_float(ALICE, 2);
    computeMSELoss(4, 3, X, Y, L);
    check.floats("loss", L, {expect});
    // Column 0 still holds 1, 2, 3, 4, while the other columns change and one of them holds 1e6,
    // so a read outside column 0 would swamp the 3.5. The next call also passes s2 = 1 with rows
    // of three elements: rows may be longer than s2.
    Tensor2 X2 = shared_matrix({1, -5, 0.5f, 2, 7, 1, 3, 0, 0, 4, 1e6f, -2}, 4, 3, 3);
    computeMSELoss(4, 1, X2, Y, L);
    check.floats("loss with other columns 1 and 2 and s2", L, {expect});
    // Swapping the operands negates each difference but not its square, so the sign of the loss
    // cannot come from their order.
    computeMSELoss(4, 3, Y, X, L);
    check.floats("loss with X and Y swapped", L, {expect});
  });
}

// The difference times 2/(s1 s2) rounded to float; D takes the difference's format and size.
TEST(FlpLoss, OutputDerivativeScalesTheDifference) {
  expect_pass({"nt=2"}, [](FlpChecker& check) {
    const std::vector<float> x = {1.5f, -2, 3, 0.25f, 7, -1}, y = {0.5f, 2, 3, -0.75f, 1, 1};
    Tensor2 X = shared_matrix(x, 2, 3, 10), Y = shared_matrix(y, 2, 3, 11);
    // D starts with elements that differ from the expected result in value (9), mantissa width (7)
    // and size (2). The format check below can therefore pass only if getOutDer replaces them
    // instead of writing into what was there.
    Tensor2 D(2);
    for (auto& row : D)
      for (int j = 0; j < 3; ++j) row.push_back(__fp_op->input<float>(BOB, 2, 9.0f, 7, 8));
    getOutDer(2, 3, X, Y, D);
    // The factor is rounded to float first, then each product once more. The differences are exact
    // floats and the product is taken in double, which holds it exactly, so round_to_width does
    // the only rounding. For 7 - 1 = 6, the product 6c lies just above 2 and rounds to 2.
    const float c = static_cast<float>(2.0 / 6);
    std::vector<float> expect;
    for (int k = 0; k < 6; ++k) expect.push_back(round_to_width(double(x[k] - y[k]) * c, 23));
    check.floats("2 x 3", flatten(D), expect);
    bool format = true;
    for (const auto& d : flatten(D)) format = format && d.m_bits == 23 && d.e_bits == 8 && d.size == 1;
    check.local("D takes the difference's format", format);

    Tensor2 X1 = shared_matrix({0.75f}, 1, 1, 12), Y1 = shared_matrix({-0.5f}, 1, 1, 13);
    Tensor2 D1 = make_vector_float<int>(ALICE, 1, 1);
    getOutDer(1, 1, X1, Y1, D1);
    check.floats("1 x 1: exactly 2.0 times the difference", D1[0], {2.5f});
  });
}

TEST(FlpLoss, ScalingsAndTheUniformVector) {
  expect_pass({"nt=2", "mbits=7"}, [](FlpChecker& check) {
    auto in = shared_floats({1.5f, -2, 0, 96}, 20);
    auto out = make_vector_float(BOB, 4);
    scalarMultiplication(4, 0.0f, in, out);
    check.floats("times 0", out, {0, 0, 0, 0});
    // With sz 3 the last element keeps the 0 left by the call before; had it been computed, it
    // would be 96 * -0.5 = -48.
    scalarMultiplication(3, -0.5f, in, out);
    check.floats("times -0.5, out[3] kept", out, {-0.75f, 1, 0, 0});

    // These elements have 23 mantissa bits although the run is set to 7. At 7 bits 1/3 would round
    // to 171/512 = 0.333984375, so the check tells the two formats apart. The 7 in the last place
    // shows whether the call writes past sz.
    std::vector<FPArray> u = {__fp_op->input<float>(ALICE, 1, 0.0f, 23, 8), __fp_op->input<float>(ALICE, 1, 0.0f, 23, 8),
                              __fp_op->input<float>(ALICE, 1, 0.0f, 23, 8), __fp_op->input<float>(ALICE, 1, 7.0f, 23, 8)};
    AllOneDividedBySizeArray(3, u);
    const float third = static_cast<float>(1.0 / 3);
    check.floats("1/3 in out[0]'s format, out[3] untouched", u, {third, third, third, 7.0f});
  });
}

// Sizes of zero or below change nothing and send nothing.
TEST(FlpLoss, NonPositiveSizesHaveNoEffect) {
  expect_pass({"nt=2"}, [](FlpChecker& check) {
    Tensor2 none;
    auto v = shared_floats({1, 2}, 30);
    const auto kept = v;
    // The counter is read after v is shared, so that traffic from the sharing is not counted
    // against the calls below.
    const float before = __get_comm();
    computeMSELoss(0, 1, none, none, v);
    getOutDer(0, 3, none, none, none);
    // s1 = 2 asks for rows that the empty tensors lack. The zero s2 has to end the call before the
    // row check, which would otherwise end the run.
    getOutDer(2, 0, none, none, none);
    getOutDer(-1, -1, none, none, none);
    scalarMultiplication(0, 2.0f, v, v);
    AllOneDividedBySizeArray(-1, v);
    AllOneDividedBySizeArray(0, v);
    getLoss(0, v, v);
    check.local("no traffic", __get_comm() == before);
    check.same_words("kept", v, concat(std::vector<FPArray>(kept.begin(), kept.end())));
  });
}

TEST(FlpLoss, BadShapesEndTheRunNamingTheFunction) {
  // Each call is stored as a function, so its tensors are built when expect_refusal runs it, and a
  // case that ends its run leaves the remaining ones to be tried.
  struct Case {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"computeMSELoss: Y has 3 rows, fewer than 4",
       [] {
         Tensor2 X = make_vector_float<int>(ALICE, 4, 1), Y = make_vector_float<int>(ALICE, 3, 1);
         auto L = make_vector_float(ALICE, 1);
         computeMSELoss(4, 1, X, Y, L);
       }},
      {"computeMSELoss: X row 1 has 0 elements, fewer than 1",
       [] {
         // Y is copied while X is still whole, so only X is short. X keeps its two rows, which
         // lets the row count pass and leaves the emptied row to be found.
         Tensor2 X = make_vector_float<int>(ALICE, 2, 1), Y = X;
         X[1].clear();
         auto L = make_vector_float(ALICE, 1);
         computeMSELoss(2, 1, X, Y, L);
       }},
      {"getOutDer: D row 1 has 2 elements, fewer than 3",
       [] {
         // D is shortened after the copy, so X stays valid as both operands and the refusal can
         // only concern D.
         Tensor2 X = make_vector_float<int>(ALICE, 2, 3), D = X;
         D[1].pop_back();
         getOutDer(2, 3, X, X, D);
       }},
      {"scalarMultiplication: sz 3 exceeds a tensor of 2 elements",
       [] {
         // Only the input is short here: out has the 3 elements asked for, and the 2 in the
         // message is the size of in.
         auto in = make_vector_float(ALICE, 2), out = make_vector_float(ALICE, 3);
         scalarMultiplication(3, 2.0f, in, out);
       }},
      {"AllOneDividedBySizeArray: sz 2 exceeds a tensor of 1 elements",
       [] {
         auto out = make_vector_float(ALICE, 1);
         AllOneDividedBySizeArray(2, out);
       }},
  };
  for (const auto& c : cases) vesk_test::expect_refusal({"nt=2"}, c.message, c.call);
}
