// The widths: every format the command line accepts computes every element-wise function, matrix
// product and reduction against cleartext arithmetic rounded to that format; the command line
// refuses the other widths (status 2); a function with a narrower domain computes at its edges
// and refuses a tensor just outside them (status 1, naming itself and the widths); tensors too
// large to make end with status 1 naming the constructor. Two processes per case, never a signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "flp/backend_variant.h"
#include "flp_session.h"
#include "support/address_limit.h"

using vesk_test::FlpChecker;
using vesk_test::kNewThrowsWhenRefused;
using vesk_test::limit_growth;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// v rounded to (m_bits, e_bits): to nearest, ties to even or (half_up) away from zero; exponents
// below 1 flush to zero and above 2^e_bits - 2 saturate to infinity.
double to_format(double v, int m_bits, int e_bits, bool half_up = false) {
  if (v == 0 || !std::isfinite(v)) return v;
  int ex;
  const double q = std::ldexp(std::frexp(v, &ex), m_bits + 1);
  const double r =
      std::ldexp(half_up ? std::copysign(std::floor(std::fabs(q) + 0.5), q) : std::nearbyint(q), ex - m_bits - 1);
  std::frexp(r, &ex);
  const long double biased = (ex - 1) + (std::ldexp(1.0L, e_bits - 1) - 1);
  if (biased < 1) return std::copysign(0.0, v);
  if (biased > std::ldexp(1.0L, e_bits) - 2) return std::copysign(kInf, v);
  return r;
}

// Secret shares of the values in (m_bits, e_bits), entered by ALICE and re-randomised.
std::vector<FPArray> shared(const std::vector<double>& values, int m_bits, int e_bits, uint64_t seed) {
  std::vector<FPArray> v;
  for (double x : values) v.push_back(__fp_op->input<double>(ALICE, 1, x, m_bits, e_bits));
  vesk_test::reshare(v, seed);
  return v;
}

std::vector<double> clear(FlpChecker& check, const std::vector<FPArray>& v, size_t n) {
  return check.reveal(v, static_cast<int>(n)).get_native_type<double>();
}

// Element 0 of the first want.size() arrays equal to want (+0 and -0 alike), or within `ulps`
// units in the last place of an m_bits mantissa.
void expect_values(FlpChecker& check, const std::string& what, const std::vector<FPArray>& got,
                   const std::vector<double>& want, int m_bits = 0, double ulps = 0) {
  const std::vector<double> g = clear(check, got, want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    bool ok = g[k] == want[k];
    if (!ok && ulps > 0 && std::isfinite(want[k]) && want[k] != 0) {
      int ex;
      std::frexp(want[k], &ex);
      ok = std::fabs(g[k] - want[k]) <= ulps * std::ldexp(1.0, ex - 1 - m_bits);
    }
    if (!ok) {
      std::fprintf(stderr, "%s[%zu]: got %.17g, expected %.17g\n", what.c_str(), k, g[k], want[k]);
      ++check.failures;
    }
  }
}

std::vector<FPArray> outputs(size_t n) { return make_vector_float(ALICE, n); }

std::string widths_name(int m_bits, int e_bits) { return "m" + std::to_string(m_bits) + "_e" + std::to_string(e_bits); }

// ---- the accepted corners ---------------------------------------------------------------------------

