// sin(pi x), cos(pi x), tan(pi x) and erf(x) run by both parties on random shares at single
// precision (23, 8) and bfloat16 (7, 8), against double references computed from the exact value
// each input has in its format: the named edges of every function, then random arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fp_math_session.h"

using vesk_test::Entry;
using vesk_test::FpOpSession;
using vesk_test::with_fp_math;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kFormats[] = {23, 7};

using Fn = FPArray (FPMath::*)(const FPArray&);

// The number a word stands for (zero flag or exponent 0: a signed zero; all-ones exponent: infinity).
double value_of(const FPWord& w, int mb) {
  const double sign = w.s ? -1.0 : 1.0;
  if (w.z || w.e == 0) return sign * 0.0;
  if (w.e >= 255) return sign * kInf;
  return sign * std::ldexp(static_cast<double>(w.m), static_cast<int>(w.e) - 127 - mb);
}

// sin(pi x) from x reduced exactly in double to [0, 1/2], so its zeros are exact.
double sinpi_ref(double x) {
  if (std::isinf(x)) return 0.0;
  double r = std::fmod(std::fabs(x), 2.0), s = x < 0 ? -1.0 : 1.0;
  if (r >= 1) r -= 1, s = -s;
  if (r > 0.5) r = 1 - r;
  return s * std::sin(M_PI * r);
}

double cospi_ref(double x) { return std::isinf(x) ? 1.0 : sinpi_ref(std::fabs(x) + 0.5); }

double tanpi_ref(double x) {
  if (std::isinf(x)) return 0.0;
  double r = std::fmod(std::fabs(x), 1.0), s = x < 0 ? -1.0 : 1.0;
  if (r > 0.5) r = 1 - r, s = -s;
  if (r == 0.5) return -s * kInf;  // the poles take the sign of the reflections
  return s * (r > 0.25 ? 1 / std::tan(M_PI * (0.5 - r)) : std::tan(M_PI * r));
}

double erf_ref(double x) { return std::erf(x); }

struct Function {
  const char* name;
  Fn fn;
  double (*ref)(double);
};
const Function kSinpi{"sinpi", &FPMath::sinpi, sinpi_ref}, kCospi{"cospi", &FPMath::cospi, cospi_ref},
    kTanpi{"tanpi", &FPMath::tanpi, tanpi_ref}, kErf{"erf", &FPMath::erf, erf_ref};

// One call on random shares: the inputs as their format holds them and the result words.
struct Result {
  std::vector<FPWord> in, out;
  double x(size_t i, int mb) const { return value_of(in[i], mb); }
  double y(size_t i, int mb) const { return value_of(out[i], mb); }
};

Result run(FpOpSession& f, FPMath& math, const Function& fn, const std::vector<double>& xs, int mb) {
  Result r;
  r.in = f.words_of(xs, mb, 8);
  const FPArray y = (math.*fn.fn)(f.words_in(Entry::Shared, r.in, mb, 8));
  EXPECT_EQ(y.m_bits, mb);
  EXPECT_EQ(y.e_bits, 8);
  EXPECT_EQ(y.party, f.party());
  r.out = f.reveal(y);
  return r;
}

// The distance in units of the last place of `want` at mb bits.
double ulps(double got, double want, int mb) {
  if (got == want) return 0;
  if (want == 0 || std::isinf(want) || std::isinf(got)) return kInf;
  return std::fabs(got - want) / std::ldexp(1.0, std::ilogb(want) - mb);
}

// Within 2 ulp, or 2^-24 absolute where the result is near a zero of the function.
void expect_close(const Result& r, const Function& fn, int mb, const char* what) {
  for (size_t i = 0; i < r.in.size(); ++i) {
    const double x = r.x(i, mb), got = r.y(i, mb), want = fn.ref(x);
    const bool ok = ulps(got, want, mb) <= 2 || std::fabs(got - want) <= std::ldexp(1.0, -24);
    EXPECT_TRUE(ok) << fn.name << " at m_bits " << mb << ", " << what << ": x = " << x << " gives " << got
                    << ", wants " << want << " (" << ulps(got, want, mb) << " ulp)";
  }
}

// Exactly the word of v in the format (a zero as m = e = 0 with its sign).
void expect_exact(const Result& r, const std::vector<double>& want, int mb, const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i) {
    const double got = r.y(i, mb);
    EXPECT_TRUE(got == want[i] && std::signbit(got) == std::signbit(want[i]))
        << what << " at m_bits " << mb << ": x = " << r.x(i, mb) << " gives " << got << ", wants " << want[i];
    if (want[i] == 0) {
      EXPECT_EQ(r.out[i], (FPWord{0, 0, r.out[i].s, 1})) << what << " x = " << r.x(i, mb);
    }
  }
}

