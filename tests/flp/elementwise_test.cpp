// Element-wise arithmetic against cleartext arithmetic rounded to the input's width.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "flp_session.h"

using vesk_test::FlpChecker;
using vesk_test::round_to_width;
using vesk_test::shared_bits;
using vesk_test::shared_floats;

namespace {

// The edge cases first, each beside the reason, then random values of the width with exponents
// in [-8, 8], so every exact result fits a double and rounds once.
struct Inputs {
  std::vector<float> a, b;
  std::vector<uint8_t> cond;
};
Inputs make_inputs(int n, int m_bits) {
  Inputs in;
  const std::vector<std::pair<float, float>> edges = {
      {1.5f, -1.5f},   // opposite values add to zero
      {0.25f, 0.5f},   // 1 - 0.25 = 0.75, not 0.25 - 1
      {-0.0f, 2.0f},   // a negative zero has sign bit 1
      {-2.0f, 4.0f},   // leaky ReLU scales it
      {3.0f, -0.75f},  // leaky ReLU leaves it
      {0.0f, 3.0f},    // products and quotients of zero are zeros
      {1.0f, 3.0f},    // 1/3 rounds to the nearest value of the width
  };
  std::mt19937_64 rng(1000 + m_bits);
  auto random_value = [&] {
    const double mant = 1.0 + std::ldexp(static_cast<double>(rng() >> (64 - m_bits)), -m_bits);
    const int exp = static_cast<int>(rng() % 17) - 8;
    return static_cast<float>((rng() & 1 ? -1 : 1) * std::ldexp(mant, exp));
  };
  for (int k = 0; k < n; ++k) {
    if (k < static_cast<int>(edges.size())) {
      in.a.push_back(edges[k].first);
      in.b.push_back(edges[k].second);
    } else {
      in.a.push_back(random_value());
      in.b.push_back(random_value());
    }
    in.cond.push_back(k < 2 ? static_cast<uint8_t>(1 - k) : static_cast<uint8_t>(rng() & 1));
  }
  return in;
}

std::vector<float> map2(const Inputs& in, const std::function<float(float, float, uint8_t)>& f) {
  std::vector<float> r;
  for (size_t k = 0; k < in.a.size(); ++k) r.push_back(f(in.a[k], in.b[k], in.cond[k]));
  return r;
}

// Outputs made in the other format: the call must set the input's widths.
std::vector<FPArray> outputs(int sz, int m_bits) {
  std::vector<FPArray> v;
  for (int k = 0; k < sz; ++k) v.push_back(__fp_op->input<float>(ALICE, 1, 0.0f, m_bits == 23 ? 7 : 23, 8));
  return v;
}

void check_all_functions(FlpChecker& check, int sz, int m_bits) {
  const Inputs in = make_inputs(sz, m_bits);
  const std::string at = " sz " + std::to_string(sz) + " nt " + std::to_string(__nt) + " m " + std::to_string(m_bits);
  auto a = shared_floats(in.a, 1 + sz), b = shared_floats(in.b, 2 + sz);
  auto cond = shared_bits(in.cond, 3 + sz);
  auto r = [m_bits](double v) { return round_to_width(v, m_bits); };
  const float alpha = r(0.01f);  // the constant as the worker enters it

  auto out = outputs(sz, m_bits);
  ElemWiseAdd(sz, a, b, out);
  check.floats("add" + at, out, map2(in, [&](float x, float y, uint8_t) { return r(double(x) + y); }));
  bool widths = true;
  for (const auto& o : out) widths = widths && o.m_bits == m_bits && o.e_bits == 8 && o.size == 1 && o.party == __party;
  check.local("output widths, size and party" + at, widths);
  if (sz > 0) check.local("x + (-x) has the zero flag" + at, check.reveal(out, 1).z[0] == 1);

  out = outputs(sz, m_bits);
  ElemWiseSub(sz, a, b, out);
  check.floats("sub" + at, out, map2(in, [&](float x, float y, uint8_t) { return r(double(x) - y); }));
  ElemWiseMul(sz, a, b, out);
  check.floats("mul" + at, out, map2(in, [&](float x, float y, uint8_t) { return r(double(x) * y); }));
  ElemWiseDiv(sz, a, b, out);
  check.floats("div" + at, out, map2(in, [&](float x, float y, uint8_t) { return r(double(x) / y); }));
  SubtractOne(sz, a, out);
  check.floats("1 - a" + at, out, map2(in, [&](float x, float, uint8_t) { return r(1.0 - x); }));
  IfElse(sz, a, cond, out, true);
  check.floats("cond ? 0 : a" + at, out, map2(in, [](float x, float, uint8_t c) { return c ? 0.0f : x; }));
  IfElse(sz, a, cond, out, false);
  check.floats("cond ? a : 0" + at, out, map2(in, [](float x, float, uint8_t c) { return c ? x : 0.0f; }));

  std::vector<uint8_t> signs;
  for (float x : in.a) signs.push_back(std::signbit(x) ? 1 : 0);
  auto mask = make_vector_bool(ALICE, sz);
  Relu(sz, a, out, mask);
  check.floats("relu" + at, out, map2(in, [](float x, float, uint8_t) { return std::signbit(x) ? 0.0f : x; }));
  check.bits("relu mask" + at, mask, signs);
  mask = make_vector_bool(BOB, sz);
  Leaky_Relu(sz, 0.01f, a, out, mask);
  check.floats("leaky relu" + at, out,
               map2(in, [&](float x, float, uint8_t) { return std::signbit(x) ? r(double(alpha) * x) : x; }));
  check.bits("leaky relu mask" + at, mask, signs);
  if (sz > 3) check.local("leaky relu of -2" + at, std::fabs(check.reveal(out, 4).get_native_type<float>()[3] + 0.02f) < 1e-3f);
}

}  // namespace