// Every element-wise function, both matrix products, the sums, the dot product, the loss, max
// pooling, the descent update and (within its 24 bits) the square root at the command line's
// widths. The inputs lie in [1, 4), which 2 exponent bits hold with 2 mantissa bits, and the
// products of the matrices and dot products are exact, so both back ends' sums round the same
// exact value. The model takes every constant as the format holds it: 0.5 and 0.25 are zeros of
// 2 exponent bits.
void check_general(FlpChecker& check, int M, int E) {
  const bool brisel = flp_backend::kBrisel;
  auto r = [&](double v) { return to_format(v, M, E); };
  auto r_sum = [&](double v) { return to_format(v, M, E, brisel); };  // Brisel rounds its exact sums half up
  const std::string at = " at " + widths_name(M, E);
  const std::vector<double> A = {1.5, -2, 1.25, 0, 3, -1.75, 1, 2.5};
  const std::vector<double> B = {2, 1.5, -3, 1, 1, 1.25, -1.25, 3};
  const size_t n = A.size();
  auto a = shared(A, M, E, 1), b = shared(B, M, E, 2);
  auto map2 = [&](const std::function<double(double, double)>& f) {
    std::vector<double> v;
    for (size_t k = 0; k < n; ++k) v.push_back(f(A[k], B[k]));
    return v;
  };
  auto out = outputs(n);

  ElemWiseAdd(n, a, b, out);
  expect_values(check, "add" + at, out, map2([&](double x, double y) { return r(x + y); }));
  ElemWiseSub(n, a, b, out);
  expect_values(check, "sub" + at, out, map2([&](double x, double y) { return r(x - y); }));
  ElemWiseMul(n, a, b, out);
  expect_values(check, "mul" + at, out, map2([&](double x, double y) { return r(x * y); }));
  ElemWiseDiv(n, a, b, out);
  expect_values(check, "div" + at, out, map2([&](double x, double y) { return r(x / y); }));
  SubtractOne(n, a, out);
  expect_values(check, "1 - a" + at, out, map2([&](double x, double) { return r(1 - x); }));
  std::vector<uint8_t> cond;
  for (size_t k = 0; k < n; ++k) cond.push_back(k % 3 == 0 ? 1 : 0);
  auto c = vesk_test::shared_bits(cond, 3);
  IfElse(n, a, c, out, false);
  std::vector<double> chosen;
  for (size_t k = 0; k < n; ++k) chosen.push_back(cond[k] ? A[k] : 0.0);
  expect_values(check, "cond ? a : 0" + at, out, chosen);
  auto mask = make_vector_bool(ALICE, n);
  Relu(n, a, out, mask);
  expect_values(check, "relu" + at, out, map2([](double x, double) { return x < 0 ? 0.0 : x; }));
  std::vector<uint8_t> signs;
  for (double x : A) signs.push_back(x < 0 ? 1 : 0);
  check.bits("relu mask" + at, mask, signs);
  Leaky_Relu(n, 0.25f, a, out, mask);
  expect_values(check, "leaky relu" + at, out, map2([&](double x, double) { return x < 0 ? r(r(0.25) * x) : x; }));

  // C = X Y, every product 2^k or 1.5 2^k.
  const std::vector<double> X = {1, 1.5, 2, 1}, Y = {1, -1.5, 1, 1};
  std::vector<double> C;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) C.push_back(r_sum(X[2 * i] * Y[j] + X[2 * i + 1] * Y[2 + j]));
  auto xs = shared(X, M, E, 4), ys = shared(Y, M, E, 5);
  Tensor2 Xt = {{xs[0], xs[1]}, {xs[2], xs[3]}}, Yt = {{ys[0], ys[1]}, {ys[2], ys[3]}};
  Tensor2 Ct = make_vector_float<int>(ALICE, 2, 2);
  MatMul(2, 2, 2, Xt, Yt, Ct);
  expect_values(check, "MatMul" + at, vesk_test::flatten(Ct), C);
  std::vector<FPMatrix> L = {FPMatrix(2, 2, concat(xs)), FPMatrix(2, 2, concat(ys))};
  std::vector<FPMatrix> R = {FPMatrix(2, 2, concat(ys)), FPMatrix(2, 2, concat(xs))};
  const std::vector<FPMatrix> P = batched_matrix_multiplication(L, R);
  std::vector<FPArray> first;
  for (int k = 0; k < 4; ++k) first.push_back(P[0].subset(k, k + 1));
  expect_values(check, "batched product" + at, first, C);

  // Rows of two terms: one rounding of the exact sum in either back end.
  Tensor2 rows = {{a[0], a[1]}, {a[2], a[3]}, {a[4], a[5]}, {a[6], a[7]}};
  auto sums = outputs(4);
  vectorSum2(4, 2, rows, sums);
  std::vector<double> S;
  for (int k = 0; k < 4; ++k) S.push_back(r_sum(A[2 * k] + A[2 * k + 1]));
  expect_values(check, "vectorSum2" + at, sums, S);
  auto pm = shared({1, 1, 1, -1}, M, E, 6);
  Tensor2 dx = {{a[0], a[1]}, {a[2], a[3]}}, dy = {{pm[0], pm[1]}, {pm[2], pm[3]}};
  auto dots = outputs(2);
  dotProduct2(2, 2, dx, dy, dots);
  expect_values(check, "dotProduct2" + at, dots, {r_sum(A[0] + A[1]), r_sum(A[2] - A[3])});
  std::vector<FPArray> two = {a[0], a[1]};
  auto loss = outputs(1);
  getLoss(2, two, loss);
  expect_values(check, "getLoss" + at, loss, {r(r(brisel ? 0.5 : -0.5) * r_sum(A[0] + A[1]))});

  Tensor4 I = make_vector_float<int, int, int>(ALICE, 1, 1, 4, 1);
  for (int k = 0; k < 4; ++k) I[0][0][k][0] = a[k];
  Tensor4 O = make_vector_float<int, int, int>(ALICE, 1, 1, 1, 1);
  BoolTensor4 Bm(1, std::vector<BoolTensor2>(1, BoolTensor2(4, make_vector_bool(ALICE, 1))));
  MaxPool(1, 1, 4, 1, 1, 4, 1, 4, 1, 1, I, Bm, O);
  expect_values(check, "MaxPool" + at, {O[0][0][0][0]}, {1.5});
  check.bits("MaxPool mask" + at, {Bm[0][0][0][0], Bm[0][0][1][0], Bm[0][0][2][0], Bm[0][0][3][0]}, {1, 0, 0, 0});

  auto w = shared(A, M, E, 7);
  updateWeights(n, 0.5f, w, b);
  expect_values(check, "updateWeights" + at, w, map2([&](double x, double y) { return r(x - r(r(0.5) * y)); }));

  if (M <= 24) {
    std::vector<double> rad = {2, 1.25, 3, 1, kInf};
    auto x = shared(rad, M, E, 8);
    auto roots = outputs(rad.size());
    Sqrt(static_cast<int>(rad.size()), x, roots);
    expect_values(check, "Sqrt" + at, roots, {r(std::sqrt(2.0)), r(std::sqrt(1.25)), r(std::sqrt(3.0)), 1, kInf});
  }
}