std::vector<double> negated(const std::vector<double>& v) {
  std::vector<double> r;
  for (double x : v) r.push_back(-x);
  return r;
}

// f(-x) is f(x) word for word, with the sign flipped where f is odd.
void expect_symmetric(FpOpSession& f, FPMath& math, const Function& fn, const std::vector<double>& x, int mb,
                      bool odd) {
  const Result p = run(f, math, fn, x, mb), m = run(f, math, fn, negated(x), mb);
  for (size_t i = 0; i < x.size(); ++i) {
    FPWord want = p.out[i];
    want.s ^= odd;
    EXPECT_EQ(m.out[i], want) << fn.name << " at m_bits " << mb << ", x = " << p.x(i, mb);
  }
}

// Random arguments with log-uniform magnitudes in [2^lo, 2^hi) and random signs.
std::vector<double> random_args(int n, int lo, int hi, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back((rng() & 1 ? -1 : 1) * std::exp2(u(rng)));
  return v;
}

// The worst distance of a random run, for the record (ALICE prints it).
void print_worst(const Result& r, const Function& fn, int mb, int party) {
  double worst = 0;
  for (size_t i = 0; i < r.in.size(); ++i) {
    const double want = fn.ref(r.x(i, mb));
    if (std::fabs(want) >= std::ldexp(1.0, -20)) worst = std::max(worst, ulps(r.y(i, mb), want, mb));
  }
  if (party == ALICE) std::printf("%s m_bits %d: worst %.3g ulp over %zu random arguments\n", fn.name, mb, worst, r.in.size());
}

// 400 log-uniform arguments with magnitudes in [2^lo, 2^hi) and 400 uniform ones in (-u, u), at
// both formats: within 2 ulp (or 2^-24 near a zero), the worst distance printed.
void expect_random_close(FpOpSession& f, FPMath& math, const std::vector<const Function*>& fns, int lo, int hi,
                         double u, uint64_t seed) {
  for (int mb : kFormats) {
    std::vector<double> x = random_args(400, lo, hi, seed + mb);
    std::mt19937_64 rng(seed + 100 + mb);
    std::uniform_real_distribution<double> uniform(-u, u);
    for (int i = 0; i < 400; ++i) x.push_back(uniform(rng));
    for (const Function* fn : fns) {
      const Result r = run(f, math, *fn, x, mb);
      expect_close(r, *fn, mb, "random arguments");
      print_worst(r, *fn, mb, f.party());
    }
  }
}

}  // namespace

// ---- sine and cosine ---------------------------------------------------------------------------------

TEST(SinCosPi, ZeroIntegersAndHalfIntegersGiveExactValues) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      // 129, 130 and 255 lie in [2^7, 2^8), where a bfloat16 shift of width - 1 lost the parity.
      std::vector<double> ints = {1, 2, 3, 7, 100, 1001, 129, 130, 255, 128, 254, 256, 4097};
      if (mb == 23) ints.insert(ints.end(), {(1 << 22) + 1, (1 << 23) - 1});
      std::vector<double> x = {0.0, -0.0};
      for (double k : ints) x.push_back(k), x.push_back(-k);
      std::vector<double> sin_want = {0.0, -0.0}, cos_want = {1, 1};
      for (double k : ints) {
        // Ints of the list that bfloat16 cannot hold round to even neighbours there.
        const double kk = value_of(f.words_of(std::vector<double>{k}, mb, 8)[0], mb);
        const bool odd = std::fmod(kk, 2) == 1;
        sin_want.push_back(odd ? -0.0 : 0.0), sin_want.push_back(odd ? 0.0 : -0.0);
        const double c = odd ? -1 : 1;
        cos_want.push_back(c), cos_want.push_back(c);
      }
      // The sign of sin(pi k) is x's, flipped for odd k: sinpi(1) = -0, sinpi(-1) = +0.
      expect_exact(run(f, math, kSinpi, x, mb), sin_want, mb, "sinpi of integers");
      expect_exact(run(f, math, kCospi, x, mb), cos_want, mb, "cospi of integers");
      const std::vector<double> halves = {0.5, 1.5, 2.5, 63.5, 100.5, -0.5, -1.5, -63.5};
      std::vector<double> hz;
      for (double h : halves) hz.push_back(std::fmod(std::fabs(h) + 0.5, 2) == 1 ? -0.0 : 0.0);
      expect_exact(run(f, math, kCospi, halves, mb), hz, mb, "cospi(k + 1/2)");
    }
  });
}

