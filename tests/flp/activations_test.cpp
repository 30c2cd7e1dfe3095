// The activation functions on tensors: their named values, random inputs against double in both
// formats and thread counts, the bfloat16 path chosen by the tensors' width, and the refused
// widths.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "flp_session.h"

using vesk_test::FlpChecker;
using vesk_test::run_flp;
using vesk_test::shared_floats;

namespace {

using Activation = void (*)(int, std::vector<FPArray>&, std::vector<FPArray>&);

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
// The tanh approximation of GELU. At v = 1 the tanh argument is about 0.8336, its tanh 0.6824, and
// the result 0.8412. The constants are float literals, so the reference uses their float values
// inside double arithmetic.
double gelu(double v) { return 0.5 * v * (1.0 + std::tanh(0.79788f * (v + 0.044715f * v * v * v))); }

// Element 0 of the first n arrays within tol (absolute, or relative to the reference where
// relative is set) of f.
void near(FlpChecker& check, const std::string& what, const std::vector<FPArray>& out, const std::vector<float>& x,
          const std::function<double(double)>& f, double tol, bool relative) {
  // The number of inputs decides how much is revealed, because out may be longer than x.
  const std::vector<float> got = check.reveal(out, static_cast<int>(x.size())).get_native_type<float>();
  double worst = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    const double want = f(x[k]);
    // The floor of 1e-30 keeps a reference of zero from causing a division by zero.
    const double err = std::fabs(got[k] - want) / (relative ? std::fmax(std::fabs(want), 1e-30) : 1.0);
    // fmax drops a NaN, so worst does not show one; the comparison with tol below is false for NaN
    // and still fails the check.
    worst = std::fmax(worst, err);
    check.local(what + " at " + std::to_string(x[k]) + ": " + std::to_string(got[k]) + " vs " + std::to_string(want),
                err <= tol);
  }
  if (__party == ALICE) std::printf("%s: worst error %.3g\n", what.c_str(), worst);
}

// The values depend on the seed alone, so both parties build the same inputs and the same
// references without exchanging them.
std::vector<float> random_inputs(int n, int m_bits, double lo, double hi, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> v;
  // The top 53 bits of the generator scaled by 2^-53 give a fraction in [0, 1). Rounding to m_bits
  // happens here so that the reference is evaluated at a value the format can hold.
  for (int k = 0; k < n; ++k) v.push_back(vesk_test::round_to_width(lo + (hi - lo) * (rng() >> 11) * 0x1p-53, m_bits));
  return v;
}

void check_activations(FlpChecker& check, int m_bits) {
  const std::string at = " m " + std::to_string(m_bits) + " nt " + std::to_string(__nt);
  // The spacing of values in [1, 2): about 1.2e-7 for 23 mantissa bits and 0.0078 for 7. The
  // tolerances below are multiples of it, so one set serves both formats.
  const double ulp = std::ldexp(1.0, -m_bits);
  // One output vector serves all the calls below. It has to hold at least the largest count, 19,
  // and results must be checked before the next call overwrites them.
  auto out = make_vector_float(ALICE, 40);

  // The named values.
  auto one = shared_floats({1.0f, 4.0f, 0.0f}, 5);
  Ln(1, one, out);
  check.floats("ln 1" + at, out, {0.0f});
  std::vector<FPArray> four = {one[1]};
  Sqrt(1, four, out);
  check.floats("sqrt 4" + at, out, {2.0f});
  std::vector<FPArray> zero = {one[2]};
  Sigmoid(1, zero, out);
  check.floats("sigmoid 0" + at, out, {0.5f});
  // The same shared zero is used a second time, so Sigmoid must leave its input as it was.
  Tanh(1, zero, out);
  check.floats("tanh 0" + at, out, {0.0f});
  const std::vector<float> g = {0.0f, 1.0f, -1.0f, 3.0f};
  auto gx = shared_floats(g, 6);
  Gelu(4, gx, out);
  const std::vector<float> gv = check.reveal(out, 4).get_native_type<float>();
  // Values of the tanh approximation to four decimals. Their rounding, up to 5e-5, fits inside the
  // tighter tolerance of 2e-4.
  const float want[4] = {0.0f, 0.8412f, -0.1588f, 2.9964f};
  for (int k = 0; k < 4; ++k)
    check.local("gelu " + std::to_string(g[k]) + at, std::fabs(gv[k] - want[k]) <= (m_bits == 23 ? 2e-4 : 2e-2));

  // Random inputs, 19 elements: uneven chunks for every thread count.
  const int n = 19;
  // Ln and Sqrt share these positive inputs. The range spans both sides of 1, so Ln can return
  // either sign.
  const std::vector<float> pos = random_inputs(n, m_bits, 1e-3, 1e3, 7);
  auto p = shared_floats(pos, 8);
  Ln(n, p, out);
  near(check, "ln" + at, out, pos, [](double v) { return std::log(v); }, 3 * ulp, true);
  Sqrt(n, p, out);
  near(check, "sqrt" + at, out, pos, [](double v) { return std::sqrt(v); }, ulp, true);
  const std::vector<float> any = random_inputs(n, m_bits, -8, 8, 9);
  auto a = shared_floats(any, 10);
  Sigmoid(n, a, out);
  // Sigmoid, Tanh and Gelu are held to an absolute error: their results come close to zero, where
  // a relative bound would be far stricter.
  near(check, "sigmoid" + at, out, any, sigmoid, 2 * ulp, false);
  Tanh(n, a, out);
  near(check, "tanh" + at, out, any, [](double v) { return std::tanh(v); }, 4 * ulp, false);
  Gelu(n, a, out);
  near(check, "gelu" + at, out, any, gelu, 16 * ulp, false);
}

}  // namespace