struct Corner {
  int m_bits, e_bits;
};

void PrintTo(const Corner& c, std::ostream* os) { *os << "(" << c.m_bits << ", " << c.e_bits << ")"; }

class FlpWidthsAccepted : public testing::TestWithParam<Corner> {};

// Back end Brisel's command line refuses the narrow exponents its exact sums cannot take.
TEST_P(FlpWidthsAccepted, EveryGeneralFunctionComputesAtTheCommandLinesWidths) {
  const Corner c = GetParam();
  const std::vector<std::string> args = {"nt=2", "mbits=" + std::to_string(c.m_bits),
                                         "ebits=" + std::to_string(c.e_bits)};
  if (flp_backend::kBrisel && c.e_bits < 4) {
    const auto res = vesk_test::run_init_only(args);
    const std::string message = "error: ebits=" + std::to_string(c.e_bits) +
                                " is outside the back end's formats: back end Brisel's exact sums need at least 4 "
                                "exponent bits";
    for (const auto* p : {&res.alice, &res.bob}) {
      EXPECT_TRUE(p->exited(2)) << p->exit_status << " signal " << p->signal << "\n" << p->err;
      EXPECT_NE(p->err.find(message), std::string::npos) << p->err;
    }
    return;
  }
  vesk_test::expect_pass(args, [&](FlpChecker& check) { check_general(check, c.m_bits, c.e_bits); });
}

// The corners of the general range, the half-precision format and the two the system uses most.
INSTANTIATE_TEST_SUITE_P(Corners, FlpWidthsAccepted,
                         testing::Values(Corner{2, 4}, Corner{27, 4}, Corner{2, 56}, Corner{27, 31}, Corner{2, 2},
                                         Corner{6, 2}, Corner{14, 3}, Corner{23, 8}, Corner{7, 8}, Corner{10, 5}),
                         [](const auto& info) { return widths_name(info.param.m_bits, info.param.e_bits); });