TEST(SinCosPi, ZeroResultsAreTheLayersZerosAndAddAsSuch) {
  // A zero result carries m = e = 0, so an addition reads it as nothing.
  with_fp_math([](FpOpSession& f, FPMath& math) {
    const std::vector<double> x = {1, 2, 3, 0.0};
    const FPArray s = math.sinpi(f.native_in(Entry::Shared, x, 23, 8));
    const FPArray sum = f.fp.add(s, f.native_in(Entry::Shared, std::vector<double>{0.75, 3e-6, 1.0, 2.5}, 23, 8));
    EXPECT_EQ(f.reveal_float(sum), (std::vector<float>{0.75f, 3e-6f, 1.0f, 2.5f}));
  });
}

TEST(SinCosPi, HalfUsesTheLastMainPieceAndTheSignsFollowTheParity) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      // r = 1/2: sinpi(1/2), sinpi(3/2) and the cosine of the integers (index 127).
      const std::vector<double> x = {0.5, 1.5, 2.5, -0.5, -1.5, 0.25, 0.75, 1.25, 1.75, -1.25, 3.3, -3.3};
      expect_close(run(f, math, kSinpi, x, mb), kSinpi, mb, "quarters and halves");
      expect_close(run(f, math, kCospi, x, mb), kCospi, mb, "quarters and halves");
      const Result h = run(f, math, kSinpi, {0.5, 1.5}, mb);
      EXPECT_EQ(h.y(0, mb), 1.0) << "sinpi(1/2) at m_bits " << mb;
      EXPECT_EQ(h.y(1, mb), -1.0) << "sinpi(3/2) at m_bits " << mb;
    }
  });
}

TEST(SinCosPi, SymmetriesHoldWordForWord) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      const std::vector<double> x = random_args(48, -16, 12, 3 + mb);
      expect_symmetric(f, math, kSinpi, x, mb, true);
      expect_symmetric(f, math, kCospi, x, mb, false);
    }
  });
}

TEST(SinCosPi, SwitchesAtTwoToTheMinus14AndMinus5AndTwoToThe23) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      const double u = std::ldexp(1.0, -mb);  // one unit of [1, 2)
      std::vector<double> x;
      for (int k : {-14, -5}) x.insert(x.end(), {std::ldexp(1 - u / 2, k), std::ldexp(1.0, k), std::ldexp(1 + u, k)});
      // The cosine's reduced argument crosses 2^-5 and 2^-14 near 1/2.
      x.insert(x.end(), {0.5 - std::ldexp(1.0, -5), 0.5 - std::ldexp(1.0, -6), 0.5 - std::ldexp(1.0, -14),
                         0.5 - std::ldexp(1.0, -15), 1e-30, 1.5e-38});
      for (const Function* fn : {&kSinpi, &kCospi}) expect_close(run(f, math, *fn, x, mb), *fn, mb, "the switches");
      const Result tiny = run(f, math, kSinpi, {std::ldexp(1 - u / 2, -14), -1e-30}, mb);
      for (size_t i = 0; i < 2; ++i)  // pi x, rounded once
        EXPECT_NEAR(tiny.y(i, mb), M_PI * tiny.x(i, mb), std::fabs(M_PI * tiny.x(i, mb)) * u) << "sinpi of tiny x";

      // From 2^23 on: sinpi 0, cospi +1, or -1 at the odd integers in [2^23, 2^24) that only
      // single precision holds.
      const double p23 = std::ldexp(1.0, 23);
      const std::vector<double> huge = {p23, p23 + 1, p23 + 2, p23 + 3, 2 * p23 - 1, 2 * p23, 2 * p23 + 2,
                                        -(p23 + 1), 1e30, -1e30, kInf, -kInf};
      const Result s = run(f, math, kSinpi, huge, mb), c = run(f, math, kCospi, huge, mb);
      for (size_t i = 0; i < huge.size(); ++i) {
        const double xi = s.x(i, mb);
        const bool odd = mb == 23 && std::fabs(xi) < 2 * p23 && std::fmod(std::fabs(xi), 2) == 1;
        EXPECT_EQ(s.y(i, mb), 0.0) << "sinpi at m_bits " << mb << ", x = " << xi;
        EXPECT_EQ(s.out[i].z, 1) << "sinpi at m_bits " << mb << ", x = " << xi;
        EXPECT_EQ(c.y(i, mb), odd ? -1.0 : 1.0) << "cospi at m_bits " << mb << ", x = " << xi;
      }
      // Just below 2^23 the fixed-point reduction still runs.
      const Result below = run(f, math, kCospi, {p23 - 1, p23 - 0.5, -(p23 - 3)}, mb);
      expect_close(below, kCospi, mb, "just below 2^23");
    }
  });
}

TEST(SinCosPi, RandomArgumentsAreWithinTwoUlp) {
  with_fp_math([](FpOpSession& f, FPMath& math) { expect_random_close(f, math, {&kSinpi, &kCospi}, -20, 24, 4, 11); });
}

// ---- tangent --------------------------------------------------------------------------------------------