// The parameters are the mantissa bits and the thread count, in that order.
class FlpActivations : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FlpActivations, NamedValuesAndRandomInputsAgreeWithDouble) {
  const auto [m_bits, nt] = GetParam();
  // C++17 does not let a lambda capture a structured binding by name, hence the copy in the
  // capture list. The thread count is not passed on: check_activations reads it from __nt.
  vesk_test::expect_pass({"nt=" + std::to_string(nt), "mbits=" + std::to_string(m_bits), "ebits=8"},
                         [m_bits = m_bits](FlpChecker& check) { check_activations(check, m_bits); },
                         vesk_test::seconds(500));
}

INSTANTIATE_TEST_SUITE_P(FormatsThreads, FlpActivations, testing::Combine(testing::Values(23, 7), testing::Values(1, 3)),
                         [](const auto& info) {
                           // Test names may hold letters, digits and underscores, which gives
                           // names such as m23_nt1.
                           return "m" + std::to_string(std::get<0>(info.param)) + "_nt" +
                                  std::to_string(std::get<1>(info.param));
                         });

// bfloat16 tensors take the table path while __m_bits is 23: no exponential runs, so no bias line
// appears, and the results are the table's patterns.
TEST(FlpActivationsPath, BfloatTensorsTakeTheTablePathWhateverMbitsSays) {
  const auto res = vesk_test::expect_pass({"nt=2", "mbits=23"}, [](FlpChecker& check) {
    const std::vector<float> x = {-1.0f, 1.0f, 0.0f};
    std::vector<FPArray> in, out;
    for (float v : x) in.push_back(__fp_op->input<float>(ALICE, 1, v, 7, 8));
    vesk_test::reshare(in, 11);
    out = make_vector_float(ALICE, 3);
    // The two markers enclose the Sigmoid call, so the search further down sees its output and not
    // that of the checks or of Tanh.
    std::cout << "bf16 begin" << std::endl;
    Sigmoid(3, in, out);
    std::cout << "bf16 end" << std::endl;
    // The output vector was made without naming a width, so this shows that the result takes the 7
    // mantissa bits of the input.
    check.local("width of the result", out[0].m_bits == 7);
    check.floats("sigmoid bf16", out, {0.26953125f, 0.73046875f, 0.5f});
    Tanh(3, in, out);
    // The table's values for -1 and 1 do not mirror each other: they are -195/256 and 194/256, so
    // neither can be derived from the other.
    check.floats("tanh bf16", out, {-0.76171875f, 0.7578125f, 0.0f});
  });
  for (const auto* p : {&res.alice, &res.bob}) {
    const size_t a = p->out.find("bf16 begin\n"), b = p->out.find("bf16 end\n");
    // Both positions must exist before substr uses them, since a start of npos would throw.
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << p->out;
    EXPECT_EQ(p->out.substr(a, b - a).find("x.ebias()"), std::string::npos);
  }
}

// Widths a function cannot compute end the run on both parties, naming the function and the
// widths, before any worker starts.
TEST(FlpActivationsPath, UnsupportedWidthsEndTheRun) {
  // The cases vary the widths separately: (16, 8) has just the mantissa unsupported, (23, 5) just
  // the exponent, and (10, 5) both. Ln accepts a range, so 27 lies one above its upper end.
  struct Case {
    const char* message;
    int m_bits, e_bits;
    Activation fn;
  } cases[] = {
      {"Sigmoid: widths (10, 5) are not supported: only (23, 8) and (7, 8)", 10, 5, Sigmoid},
      {"Tanh: widths (16, 8) are not supported: only (23, 8) and (7, 8)", 16, 8, Tanh},
      {"Gelu: widths (23, 5) are not supported: only (23, 8) and (7, 8)", 23, 5, Gelu},
      {"Ln: widths (23, 5) are not supported: needs 8 exponent bits and 4 to 26 mantissa bits", 23, 5, Ln},
      {"Ln: widths (27, 8) are not supported: needs 8 exponent bits and 4 to 26 mantissa bits", 27, 8, Ln},
  };
  for (const auto& c : cases) {
    // run_flp is used in place of expect_pass because these runs have to end with exit status 1.
    auto res = run_flp({"nt=2"}, [&](FlpChecker&) {
      std::vector<FPArray> in = {__fp_op->input<float>(ALICE, 1, 1.0f, c.m_bits, c.e_bits)};
      auto out = make_vector_float(ALICE, 1);
      const float before = __get_comm();
      c.fn(1, in, out);
      // Reached when fn comes back. The absence of this word from both outputs proves that the run
      // ended inside the call.
      std::printf("returned %g\n", __get_comm() - before);
    });
    for (const auto* p : {&res.alice, &res.bob}) {
      EXPECT_TRUE(p->exited(1)) << c.message << ": " << p->exit_status << " " << p->err;
      EXPECT_NE(p->err.find(c.message), std::string::npos) << p->err;
      EXPECT_EQ(p->out.find("returned"), std::string::npos);
    }
  }
}