// ---- the command line ----------------------------------------------------------------------------------

TEST(FlpWidthsCommandLine, WidthsJustOutsideTheGeneralRangeExitTwoWithTheReason) {
  struct Case {
    int m_bits, e_bits;
    const char* message;
  } cases[] = {
      {1, 8, "error: mbits=1 is outside 2..27: "},    // the product's rounding needs 2 mantissa bits
      {28, 8, "error: mbits=28 is outside 2..27: "},  // the quotient's Newton products outgrow 64 bits
      {2, 1, "error: ebits=1 is outside 4 and above (3 for mbits up to 14, 2 for mbits up to 6): "},
      // The additions' shift limit m + 1 outgrows the exponent word of 5 and 4 bits.
      {15, 3, "error: ebits=3 is outside 4 and above (3 for mbits up to 14, 2 for mbits up to 6): "},
      {7, 2, "error: ebits=2 is outside 4 and above (3 for mbits up to 14, 2 for mbits up to 6): "},
      // The packed word of the selection outgrows 63 bits.
      {2, 57, "error: mbits + ebits = 59 exceeds 58: "},
      {27, 32, "error: mbits + ebits = 59 exceeds 58: "},
  };
  for (const auto& c : cases) {
    const auto res =
        vesk_test::run_init_only({"mbits=" + std::to_string(c.m_bits), "ebits=" + std::to_string(c.e_bits)});
    for (const auto* p : {&res.alice, &res.bob}) {
      EXPECT_TRUE(p->exited(2)) << c.message << " status " << p->exit_status << " signal " << p->signal;
      EXPECT_NE(p->err.find(c.message), std::string::npos) << p->err;
    }
  }
}

// ---- the narrower domains and the refusals of the interface -----------------------------------------------

// A function at given widths: `call` makes its tensors in those widths and runs it, `check`
// (for a result) compares the outputs; a refusal names the function and the widths.
struct DomainCase {
  const char* name;
  int m_bits, e_bits;
  std::function<void(FlpChecker&, int m, int e)> call;
  const char* refusal;  // nullptr: a result
};

using Unary = void (*)(int, std::vector<FPArray>&, std::vector<FPArray>&);

// f on the values against `want` within `ulps`.
std::function<void(FlpChecker&, int, int)> unary(Unary f, const char* what, std::vector<double> x,
                                                 std::function<double(double)> want, double ulps) {
  return [=](FlpChecker& check, int m, int e) {
    auto in = shared(x, m, e, 11);
    auto out = outputs(x.size());
    f(static_cast<int>(x.size()), in, out);
    std::vector<double> w;
    for (double v : x) w.push_back(to_format(want(to_format(v, m, e)), m, e));
    expect_values(check, what, out, w, m, ulps);
  };
}

// Two steps of Adam with betas and rates exact at 4 mantissa bits. Step 1 (T = 1): M = g / 2,
// V = g^2 / 4, both corrections give back g and g^2, W -= lr g / (|g| + eps); a zero gradient
// leaves W as it was.
void adam(FlpChecker& check, int m, int e) {
  const std::vector<double> w0 = {1.5, -2, 1}, g = {2, 0.5, 0};
  auto W = shared(w0, m, e, 12), G = shared(g, m, e, 13);
  auto Mo = shared({0, 0, 0}, m, e, 14), V = shared({0, 0, 0}, m, e, 15), T = shared({1, 1, 1}, m, e, 16);
  updateWeightsAdam(3, T, 0.5f, 0.5f, 0.75f, 0.25f, W, G, Mo, V);
  std::vector<double> want;
  for (size_t k = 0; k < w0.size(); ++k) want.push_back(w0[k] - 0.5 * g[k] / (std::fabs(g[k]) + 0.25));
  expect_values(check, "Adam W", W, want, m, 16);
  expect_values(check, "Adam T", T, {2, 2, 2});
  expect_values(check, "Adam M", Mo, {1, 0.25, 0});
  expect_values(check, "Adam V", V, {1, 0.0625, 0});
}