TEST(TanPi, ZeroIntegersAndPoles) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      const std::vector<double> x = {0.0, -0.0, 1, -1, 2, 3, 100, -255, 4097};
      std::vector<double> want;
      // tan(pi k) takes the sign of the reflection: x's sign, flipped for the fraction read as 1 - 0.
      for (double v : x) want.push_back(std::signbit(v) ? -0.0 : 0.0);
      expect_exact(run(f, math, kTanpi, x, mb), want, mb, "tanpi of integers");
      const std::vector<double> poles = {0.5, -0.5, 1.5, -1.5, 2.5, 63.5, -100.5};
      const Result p = run(f, math, kTanpi, poles, mb);
      for (size_t i = 0; i < poles.size(); ++i) {
        // neg (the fraction is 1/2) XOR x's sign.
        EXPECT_EQ(p.y(i, mb), poles[i] > 0 ? -kInf : kInf) << "tanpi at m_bits " << mb << ", x = " << poles[i];
        EXPECT_EQ(p.out[i].e, 255u);
        EXPECT_EQ(p.out[i].m, 1ULL << mb);
      }
    }
  });
}

TEST(TanPi, TablePointsReflectionsAndSigns) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      std::vector<double> x = {0.25, -0.25, 0.75, 1.25};
      // Table points i/512 (t = 0 moves one step down), the reflection into (1/4, 1/2) and the sign
      // on (1/2, 1).
      for (int i : {1, 2, 5, 64, 100, 127, 128}) x.push_back(i / 512.0), x.push_back(0.5 - i / 512.0);
      x.insert(x.end(), {0.3, 0.4, 0.49, 0.499, 0.51, 0.6, 0.7, 0.9, 0.999, 1.3, -0.3, -0.7, 7.1});
      const Result r = run(f, math, kTanpi, x, mb);
      expect_close(r, kTanpi, mb, "table points and reflections");
      EXPECT_NEAR(r.y(0, mb), 1.0, std::ldexp(1.0, -mb)) << "tanpi(1/4) at m_bits " << mb;
      EXPECT_NEAR(r.y(2, mb), -1.0, std::ldexp(1.0, -mb)) << "tanpi(3/4) at m_bits " << mb;
    }
  });
}

TEST(TanPi, OddSymmetryAndThePatchesAtTwoToTheMinus14AndTwoToThe23) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      const double u = std::ldexp(1.0, -mb), p23 = std::ldexp(1.0, 23);
      std::vector<double> x = random_args(40, -16, 10, 5 + mb);
      x.insert(x.end(), {std::ldexp(1 - u / 2, -14), std::ldexp(1.0, -14), std::ldexp(1 - u / 2, -9),
                         std::ldexp(1.0, -9), 1e-30, p23 - 1, p23, p23 + 1, 3 * p23, 1e30, kInf});
      expect_close(run(f, math, kTanpi, x, mb), kTanpi, mb, "patches");
      expect_symmetric(f, math, kTanpi, x, mb, true);
    }
  });
}

TEST(TanPi, RandomArgumentsAreWithinTwoUlp) {
  with_fp_math([](FpOpSession& f, FPMath& math) { expect_random_close(f, math, {&kTanpi}, -20, 24, 2, 21); });
}

// ---- error function ------------------------------------------------------------------------------------

TEST(Erf, SignedZerosSaturationAndOddSymmetry) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      const std::vector<double> x = {0.0, -0.0, 3.875, -3.875, 4, -5, 100, 1e30, -kInf, kInf};
      expect_exact(run(f, math, kErf, x, mb), {0.0, -0.0, 1, -1, 1, -1, 1, 1, -1, 1}, mb, "erf");
      expect_symmetric(f, math, kErf, random_args(60, -14, 2, 9 + mb), mb, true);
    }
  });
}

TEST(Erf, SwitchesAtTwoToTheMinus12AndMinus5AndOneAndBelowTheCut) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : kFormats) {
      const double u = std::ldexp(1.0, -mb);
      std::vector<double> x;
      for (int k : {-12, -5, 0, 1}) x.insert(x.end(), {std::ldexp(1 - u / 2, k), std::ldexp(1.0, k), std::ldexp(1 + u, k)});
      x.insert(x.end(), {3.875 - 2 * u, 3.875 - 4 * u, 3.5, 1e-30});
      const Result r = run(f, math, kErf, x, mb);
      expect_close(r, kErf, mb, "the switches");
      // Below 2^-12: 2/sqrt(pi) x rounded once.
      EXPECT_NEAR(r.y(0, mb), 1.1283791670955126 * r.x(0, mb), 1.2 * r.x(0, mb) * u);
    }
  });
}

TEST(Erf, RandomArgumentsAreWithinTwoUlp) {
  with_fp_math([](FpOpSession& f, FPMath& math) { expect_random_close(f, math, {&kErf}, -16, 3, 4.5, 31); });
}