// One run per format, thread count and size; the sizes give one chunk, fewer chunks than threads
// (none at all for one thread), some threads with one more element, and many elements per thread.
class FlpElementwiseSplit : public testing::TestWithParam<std::tuple<int, int, int>> {};

int size_of_case(int which, int nt) {
  const int sizes[] = {1, nt - 1, nt + 3, 257};
  return sizes[which];
}

TEST_P(FlpElementwiseSplit, EveryFunctionMatchesRoundedArithmetic) {
  const int m_bits = std::get<0>(GetParam()), nt = std::get<1>(GetParam()), which = std::get<2>(GetParam());
  vesk_test::expect_pass({"nt=" + std::to_string(nt), "mbits=" + std::to_string(m_bits), "ebits=8"},
                         [&](FlpChecker& check) { check_all_functions(check, size_of_case(which, nt), m_bits); });
}

INSTANTIATE_TEST_SUITE_P(FormatsThreadsSizes, FlpElementwiseSplit,
                         testing::Combine(testing::Values(23, 7), testing::Values(1, 3, 4), testing::Range(0, 4)),
                         [](const auto& info) {
                           const int nt = std::get<1>(info.param);
                           return "m" + std::to_string(std::get<0>(info.param)) + "_nt" + std::to_string(nt) +
                                  "_sz" + std::to_string(size_of_case(std::get<2>(info.param), nt));
                         });

// sz = 0 starts no worker and sends nothing, at both parties.
TEST(FlpElementwise, AnEmptyCallReturnsAtOnce) {
  const auto res = vesk_test::expect_pass({"nt=3"}, [](FlpChecker& check) {
    std::vector<FPArray> none;
    std::vector<BoolArray> no_bits;
    const float before = __get_comm();
    ElemWiseAdd(0, none, none, none);
    ElemWiseSub(0, none, none, none);
    ElemWiseMul(0, none, none, none);
    ElemWiseDiv(0, none, none, none);
    SubtractOne(0, none, none);
    IfElse(0, none, no_bits, none, true);
    Relu(0, none, none, no_bits);
    Leaky_Relu(0, 0.5f, none, none, no_bits);
    check.local("no traffic", __get_comm() == before);
  });
  EXPECT_NE(res.alice.out.find("Comm = 0.000000\nRounds = 0\n"), std::string::npos) << res.alice.out;
}

// A bad call ends the run on both parties with a message naming the function, before any worker
// runs.
TEST(FlpElementwise, BadCallsEndTheRunNamingTheFunction) {
  struct Case {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"ElemWiseAdd: sz 4 exceeds a tensor of 3 elements",
       [] {
         auto a = make_vector_float(ALICE, 3), b = make_vector_float(ALICE, 4), o = make_vector_float(ALICE, 4);
         ElemWiseAdd(4, a, b, o);
       }},
      {"ElemWiseSub: an output element is empty",
       [] {
         auto a = make_vector_float(ALICE, 3), o = make_vector_float(ALICE, 3);
         o[2] = FPArray();  // its element 0 would be written out of bounds
         ElemWiseSub(3, a, a, o);
       }},
      {"ElemWiseMul: inputs of mixed formats (23, 8) and (7, 8)",
       [] {
         auto a = make_vector_float(ALICE, 3), o = make_vector_float(ALICE, 3);
         a[1] = __fp_op->input<float>(ALICE, 1, 1.0f, 7, 8);
         ElemWiseMul(3, a, a, o);
       }},
      {"ElemWiseDiv: inputs of mixed formats (23, 8) and (10, 5)",
       [] {
         auto a = make_vector_float(ALICE, 2), o = make_vector_float(ALICE, 2);
         std::vector<FPArray> b = {__fp_op->input<float>(BOB, 1, 2.0f, 10, 5), __fp_op->input<float>(BOB, 1, 2.0f, 10, 5)};
         ElemWiseDiv(2, a, b, o);
       }},
      {"SubtractOne: an input element is PUBLIC",
       [] {
         auto a = make_vector_float(ALICE, 2), o = make_vector_float(ALICE, 2);
         a[1] = __public_float_to_fp(1.0f, PUBLIC);  // both words would count as shares: 2.0
         SubtractOne(2, a, o);
       }},
      {"IfElse: a Boolean input element is PUBLIC",
       [] {
         auto a = make_vector_float(ALICE, 2), o = make_vector_float(ALICE, 2);
         auto c = make_vector_bool(PUBLIC, 2);
         IfElse(2, a, c, o, true);
       }},
      {"Relu: a Boolean output element is empty",
       [] {
         auto a = make_vector_float(ALICE, 2), o = make_vector_float(ALICE, 2);
         std::vector<BoolArray> m(2);
         Relu(2, a, o, m);
       }},
      {"Leaky_Relu: negative sz -1",
       [] {
         auto a = make_vector_float(ALICE, 2);
         std::vector<BoolArray> m = make_vector_bool(ALICE, 2);
         Leaky_Relu(-1, 0.1f, a, a, m);
       }},
  };
  for (const auto& c : cases) vesk_test::expect_refusal({"nt=2"}, c.message, c.call);
}