// A row of equal values gives exact quotients, another one quotients within the rounding.
void softmax(FlpChecker& check, int m, int e) {
  const std::vector<double> x = {1, 1, 1, 1, 0, 1, 0.5, 0.5};
  auto v = shared(x, m, e, 17);
  Tensor2 in = {{v[0], v[1], v[2], v[3]}, {v[4], v[5], v[6], v[7]}};
  Tensor2 out = make_vector_float<int>(ALICE, 2, 4);
  Softmax2(2, 4, in, out);
  expect_values(check, "Softmax2 equal row", out[0], {0.25, 0.25, 0.25, 0.25});
  double s = 0;
  for (int k = 4; k < 8; ++k) s += std::exp(x[k] - 1);
  std::vector<double> want;
  for (int k = 4; k < 8; ++k) want.push_back(to_format(std::exp(x[k] - 1) / s, m, e));
  expect_values(check, "Softmax2 mixed row", out[1], want, m, 8);
}

// The calls below take values that every format of 2 exponent bits holds, [1, 4), and give exact
// results there: a result is checked, a refusal never returns.
using Binary = void (*)(int, std::vector<FPArray>&, std::vector<FPArray>&, std::vector<FPArray>&);

std::function<void(FlpChecker&, int, int)> binary(Binary f, std::vector<double> want) {
  return [=](FlpChecker& check, int m, int e) {
    auto a = shared({1.5, 2}, m, e, 18), b = shared({1.25, 1}, m, e, 19);
    auto out = outputs(2);
    f(2, a, b, out);
    expect_values(check, "result", out, want);
  };
}

void matmul(FlpChecker& check, int m, int e) {
  auto v = shared({1, 1.5, 1.25, 1}, m, e, 20);
  Tensor2 X = {{v[0], v[1]}, {v[2], v[3]}}, C = make_vector_float<int>(ALICE, 2, 2);
  MatMul(2, 2, 2, X, X, C);
  expect_values(check, "MatMul", vesk_test::flatten(C), {2.875, 3, 2.5, 2.875});
}

void relu(FlpChecker& check, int m, int e) {
  auto v = shared({1, -2}, m, e, 21);
  auto out = outputs(2);
  auto mask = make_vector_bool(ALICE, 2);
  Relu(2, v, out, mask);
  expect_values(check, "Relu", out, {1, 0});
}

void vector_sum(FlpChecker& check, int m, int e) {
  auto v = shared({1, 2.5}, m, e, 22);
  Tensor2 rows = {v};
  auto out = outputs(1);
  vectorSum2(1, 2, rows, out);
  expect_values(check, "vectorSum2", out, {3.5});
}

// Brisel's exact sums refuse what Tolvane's rounded ones compute.
const char* brisel_refuses(const char* message) { return flp_backend::kBrisel ? message : nullptr; }

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }
double gelu(double v) { return 0.5 * v * (1 + std::tanh(0.79788f * (v + 0.044715f * v * v * v))); }

const std::vector<double> kLnArgs = {1, 2, 0.75, 8, 0.5, 3, 1e-3};

