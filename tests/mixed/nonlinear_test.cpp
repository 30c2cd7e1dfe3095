/*
 * Runs the nonlinear layers of the mixed-width interface as forked pairs of ALICE and BOB and
 * compares the results with ordinary floating-point or integer arithmetic. Inside a pair,
 * cleartext fixed-point inputs are split into shares, passed through a layer and opened to BOB,
 * who judges them within a tolerance through near or exactly through MixedChecker::values. Both
 * processes build the same inputs from fixed seeds and must make the same calls in the same order,
 * because layers and openings are exchanges between them. The parent process then checks exit
 * statuses and the captured output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "math/math-functions.h"
#include "mixed/mixed_api.h"
#include "mixed_session.h"

using vesk_test::MixedChecker;
using vesk_test::mixed_shares;
using vesk_test::run_mixed;
using vesk_test::signed_shares;
using vesk_test::wrap_signed;

namespace {

// Opens the bw-bit shares to BOB, who checks each value (read as signed when asked) within tol
// output units of want.
void near(MixedChecker& check, const std::string& what, const std::vector<uint64_t>& shares, int bw, bool as_signed,
          const std::vector<double>& want, const std::function<double(size_t)>& tol) {
  // Both parties have to reach reconstruct, since the opening needs both shares; only BOB goes on
  // to compare, so ALICE leaves before looking at open.
  std::vector<uint64_t> in = shares, open(shares.size());
  reconstruct(static_cast<int>(in.size()), in.data(), open.data(), bw);
  if (party != BOB) return;
  for (size_t i = 0; i < open.size(); ++i) {
    // An opened word is a residue mod 2^bw: 65535 at 16 bits counts as -1 when read as signed and
    // as 65535 otherwise.
    const double got = as_signed ? static_cast<double>(wrap_signed(static_cast<int64_t>(open[i]), bw))
                                 : static_cast<double>(open[i]);
    check.local(what + "[" + std::to_string(i) + "] = " + std::to_string(got) + ", want " + std::to_string(want[i]),
                std::fabs(got - want[i]) <= tol(i));
  }
}

// The conversion is modulo 2^64, so a sign-extended negative share keeps its low bw bits, which
// are the ones near compares.
std::vector<uint64_t> words(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

// Tolerances of MathFunctions in output units (as its own tests derive them).
double exp_tolerance(int bw_x) { return 2.0 * ((bw_x + 7) / 8) - 1; }
// The slope weights the exponential's error: 1/(1+e) changes at most as fast as e and (1-e)/(1+e)
// at most twice as fast, hence 1 for sigmoid and 2 for tanh. The division term is a relative error
// brought to output units. For 16-bit input, s_y = 12 and slope 1 the sum is 3 + 2^(12-2m) + 2 +
// 4.
double activation_tolerance(int bw_x, int s_y, double slope) {
  const int m = div_lookup_bits(s_y);
  return slope * exp_tolerance(bw_x) + std::ldexp(2 * (std::ldexp(1.0, -(2 * m + 1)) + std::ldexp(1.0, -s_y)), s_y) +
         4;
}

// Inputs of the activations: 0, one unit either side, +-0.5, +-4, the extremes, then random ones.
std::vector<int64_t> activation_inputs(int n, int bw, int s, uint64_t seed) {
  // With bw = 16 and s = 12 these are 0, 1, -1, 2048, -2048, 16384, -16384, 32767 and -32768. The
  // shifts fit only while 4 << s stays below 2^(bw-1).
  std::vector<int64_t> x = {0, 1, -1, int64_t{1} << (s - 1), -(int64_t{1} << (s - 1)), int64_t{4} << s,
                            -(int64_t{4} << s), (int64_t{1} << (bw - 1)) - 1, -(int64_t{1} << (bw - 1))};
  // The seed is fixed by the caller, so ALICE and BOB, which run this separately, get the same
  // list; shares made from differing lists would not add up.
  std::mt19937_64 rng(seed);
  while (static_cast<int>(x.size()) < n) {
    // Magnitudes stay below 8.0 in real terms; at s = 12 that is at most 32767, which still fits a
    // signed 16-bit number with either sign.
    const int64_t v = static_cast<int64_t>(rng() % (uint64_t{8} << s));
    x.push_back(rng() & 1 ? v : -v);
  }
  // Cuts the list when n is smaller than the nine fixed values; n = 0 leaves it empty.
  x.resize(n);
  return x;
}

// Expected values stay unrounded, so the tolerance also has to cover the layer's rounding. A raw 0
// through logistic at s_out = 12 gives 0.5 * 4096 = 2048.
std::vector<double> scaled(const std::vector<int64_t>& x, int s_in, int s_out, double (*f)(double)) {
  std::vector<double> y;
  for (int64_t v : x) y.push_back(std::ldexp(f(std::ldexp(static_cast<double>(v), -s_in)), s_out));
  return y;
}

// These wrappers give scaled one plain function pointer each; std::exp and std::tanh are
// overloaded names.
double logistic(double v) { return 1 / (1 + std::exp(-v)); }
double tanh_of(double v) { return std::tanh(v); }
double exp_of(double v) { return std::exp(v); }

// One sum over byte and time counters is enough to notice that a call touched any of those listed,
// because they are compared before and after. The max-pool counter is not among them.
uint64_t all_counters() {
  uint64_t sum = 0;
  for (uint64_t c : {MatAddCommSent, BatchNormCommSent, MatMulCommSent, ConvCommSent, ReluCommSent,
                     MatAddBroadCastCommSent, MulCirCommSent, ScalarMulCommSent, SigmoidCommSent, TanhCommSent,
                     SqrtCommSent, NormaliseL2CommSent, ArgMaxCommSent, ReluTimeInMilliSec, SigmoidTimeInMilliSec,
                     TanhTimeInMilliSec, SqrtTimeInMilliSec, NormaliseL2TimeInMilliSec})
    sum += c;
  return sum;
}

}  // namespace

// A layer uses as many of the four threads as there are started blocks of 128 elements: 300
// elements occupy three, 129 two, 100 one and 0 none.
TEST(MixedNonLinear, ThreadedLayersTakeAtLeast128ElementsPerThread) {
  struct Case {
    int n;
    std::vector<bool> busy;  // which of the four threads take part
  };
  auto res = run_mixed(4, [](MixedChecker& check) {
    for (const Case& c : {Case{300, {true, true, true, false}}, Case{129, {true, true, false, false}},
                          Case{100, {true, false, false, false}}, Case{0, {false, false, false, false}}}) {
      const auto x = activation_inputs(c.n, 16, 12, c.n);
      auto a = mixed_shares(x, 16, 1);
      std::vector<uint64_t> y(c.n);
      uint64_t before[4];
      // Traffic on a thread's own channel shows whether it took part. The counts are compared
      // before near runs, so the bytes of the opening cannot pass for the layer's.
      for (int t = 0; t < 4; ++t) before[t] = ioArr[t]->bytes_sent;
      // The int64_t arguments select the overload that takes scale divisors, so 4096 means scale
      // 12, as in the call to scaled below.
      Sigmoid(int64_t{1}, int64_t{c.n}, int64_t{4096}, int64_t{4096}, int64_t{16}, int64_t{16}, a.data(), y.data());
      for (int t = 0; t < 4; ++t)
        check.local("sigmoid n=" + std::to_string(c.n) + " thread " + std::to_string(t),
                    (ioArr[t]->bytes_sent != before[t]) == c.busy[t]);
      // The result is read as unsigned, so a sigmoid that slipped below zero would show up near
      // 65535 and fail.
      near(check, "sigmoid n=" + std::to_string(c.n), y, 16, false, scaled(x, 12, 12, logistic),
           [](size_t) { return activation_tolerance(16, 12, 1); });
    }
    // TanH and Sqrt over three threads.
    const auto x = activation_inputs(300, 16, 12, 9);
    auto a = mixed_shares(x, 16, 2);
    std::vector<uint64_t> y(300);
    TanH(int64_t{3}, int64_t{100}, int64_t{4096}, int64_t{4096}, int64_t{16}, int64_t{16}, a.data(), y.data());
    near(check, "tanh over three threads", y, 16, true, scaled(x, 12, 12, tanh_of),
         [](size_t) { return activation_tolerance(16, 12, 2); });
    std::vector<int64_t> pos;
    // The values run from 1 to 1 + 299 * 97 = 29004: positive in signed 16 bits, and never zero,
    // which the bit count in the tolerance below could not take.
    for (int i = 0; i < 300; ++i) pos.push_back(1 + i * 97);
    auto p = mixed_shares(pos, 16, 3);
    // Input scale 8, output scale 12, and false asks for the root rather than its inverse. The
    // largest result is about 43600, which fits 16 bits only when read as unsigned.
    Sqrt(int64_t{1}, int64_t{300}, int64_t{256}, int64_t{4096}, int64_t{16}, int64_t{16}, false, p.data(), y.data());
    std::vector<double> want;
    for (int64_t v : pos) want.push_back(std::ldexp(std::sqrt(std::ldexp(static_cast<double>(v), -8)), 12));
    // Six units of the half exponent, as MathFunctions' own square-root tolerance.
    near(check, "sqrt over three threads", y, 16, false, want, [&](size_t i) {
      // k is the top set bit, k - 8 the binary exponent of the real value, and E half of that
      // rounded down, also for negative exponents. Raw 1 gives k = 0 and E = -4, a tolerance of
      // 1.375; raw 29004 gives k = 14 and E = 3, a tolerance of 49.
      const int k = 63 - __builtin_clzll(static_cast<uint64_t>(pos[i]));
      const int E = (k - 8) >= 0 ? (k - 8) / 2 : -((1 - (k - 8)) / 2);
      return 6 * std::ldexp(1.0, E) + 1;
    });
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  // An empty layer still prints its line and its timing line.
  EXPECT_NE(res.bob.out.find("4. Sigmoid (1 x 0)\nTime in sec for current Sigmoid = "), std::string::npos)
      << res.bob.out;
  // The number counts layer calls of different kinds together: the four Sigmoid calls come first,
  // so TanH is the fifth.
  EXPECT_NE(res.bob.out.find("5. TanH (3 x 100)\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find("Time in sec for current Sqrt = "), std::string::npos);
}

// The signed and exponent forms, against double with MathFunctions' tolerances.
TEST(MixedNonLinear, SignedAndExponentFormsMatchTheFunctions) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    const auto x = activation_inputs(40, 16, 12, 4);
    auto sx = signed_shares(x, 16, 5);
    std::vector<int64_t> out(40);
    Sigmoid(int64_t{5}, int64_t{8}, int64_t{4096}, int64_t{16384}, int64_t{16}, int64_t{18}, sx.data(), out.data());
    near(check, "signed sigmoid", words(out), 18, false, scaled(x, 12, 14, logistic),
         [](size_t) { return activation_tolerance(16, 14, 1); });
    // 16 bits in, 8 bits out at scale 6: results come back sign-extended from 8 bits.
    TanH(int64_t{5}, int64_t{8}, int64_t{4096}, int64_t{64}, int64_t{16}, int64_t{8}, sx.data(), out.data());
    // Each party inspects its own share here. After the opening, near reduces the value to 8 bits
    // and could no longer tell whether the upper bits were a proper sign extension.
    bool narrow = true;
    for (int64_t v : out) narrow = narrow && v >= -128 && v < 128;
    check.local("signed tanh from 16 to 8 bits is sign-extended", narrow);
    near(check, "signed tanh 16 to 8 bits", words(out), 8, true, scaled(x, 12, 6, tanh_of),
         [](size_t) { return activation_tolerance(16, 6, 2); });

    // Exponent forms: 12 and 14 are the divisors 4096 and 16384; 0 or below is divisor 1.
    auto a = mixed_shares(x, 16, 6);
    std::vector<uint64_t> y(40);
    // The int32_t casts choose this overload; the same call with int64_t would read 12 and 14 as
    // divisors.
    Sigmoid(int32_t{5}, int32_t{8}, int32_t{12}, int32_t{14}, int32_t{16}, int32_t{18}, a.data(), y.data());
    near(check, "exponent-form sigmoid", y, 18, false, scaled(x, 12, 14, logistic),
         [](size_t) { return activation_tolerance(16, 14, 1); });
    // At scale 0 the raw integers are the real arguments, so an input of 1 wants tanh(1) * 4096,
    // about 3119.
    const std::vector<int64_t> small = {0, 1, -1, 2, -2, 3, -3, 5};
    auto s = mixed_shares(small, 8, 7);
    std::vector<uint64_t> t(8);
    TanH(int32_t{1}, int32_t{8}, int32_t{-2}, int32_t{12}, int32_t{8}, int32_t{16}, s.data(), t.data());
    near(check, "exponent-form tanh at scale 0", t, 16, true, scaled(small, 0, 12, tanh_of),
         [](size_t) { return activation_tolerance(8, 12, 2); });
    const std::vector<int64_t> roots = {1, 4, 9, 100, 1 << 12, 12345};
    auto r = mixed_shares(roots, 20, 8);
    std::vector<uint64_t> q(roots.size());
    // Here true asks for the inverse root: at output scale 10, input 1 wants 1024, 4 wants 512 and
    // 4096 wants 16.
    Sqrt(int32_t{1}, int32_t{6}, int32_t{0}, int32_t{10}, int32_t{20}, int32_t{20}, true, r.data(), q.data());
    std::vector<double> inv;
    for (int64_t v : roots) inv.push_back(std::ldexp(1 / std::sqrt(static_cast<double>(v)), 10));
    near(check, "exponent-form inverse sqrt", q, 20, false, inv, [](size_t) { return 7.0; });

    // tanh of one raw unit below zero at scale 16: about -2^-16, that is 0 at scale 12.
    std::vector<uint64_t> m1 = mixed_shares({-1, 1}, 32, 9), z(2);
    TanH(int64_t{1}, int64_t{2}, int64_t{65536}, int64_t{4096}, int64_t{32}, int64_t{16}, m1.data(), z.data());
    near(check, "tanh(-1 raw)", z, 16, true, {0, 0}, [](size_t) { return 1.0; });

    // Exp and Div: no statistics, no timing line.
    const uint64_t counters = all_counters();
    std::vector<int64_t> neg;
    // Exp gets only inputs at or below zero, so results stay within 1.0, or 4096 at scale 12. A
    // positive input near 8 would give nearly 3000 * 4096, far beyond 16 bits.
    for (int64_t v : x) neg.push_back(v > 0 ? -v : v);
    auto sn = signed_shares(neg, 16, 10);
    Exp(5, 8, 4096, 4096, 16, sn.data(), out.data());
    near(check, "signed exp", words(out), 16, false, scaled(neg, 12, 12, exp_of),
         [](size_t) { return exp_tolerance(16); });
    std::vector<uint64_t> wn = mixed_shares(neg, 16, 11), e(40);
    // The form that starts with the pointers takes exponents instead of divisors: 16 bits at scale
    // 12 in, 20 bits at scale 14 out.
    Exp(wn.data(), e.data(), 5, 8, 16, 20, 12, 14);
    near(check, "core exp", e, 20, false, scaled(neg, 12, 14, exp_of), [](size_t) { return exp_tolerance(16); });

    // Numerators at scale 12 over divisors in [1, 2) at scale 14, quotients at scale 12.
    std::vector<int64_t> num = {4096, -4096, 100, -30000, 0, 12345}, den = {16384, 32767, 20000, 16384, 30000, 24576};
    auto snum = signed_shares(num, 32, 12), sden = signed_shares(den, 32, 13);
    std::vector<int64_t> quot(6);
    Div(1, 6, 4096, 16384, 4096, 32, snum.data(), sden.data(), quot.data());
    std::vector<double> want;
    // (num / 2^12) / (den / 2^14) * 2^12 is num / den * 2^14. For 12345 over 24576 that is 8230.
    for (int i = 0; i < 6; ++i) want.push_back(std::ldexp(static_cast<double>(num[i]) / den[i], 14));
    const int m = div_lookup_bits(12);
    // alpha bounds the relative error, so the allowance grows with the quotient; the three extra
    // units cover quotients at or near zero.
    const double alpha = 2 * (std::ldexp(1.0, -(2 * m + 1)) + std::ldexp(1.0, -12));
    near(check, "signed div", words(quot), 32, true, want,
         [&](size_t i) { return std::fabs(want[i]) * alpha + 3; });
    check.local("Exp and Div keep no statistics", all_counters() == counters);
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  // The signed forms' own line, then the core's numbered one.
  EXPECT_NE(res.bob.out.find("Sigmoid (5 x 8)\n1. Sigmoid (5 x 8)\n"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.bob.out.find("TanH (5 x 8)\n2. TanH (5 x 8)\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find("3. Sigmoid (5 x 8)\n"), std::string::npos);  // the exponent form: one line
  EXPECT_NE(res.bob.out.find(". Exp (5 x 8)\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find(". Div (1 x 6)\n"), std::string::npos);
  EXPECT_EQ(res.bob.out.find("current Exp"), std::string::npos);
  EXPECT_EQ(res.bob.out.find("current Div"), std::string::npos);
}

TEST(MixedNonLinear, ClippedReluDividesAndNarrows) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    // six = 6 at scale 8; dOut 1 and 4 (rounded down).
    const std::vector<int64_t> x = {-32768, -1536, -1, 0, 1, 3, 1000, 1535, 1536, 1537, 5000, 32767};
    auto sx = signed_shares(x, 16, 1);
    for (int d : {1, 4}) {
      std::vector<int64_t> out(x.size()), want;
      // Clamping comes before the division: 1537 becomes 1536 and then 384 for d = 4, while 3
      // becomes 0.
      for (int64_t v : x) want.push_back((v < 0 ? 0 : v > 1536 ? 1536 : v) / d);
      Relu6(1, 2, 2, 3, 1536, d, 16, 16, sx.data(), out.data());
      check.values("Relu6 with dOut " + std::to_string(d), out, 16, want);
    }
    // Unclipped, shift 2, on many random elements at the full 16 bits: both the division's
    // masking of the rectified value and the rectifier's reduction must hold.
    const int n = 5000;
    std::mt19937_64 rng(3);
    std::vector<int64_t> r(n), want(n);
    for (int i = 0; i < n; ++i) {
      r[i] = wrap_signed(static_cast<int64_t>(rng()), 16);
      // For a value that is not negative, the shift by 2 is the division by 4 rounded down, so the
      // comparison can be exact.
      want[i] = r[i] < 0 ? 0 : r[i] >> 2;
    }
    auto w = mixed_shares(r, 16, 2);
    std::vector<uint64_t> y(n);
    ReLU(w.data(), y.data(), 1, n, 16, 16, 0, 2);
    check.values("unclipped ReLU / 4", y, 16, want);
    // 16 bits narrowed to 12: the low bits of the result.
    auto sm = mixed_shares({-5, 100, 4000}, 16, 4);
    std::vector<uint64_t> nar(3);
    ReLU(sm.data(), nar.data(), 1, 3, 16, 12, 0, 0);
    // 4000 does not fit signed 12 bits and wraps to 4000 - 4096 = -96; no saturation is expected.
    check.values("ReLU narrowed to 12 bits", nar, 12, {0, 100, wrap_signed(4000, 12)});
    // The line of a 1x28x28x16 tensor.
    std::vector<int64_t> big(28 * 28 * 16, 7), bo(big.size());
    // All 12544 entries are 7, below the clip at 1536 and with divisor 1, so the output must equal
    // the input.
    auto sb = signed_shares(big, 16, 5);
    Relu6(1, 28, 28, 16, 1536, 1, 16, 16, sb.data(), bo.data());
    check.values("Relu6 on 1x28x28x16", bo, 16, big);
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  // Relu6 prints its own name and shape, but its time appears under ReLU.
  EXPECT_NE(res.bob.out.find("1. Relu6 (1x2x2x3)\nTime in sec for current ReLU = "), std::string::npos)
      << res.bob.out;
  EXPECT_NE(res.bob.out.find(". Relu6 (1x28x28x16)\n"), std::string::npos);
}

TEST(MixedNonLinear, RowsComeOutAtUnitLength) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    // (3, 4) at scale 12 in 32 bits: (0.6, 0.8) at scale 11. The inverse norm has shift - 1 = 7
    // fractional bits, so each result may be off by up to two of its units times the entry.
    const auto tol = [](double entry) { return [entry](size_t) { return 2 * entry / 128 * 2048 + 3; }; };
    auto a = mixed_shares({12288, 16384, -12288, 16384}, 32, 1);
    std::vector<uint64_t> b(4);
    // With entries up to 4, the tolerance is 2 * 4 / 128 * 2048 + 3 = 131 units around 1228.8 and
    // 1638.4.
    NormaliseL2(a.data(), b.data(), 2, 2, 32, -12, 8);
    near(check, "(3, 4) and (-3, 4)", b, 32, true, {0.6 * 2048, 0.8 * 2048, -0.6 * 2048, 0.8 * 2048},
         tol(4));
    // 784 rows of 16 equal entries: each 1/4.
    std::vector<int64_t> x(784 * 16, 12288), y(x.size());
    auto sx = signed_shares(x, 32, 2);
    // This form folds the first three dimensions into 1 * 28 * 28 = 784 rows. Sixteen entries of 3
    // have norm 12, so each becomes 3 / 12, or 512 at scale 11.
    NormaliseL2(1, 28, 28, 16, -12, 8, 32, sx.data(), y.data());
    near(check, "784 rows of 16", words(y), 32, true, std::vector<double>(x.size(), 512), tol(3));
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_NE(res.bob.out.find("Time in sec for current NormaliseL2 = "), std::string::npos);
  // The number is 1 although this is the second call: the earlier pointer-first form is expected
  // to take no number.
  EXPECT_NE(res.bob.out.find("1. NormaliseL2 (784 x 16)\n"), std::string::npos) << res.bob.out;
}

TEST(MixedNonLinear, OutOfDomainCallsStopBothParties) {
  struct Case {
    const char* message;
    // True when the call must die on an assertion, seen as SIGABRT; false when it must print an
    // error and exit with status 1.
    bool assertion;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"bwA >= bwB", true,
       [] {
         std::vector<uint64_t> a(4), b(4);
         ReLU(a.data(), b.data(), 1, 4, 16, 20, 0, 0);
       }},
      // A quotient at scale 24 from divisors at scale 8 needs more lookup bits than the scale has.
      {"m + s1 + 3 >= s_out", true,
       [] {
         // With s1 = 8 and s_out = 24 the condition asks for m of at least 13, more than the 8
         // fractional bits of the divisor.
         std::vector<uint64_t> a(4, 256), b(4, 256), c(4);
         Div(a.data(), b.data(), c.data(), 1, 4, 32, 32, 40, 8, 8, 24);
       }},
      {"Sigmoid: the scale divisor 0 is not a positive power of two", false,
       [] {
         std::vector<uint64_t> a(4), b(4);
         Sigmoid(int64_t{1}, int64_t{4}, int64_t{0}, int64_t{4096}, int64_t{16}, int64_t{16}, a.data(), b.data());
       }},
      {"Relu6: the scale divisor -4 is not a positive power of two", false,
       [] {
         std::vector<int64_t> a(4), b(4);
         Relu6(1, 1, 1, 4, 1536, -4, 16, 16, a.data(), b.data());
       }},
  };
  for (const Case& c : cases) {
    // Every case needs a pair of its own, as the call ends both processes.
    auto res = run_mixed(1, [&](MixedChecker&) { c.call(); });
    for (const auto* r : {&res.alice, &res.bob}) {
      if (c.assertion)
        EXPECT_EQ(r->signal, SIGABRT) << c.message;
      else
        EXPECT_TRUE(r->exited(1)) << c.message;
      EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
    }
  }
}
