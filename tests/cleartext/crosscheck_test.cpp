// The cleartext approximations against the secure protocols they mirror: both parties run
// MathFunctions over loopback on shares of the same inputs, the opened words must equal the
// cleartext function's outputs word for word.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cleartext/plain_mixed_api.h"
#include "math/math_session.h"

using namespace math_test;

namespace {

using Vec = std::vector<int64_t>;
using Words = std::vector<uint64_t>;

// The cleartext side without its error report (printed for party 2 only).
template <typename F>
void quietly(F f) {
  const int saved = party;
  party = 1;
  f();
  party = saved;
}

Words encoded(const Vec& v, int bw) {
  Words w;
  for (int64_t x : v) w.push_back(encode(x, bw));
  return w;
}

// Every secure word must equal the cleartext output cut to the same width. The first few
// disagreements are listed with their inputs.
void expect_same_words(const std::vector<Vec>& inputs, const Words& secure, const Vec& clear, int bw_out) {
  ASSERT_EQ(secure.size(), clear.size());
  size_t differ = 0;
  std::ostringstream list;
  for (size_t i = 0; i < clear.size(); ++i) {
    if (secure[i] == encode(clear[i], bw_out)) continue;
    if (++differ > 8) continue;
    list << "\n  input";
    for (const Vec& in : inputs) list << ' ' << in[i];
    list << ": secure " << as_signed(secure[i], bw_out) << ", cleartext "
         << as_signed(encode(clear[i], bw_out), bw_out);
  }
  EXPECT_EQ(differ, 0u) << "of " << clear.size() << " words:" << list.str();
}

// One-input functions: `secure` on shares of x (bw_x bits) opened at bw_y bits, `clear` on x.
void cross_check(Vec x, int bw_x, int bw_y, uint64_t seed,
                 const std::function<void(MathFunctions&, int n, uint64_t* x, uint64_t* y)>& secure,
                 const std::function<void(int64_t* x, int n, int64_t* y)>& clear) {
  const Words y = run_unary(false, encoded(x, bw_x), bw_x, bw_y, seed, secure);
  Vec out(x.size());
  quietly([&] { clear(x.data(), static_cast<int>(x.size()), out.data()); });
  expect_same_words({x}, y, out, bw_y);
}

int32_t scale(int s) { return static_cast<int32_t>(int64_t{1} << s); }

int64_t uniform(std::mt19937_64& rng, int64_t lo, int64_t hi) {  // [lo, hi]
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// ---------------------------------------------------------------- division

struct DivCase {
  int bw_nm, s_nm, s_dn, s_out;  // the output has 32 bits, the cleartext's int32
};

std::string div_name(const testing::TestParamInfo<DivCase>& i) {
  const DivCase& c = i.param;
  return "nm" + std::to_string(c.bw_nm) + "s" + std::to_string(c.s_nm) + "_dn" + std::to_string(c.s_dn) + "_out" +
         std::to_string(c.s_out);
}

class DivCrossCheck : public testing::TestWithParam<DivCase> {};

TEST_P(DivCrossCheck, EveryWordEqual) {
  const DivCase c = GetParam();
  const int bw_dn = c.s_dn + 2, bw_out = 32;
  std::mt19937_64 rng(c.s_out * 100 + c.s_dn);
  const int64_t one = int64_t{1} << c.s_dn, big = (int64_t{1} << (c.bw_nm - 2)) - 1;
  // Divisors 1.0 and just below 2.0; numerators 0, +-1.0 and the extremes used here.
  Vec nm = {0, int64_t{1} << c.s_nm, -(int64_t{1} << c.s_nm), big, -big, 1, -1};
  Vec dn = {one, 2 * one - 1, one, 2 * one - 1, one, one + 1, 2 * one - 1};
  while (nm.size() < 1000) {
    nm.push_back(uniform(rng, -big, big));
    dn.push_back(uniform(rng, one, 2 * one - 1));
  }
  const int n = static_cast<int>(nm.size());

  Shares x = split(encoded(nm, c.bw_nm), c.bw_nm, 1), d = split(encoded(dn, bw_dn), bw_dn, 2), y;
  with_math(false, [&](MathFunctions& math, int role) {
    y.of[role].assign(nm.size(), 0);
    math.div(n, x.of[role].data(), d.of[role].data(), y.of[role].data(), c.bw_nm, bw_dn, bw_out, c.s_nm, c.s_dn,
             c.s_out, true, false);
  });
  Vec clear(nm.size());
  quietly([&] {
    cleartext_div(nm.data(), dn.data(), n, 1, scale(c.s_nm), scale(c.s_dn), scale(c.s_out), clear.data(), false);
  });
  expect_same_words({nm, dn}, open(y, bw_out), clear, bw_out);
}

// 12: five lookup bits, no correction; 20: four bits and one Newton correction; 18 and 19 on either
// side of the correction (eight bits, then four); scales that differ, and a numerator narrower
// than the output (sign extension instead of reduction).
INSTANTIATE_TEST_SUITE_P(Scales, DivCrossCheck,
                         testing::Values(DivCase{32, 12, 12, 12}, DivCase{32, 20, 20, 20}, DivCase{32, 8, 14, 12},
                                         DivCase{24, 16, 16, 20}, DivCase{32, 18, 18, 18},
                                         DivCase{32, 19, 19, 19}),
                         div_name);

// ---------------------------------------------------------------- square root

struct SqrtCase {
  int bw_x, s_x, s_y;
  bool inverse;
};

std::string sqrt_name(const testing::TestParamInfo<SqrtCase>& i) {
  const SqrtCase& c = i.param;
  return std::string(c.inverse ? "inverse" : "root") + "_x" + std::to_string(c.bw_x) + "s" + std::to_string(c.s_x) +
         "_y" + std::to_string(c.s_y);
}

class SqrtCrossCheck : public testing::TestWithParam<SqrtCase> {};

TEST_P(SqrtCrossCheck, EveryWordEqual) {
  const SqrtCase c = GetParam();
  const int bw_y = 32;
  std::mt19937_64 rng(c.s_y * 2 + c.inverse);
  // Leading ones at every position and of both parities. The inverse keeps its result below 2^31:
  // 2^s_y / sqrt(x / 2^s_x) < 2^30 wants a leading one above s_x + 2 s_y - 60.
  const int lowest = c.inverse ? std::max(0, c.s_x + 2 * c.s_y - 59) : 0;
  Vec x;
  for (int k = lowest; k <= c.bw_x - 2; ++k) {
    x.push_back(int64_t{1} << k);  // an exact power of two: the table's first entry
    x.push_back((int64_t{2} << k) - 1);
  }
  while (x.size() < 1000) {
    const int k = static_cast<int>(uniform(rng, lowest, c.bw_x - 2));
    x.push_back((int64_t{1} << k) | uniform(rng, 0, (int64_t{1} << k) - 1));
  }
  cross_check(
      x, c.bw_x, bw_y, 3,
      [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) {
        m.sqrt(n, a, b, c.bw_x, bw_y, c.s_x, c.s_y, c.inverse);
      },
      [&](int64_t* a, int n, int64_t* b) {
        cleartext_sqrt(a, n, 1, scale(c.s_x), scale(c.s_y), c.bw_x, 0, b, c.inverse);
      });
}

// 12: six lookup bits, one step; 16: four bits, two steps; up to scale 28; plain and inverse;
// an odd output scale; the widths whose de-normalising power reaches 2^(bw_x / 2): the root of a
// leading one at bit bw_x - 2 with bw_x and s_x odd, the inverse of 1 with bw_x even and s_x odd.
INSTANTIATE_TEST_SUITE_P(Scales, SqrtCrossCheck,
                         testing::Values(SqrtCase{32, 12, 12, false}, SqrtCase{32, 12, 12, true},
                                         SqrtCase{32, 16, 16, false}, SqrtCase{32, 16, 16, true},
                                         SqrtCase{32, 24, 24, false}, SqrtCase{32, 20, 20, true},
                                         SqrtCase{32, 28, 28, false}, SqrtCase{32, 28, 28, true},
                                         SqrtCase{32, 15, 15, true}, SqrtCase{24, 10, 16, false},
                                         SqrtCase{24, 14, 12, true}, SqrtCase{31, 13, 12, false},
                                         SqrtCase{32, 13, 12, true}),
                         sqrt_name);

// ---------------------------------------------------------------- exponential, sigmoid, tanh

struct ExpCase {
  int bw_x, s_x, s_y, bw_y;
};

std::string exp_name(const testing::TestParamInfo<ExpCase>& i) {
  const ExpCase& c = i.param;
  return "x" + std::to_string(c.bw_x) + "s" + std::to_string(c.s_x) + "_y" + std::to_string(c.bw_y) + "s" +
         std::to_string(c.s_y);
}

// Signed inputs of bw_x bits: small ones around 0, where the functions vary, any value, and the
// extremes (-2^(bw_x - 1) uses every digit of the exponential); with `non_positive` all negated.
Vec signed_inputs(const ExpCase& c, bool non_positive) {
  std::mt19937_64 rng(c.bw_x * 64 + c.s_x);
  const int64_t top = (int64_t{1} << (c.bw_x - 1)) - 1, near = std::min(top, int64_t{8} << c.s_x);
  Vec x = {0, 1, -1, int64_t{1} << c.s_x, -(int64_t{1} << c.s_x), top, -top, -top - 1};
  while (x.size() < 500) x.push_back(uniform(rng, -near, near));
  while (x.size() < 1000) x.push_back(uniform(rng, -top, top));
  if (non_positive)
    for (int64_t& v : x) v = v > 0 ? -v : v;
  return x;
}

class ExpCrossCheck : public testing::TestWithParam<ExpCase> {};

TEST_P(ExpCrossCheck, Exponential) {
  const ExpCase c = GetParam();
  cross_check(
      signed_inputs(c, true), c.bw_x, c.bw_y, 4,
      [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) {
        m.lookup_table_exp(n, a, b, c.bw_x, c.bw_y, c.s_x, c.s_y);
      },
      [&](int64_t* a, int n, int64_t* b) {
        cleartext_Exp_lookup(a, n, 1, c.bw_x, scale(c.s_x), scale(c.s_y), b, 1);
      });
}

TEST_P(ExpCrossCheck, Sigmoid) {
  const ExpCase c = GetParam();
  cross_check(
      signed_inputs(c, false), c.bw_x, c.bw_y, 5,
      [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) { m.sigmoid(n, a, b, c.bw_x, c.bw_y, c.s_x, c.s_y); },
      [&](int64_t* a, int n, int64_t* b) {
        cleartext_Sigmoid(a, n, 1, scale(c.s_x), scale(c.s_y), c.bw_x, c.bw_y, b);
      });
}

TEST_P(ExpCrossCheck, TanH) {
  const ExpCase c = GetParam();
  cross_check(
      signed_inputs(c, false), c.bw_x, c.bw_y, 6,
      [&](MathFunctions& m, int n, uint64_t* a, uint64_t* b) { m.tanh(n, a, b, c.bw_x, c.bw_y, c.s_x, c.s_y); },
      [&](int64_t* a, int n, int64_t* b) { cleartext_TanH(a, n, 1, scale(c.s_x), scale(c.s_y), c.bw_x, 0, b); });
}

// Common scales 12 (division without correction) and 20 (with one); one, two and three digits
// (the last of one bit); outputs of exactly s_y + 2 bits and wider (the cleartext cuts to 32);
// an input scale of 1, which the tanh's exponential reads at scale 0.
INSTANTIATE_TEST_SUITE_P(Scales, ExpCrossCheck,
                         testing::Values(ExpCase{16, 12, 12, 32}, ExpCase{32, 20, 20, 32}, ExpCase{8, 4, 12, 14},
                                         ExpCase{17, 12, 14, 16}, ExpCase{24, 16, 16, 32}, ExpCase{12, 1, 19, 32}),
                         exp_name);

}  // namespace