std::vector<DomainCase> domain_cases() {
  auto ln = [](double v) { return std::log(v); };
  auto root = [](double v) { return std::sqrt(std::fabs(v)); };
  auto tanh = [](double v) { return std::tanh(v); };
  return {
      // Results at the domains' edges.
      {"Ln", 4, 8, unary(Ln, "Ln", kLnArgs, ln, 1), nullptr},
      {"Ln", 26, 8, unary(Ln, "Ln", kLnArgs, ln, 2), nullptr},
      {"Sqrt", 24, 8, unary(Sqrt, "Sqrt", {2, 0.25, 3, kInf, -4}, root, 0), nullptr},
      {"Sqrt", 24, 34, unary(Sqrt, "Sqrt", {2, 1e30, kInf}, root, 0), nullptr},
      {"Sigmoid", 23, 8, unary(Sigmoid, "Sigmoid", {0, 1, -3}, sigmoid, 2), nullptr},
      {"Tanh", 7, 8, unary(Tanh, "Tanh", {0, 1, -3}, tanh, 1), nullptr},
      {"Gelu", 23, 8, unary(Gelu, "Gelu", {0, 1, 2}, gelu, 16), nullptr},
      {"updateWeightsAdam", 4, 8, adam, nullptr},
      {"updateWeightsAdam", 24, 8, adam, nullptr},
      {"Softmax2", 2, 8, softmax, nullptr},
      {"Softmax2", 25, 8, softmax, nullptr},
      // Just outside them.
      {"Ln", 3, 8, unary(Ln, "Ln", {1}, ln, 0),
       "Ln: widths (3, 8) are not supported: needs 8 exponent bits and 4 to 26 mantissa bits"},
      {"Ln", 27, 8, unary(Ln, "Ln", {1}, ln, 0),
       "Ln: widths (27, 8) are not supported: needs 8 exponent bits and 4 to 26 mantissa bits"},
      {"Ln", 23, 9, unary(Ln, "Ln", {1}, ln, 0),
       "Ln: widths (23, 9) are not supported: needs 8 exponent bits and 4 to 26 mantissa bits"},
      {"Sqrt", 25, 8, unary(Sqrt, "Sqrt", {4}, root, 0),
       "Sqrt: widths (25, 8) are not supported: needs at most 24 mantissa bits"},
      {"Sigmoid", 22, 8, unary(Sigmoid, "Sigmoid", {0}, sigmoid, 0),
       "Sigmoid: widths (22, 8) are not supported: only (23, 8) and (7, 8)"},
      {"Tanh", 7, 9, unary(Tanh, "Tanh", {0}, tanh, 0),
       "Tanh: widths (7, 9) are not supported: only (23, 8) and (7, 8)"},
      {"Gelu", 24, 8, unary(Gelu, "Gelu", {0}, gelu, 0),
       "Gelu: widths (24, 8) are not supported: only (23, 8) and (7, 8)"},
      {"updateWeightsAdam", 3, 8, adam,
       "updateWeightsAdam: widths (3, 8) are not supported: needs 8 exponent bits and 4 to 24 mantissa bits"},
      {"updateWeightsAdam", 25, 8, adam,
       "updateWeightsAdam: widths (25, 8) are not supported: needs 8 exponent bits and 4 to 24 mantissa bits"},
      {"Softmax2", 26, 8, softmax,
       "Softmax2: widths (26, 8) are not supported: needs 8 exponent bits and 2 to 25 mantissa bits"},
      // Tensors a program made at the general range's narrow exponents: the element-wise functions
      // compute, back end Brisel's products and sums refuse.
      {"ElemWiseAdd", 14, 3, binary(ElemWiseAdd, {2.75, 3}), nullptr},
      {"ElemWiseMul", 6, 2, binary(ElemWiseMul, {1.875, 2}), nullptr},
      {"Relu", 6, 2, relu, nullptr},
      {"MatMul", 6, 2, matmul,
       brisel_refuses("MatMul: widths (6, 2) are not supported: back end Brisel's exact sums need at least 4 exponent "
                      "bits")},
      {"vectorSum2", 14, 3, vector_sum,
       brisel_refuses("vectorSum2: widths (14, 3) are not supported: back end Brisel's exact sums need at least 4 "
                      "exponent bits")},
      // Tensors a program made outside the general range.
      {"ElemWiseMul", 1, 8, binary(ElemWiseMul, {}),
       "ElemWiseMul: widths (1, 8) are not supported: needs 2 to 27 mantissa bits"},
      {"ElemWiseDiv", 28, 8, binary(ElemWiseDiv, {}),
       "ElemWiseDiv: widths (28, 8) are not supported: needs 2 to 27 mantissa bits"},
      {"ElemWiseAdd", 15, 3, binary(ElemWiseAdd, {}),
       "ElemWiseAdd: widths (15, 3) are not supported: needs at least 4 exponent bits, or 3 with at most 14 mantissa "
       "bits, or 2 with at most 6"},
      {"Relu", 7, 2, relu,
       "Relu: widths (7, 2) are not supported: needs at least 4 exponent bits, or 3 with at most 14 mantissa bits, "
       "or 2 with at most 6"},
      {"ElemWiseSub", 2, 1, binary(ElemWiseSub, {}),
       "ElemWiseSub: widths (2, 1) are not supported: needs at least 2 exponent bits"},
      {"MatMul", 2, 57, matmul,
       "MatMul: widths (2, 57) are not supported: needs mantissa and exponent bits of at most 58 together"},
      {"vectorSum2", 1, 4, vector_sum, "vectorSum2: widths (1, 4) are not supported: needs 2 to 27 mantissa bits"},
      {"Ln", 1, 8, unary(Ln, "Ln", {1}, ln, 0), "Ln: widths (1, 8) are not supported: needs 2 to 27 mantissa bits"},
  };
}

