// ln and log2 on shares against double: the low case, the integer table, the documented results
// for signs, zeros and infinities, then random arguments in single precision and bfloat16.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fp_accuracy.h"
#include "fp_math_session.h"

using vesk_test::Entry;
using vesk_test::FpOpSession;
using vesk_test::random_grid;
using vesk_test::ulp_errors;
using vesk_test::with_fp_math;

namespace {

struct Edge {
  float x;
  double want_ln, want_log2;  // exact value, rounded to the width by the check
  const char* why;
};

}  // namespace

TEST(Logarithms, EdgesAndTheDocumentedResults) {
  const double ln2 = std::log(2.0);
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Edge> edges = {
      {1.0f, 0.0, 0.0, "u = 0 and a zero table entry"},
      {8.0f, 3 * ln2, 3.0, "a power of two is the table value"},
      {std::ldexp(1.0f, -100), -100 * ln2, -100.0, "a small power of two"},
      {std::ldexp(1.0f, 127), 127 * ln2, 127.0, "the largest power of two"},
      {0.5f, -ln2, -1.0, "the low case with t = 1/2"},
      {1.0f - std::ldexp(1.0f, -24), std::log1p(-std::ldexp(1.0, -24)), std::log2(1.0 - std::ldexp(1.0, -24)),
       "the low case with t = 2^-24"},
      {1.0f + std::ldexp(1.0f, -23), std::log1p(std::ldexp(1.0, -23)), std::log2(1.0 + std::ldexp(1.0, -23)),
       "the general case with u = 2^-23"},
      {-2.0f, ln2, 1.0, "the sign is not read"},
      {0.0f, -126 * ln2, -126.0, "a zero reads as 2^-126"},
      {inf, 128 * ln2, 128.0, "an infinity reads as 2^128"},
  };
  with_fp_math([&](FpOpSession& f, FPMath& math) {
    for (int mb : {23, 7}) {
      std::vector<float> x;
      for (const Edge& e : edges) x.push_back(e.x);
      const FPArray X = f.native_in(Entry::Shared, x, mb, 8);
      for (bool base2 : {false, true}) {
        const FPArray R = base2 ? math.log2(X) : math.ln(X);
        EXPECT_EQ(R.m_bits, mb);
        const auto words = f.reveal(R);
        for (size_t i = 0; i < edges.size(); ++i) {
          if (mb == 7 && x[i] != vesk_test::on_grid(x[i], 7)) continue;  // 1 -+ 2^-24 are not bfloat16 values
          const double want = base2 ? edges[i].want_log2 : edges[i].want_ln;
          const int64_t d = vesk_test::ordinal_of(words[i], mb) - vesk_test::ordinal_of(want, mb);
          EXPECT_LE(std::llabs(d), mb == 23 ? 2 : 1)
              << (base2 ? "log2(" : "ln(") << x[i] << ") m " << mb << ": " << edges[i].why;
          EXPECT_EQ(words[i].s, want < 0) << x[i] << ": " << edges[i].why;
        }
        // log 1 is a true zero: the flag with zero mantissa and exponent.
        EXPECT_EQ(words[0], (FPWord{0, 0, 0, 1}));
        if (base2) {
          const auto v = f.reveal_float(R);
          EXPECT_EQ(v[1], 3.0f);
          EXPECT_EQ(v[2], -100.0f);
          EXPECT_EQ(v[3], 127.0f);
          EXPECT_EQ(v[8], -126.0f);
          EXPECT_EQ(v[9], 128.0f);
        }
      }
    }
  });
}

// The accuracy target: 2 ulp of the correctly rounded result at single precision, 1 bfloat16 ulp
// of the bfloat16 rounding.
TEST(Logarithms, RandomArgumentsAreWithinTheTarget) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : {23, 7}) {
      const int bound = mb == 23 ? 2 : 1;
      // Over the whole range, then dense near 1 where the results are smallest.
      std::vector<float> x = random_grid(400, -126, 127, mb, true, 61 + mb);
      for (float v : random_grid(400, -1, 1, mb, true, 67 + mb)) x.push_back(v);
      const FPArray X = f.native_in(Entry::Shared, x, mb, 8);
      const auto ln = f.reveal(math.ln(X));
      EXPECT_LE(ulp_errors("ln m" + std::to_string(mb), x, ln, mb, [](double v) { return std::log(v); }).worst, bound);
      const auto lg = f.reveal(math.log2(X));
      EXPECT_LE(ulp_errors("log2 m" + std::to_string(mb), x, lg, mb, [](double v) { return std::log2(v); }).worst,
                bound);
    }
  }, vesk_test::seconds(300));
}
