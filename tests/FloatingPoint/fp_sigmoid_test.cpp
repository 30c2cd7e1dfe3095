// sigmoid and tanh on shares against double: the table's edges, saturation and the small-argument
// constant of the bfloat16 variants, the exact points of the single-precision ones, then random
// arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fp_accuracy.h"
#include "fp_math_session.h"

using vesk_test::Entry;
using vesk_test::FpOpSession;
using vesk_test::ordinal_of;
using vesk_test::random_grid;
using vesk_test::with_fp_math;

namespace {

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The bfloat16 pattern of a revealed (7, 8) word.
uint32_t pattern(const FPWord& w) { return w.z ? 0 : static_cast<uint32_t>((w.e << 7) | (w.m & 0x7f)); }

}  // namespace

TEST(SigmoidTanh, BfloatTableEdgesAndSaturation) {
  struct Case {
    float x;
    uint32_t want;  // bfloat16 pattern
    const char* why;
  };
  const std::vector<Case> cases = {
      {0.0f, 0x3f00, "zero is below 2^-8: 0.5"},
      {std::ldexp(1.0f, -9), 0x3f00, "below 2^-8: 0.5"},
      {-std::ldexp(1.0f, -9), 0x3f00, "on both sides"},
      {std::ldexp(1.0f, -8), 0x3f00, "2^-8 is the table's first entry, 0.5"},
      {93.0f, 0x3f80, "saturates to 1"},
      {-93.0f, 0x0000, "saturates to 0"},
      {92.5f, 0x3f80, "1 from the table"},
      {-92.5f, 0x0001, "the smallest subnormal pattern"},
      {-1.0f, 0x3e8a, "the bfloat16 rounding of 0.2689414"},
      {1.0f, 0x3f3b, "0.7310586"},
  };
  with_fp_math([&](FpOpSession& f, FPMath& math) {
    std::vector<float> x;
    for (const Case& c : cases) x.push_back(c.x);
    const FPArray R = math.sigmoid_bf16(f.native_in(Entry::Shared, x, 7, 8));
    EXPECT_EQ(R.m_bits, 7);
    const auto w = f.reveal(R);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(pattern(w[i]), cases[i].want) << x[i] << ": " << cases[i].why;
    // -92.5: exponent 0 with the zero flag clear and the fraction under the hidden one.
    EXPECT_EQ(w[7], (FPWord{0x81, 0, 0, 0}));
    EXPECT_EQ(w[5].z, 1);
    const auto t = f.reveal_float(math.tanh_bf16(f.native_in(Entry::Shared, std::vector<float>{0.0f}, 7, 8)));
    EXPECT_EQ(t[0], 0.0f);
  });
}

TEST(SigmoidTanh, SinglePrecisionExactPoints) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    const FPArray X = f.native_in(Entry::Shared, std::vector<float>{0.0f, 100.0f, -100.0f}, 23, 8);
    EXPECT_EQ(f.reveal_float(math.sigmoid_fp32(X)), (std::vector<float>{0.5f, 1.0f, 0.0f}));
    const auto t = f.reveal_float(math.tanh_fp32(X));
    EXPECT_EQ(t, (std::vector<float>{0.0f, 1.0f, -1.0f}));
  });
}

// The targets: at single precision 4 ulp or 2^-23 absolute, whichever is larger; in bfloat16 one
// ulp of the bfloat16 rounding (tanh near 0 aside, see below). The worst errors are printed.
TEST(SigmoidTanh, RandomArgumentsAreWithinTheTarget) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : {23, 7}) {
      std::vector<float> x = random_grid(300, -12, 7, mb, false, 71 + mb);
      for (float& v : x) v = std::fmax(std::fmin(v, 90.0f), -90.0f);
      const FPArray X = f.native_in(Entry::Shared, x, mb, 8);
      for (bool is_tanh : {false, true}) {
        const FPArray R = mb == 23 ? (is_tanh ? math.tanh_fp32(X) : math.sigmoid_fp32(X))
                                   : (is_tanh ? math.tanh_bf16(X) : math.sigmoid_bf16(X));
        const auto w = f.reveal(R);
        const auto v = f.reveal_float(R);
        int64_t worst_ulp = 0;
        double worst_abs = 0;
        float at = 0;
        for (size_t i = 0; i < x.size(); ++i) {
          const double want = is_tanh ? std::tanh(static_cast<double>(x[i])) : sigmoid(x[i]);
          const int64_t d = std::llabs(ordinal_of(w[i], mb) - ordinal_of(want, mb));
          const double abs_err = std::fabs(v[i] - want);
          // A zero's sign is the subtraction's (1 - 1 gives -0).
          if (v[i] != 0) {
            EXPECT_EQ(w[i].s, want < 0) << x[i];
          }
          // bfloat16 tanh near 0: 2 sigmoid(2x) - 1 keeps only the absolute precision of a
          // sigmoid near 1/2, two of its ulp (|x| below 2^-9 gives exactly 0).
          // tanh_fp32 near 0 doubles the sigmoid's absolute error: up to about 1.25 2^-23.
          const double abs_bound = std::ldexp(1.0, is_tanh ? -22 : -23);
          const bool ok = mb == 23 ? (d <= 4 || abs_err <= abs_bound)
                                   : (d <= 1 || (is_tanh && abs_err <= std::ldexp(1.0, -7)));
          EXPECT_TRUE(ok) << (is_tanh ? "tanh(" : "sigmoid(") << x[i] << ") m " << mb << ": " << v[i] << " vs " << want
                          << ", " << d << " ulp";
          if (d > worst_ulp) worst_ulp = d, at = x[i];
          worst_abs = std::fmax(worst_abs, abs_err);
        }
        std::printf("%s m%d: worst %lld ulp at %.9g, worst absolute %.3g\n", is_tanh ? "tanh" : "sigmoid", mb,
                    static_cast<long long>(worst_ulp), at, worst_abs);
      }
    }
  }, vesk_test::seconds(300));
}