void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name << " at (" << c.m_bits << ", " << c.e_bits << ")"; }

class FlpWidthsDomain : public testing::TestWithParam<DomainCase> {};

TEST_P(FlpWidthsDomain, AResultInsideOrARefusalOnBothParties) {
  const DomainCase& c = GetParam();
  const auto res = vesk_test::run_flp({"nt=2"}, [&](FlpChecker& check) {
    c.call(check, c.m_bits, c.e_bits);
    std::printf("returned\n");
  });
  for (const auto* p : {&res.alice, &res.bob}) {
    ASSERT_EQ(p->signal, 0) << p->err;
    if (c.refusal == nullptr) {
      EXPECT_TRUE(p->exited(0)) << p->exit_status << "\n" << p->err;
    } else {
      EXPECT_TRUE(p->exited(1)) << p->exit_status << "\n" << p->err;
      EXPECT_NE(p->err.find(c.refusal), std::string::npos) << p->err;
      EXPECT_EQ(p->out.find("returned"), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, FlpWidthsDomain, testing::ValuesIn(domain_cases()), [](const auto& info) {
  return std::string(info.param.name) + "_" + widths_name(info.param.m_bits, info.param.e_bits) +
         (info.param.refusal == nullptr ? "_result" : "_refused");
});

// ---- tensors too large to make ----------------------------------------------------------------------------

TEST(FlpWidthsTensors, ASizeThatCannotBeMadeEndsNamingTheConstructorAndTheSize) {
  struct Case {
    const char* message;
    std::function<void()> make;
    bool refused_by_the_allocator = false;
  } cases[] = {
      {"make_vector_float: a tensor of 2147483648 elements exceeds 2147483647",
       [] { make_vector_float(ALICE, size_t{1} << 31); }},
      {"make_vector_float: a tensor of 65536 x 65536 elements exceeds 2147483647",
       [] { make_vector_float<int>(ALICE, 65536, 65536); }},
      {"make_vector_bool: a tensor of 4294967296 elements exceeds 2147483647",
       [] { make_vector_bool(BOB, size_t{1} << 32); }},
      {"make_vector_float: negative extent in 2 x -3", [] { make_vector_float<int>(ALICE, 2, -3); }},
      // Within the sizes, beyond the memory this process may take.
      {"make_vector_float: cannot allocate 100000000 elements",
       [] {
         limit_growth(size_t{256} << 20);
         make_vector_float(ALICE, 100000000);
       },
       true},
      {"make_vector_float: cannot allocate 16000000 elements",
       [] {
         limit_growth(size_t{256} << 20);
         make_vector_float<int>(ALICE, 4, 4000000);
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.refused_by_the_allocator && !kNewThrowsWhenRefused) continue;
    const auto res = vesk_test::run_flp({"nt=1"}, [&](FlpChecker&) {
      c.make();
      std::printf("returned\n");
    });
    for (const auto* p : {&res.alice, &res.bob}) {
      EXPECT_TRUE(p->exited(1)) << c.message << ": status " << p->exit_status << " signal " << p->signal << "\n"
                                << p->err;
      EXPECT_NE(p->err.find(c.message), std::string::npos) << p->err;
      EXPECT_EQ(p->out.find("returned"), std::string::npos);
    }
  }
}

}  // namespace
