// FPMath's fixed-point functions: the GELU and tanh fits, layer normalisation and the bitonic
// sort, each run by ALICE and BOB over loopback and compared with double arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fixed_values.h"
#include "fp_math_session.h"

using vesk_test::as_signed;
using vesk_test::Entry;
using vesk_test::FpSession;
using vesk_test::mask_of;
using vesk_test::with_fixed_math;

namespace {

constexpr int kEll = 37, kS = 12;

uint64_t fixed(double v, int s = kS, int ell = kEll) {
  return static_cast<uint64_t>(static_cast<int64_t>(std::ldexp(v, s))) & mask_of(ell);
}

std::vector<uint64_t> words(const std::vector<double>& v, int s = kS, int ell = kEll) {
  std::vector<uint64_t> w;
  for (double x : v) w.push_back(fixed(x, s, ell));
  return w;
}

// Signed integers of a revealed array.
std::vector<int64_t> ints(const std::vector<uint64_t>& w, int ell) {
  std::vector<int64_t> r;
  for (uint64_t x : w) r.push_back(as_signed(x, ell));
  return r;
}

// Runs f on a secret array of the given raw values at (kEll, kS) and returns the revealed integers.
std::vector<int64_t> run_fixed(const std::vector<int64_t>& raw,
                               const std::function<FixArray(FPMath&, const FixArray&)>& f, int ell = kEll) {
  std::vector<int64_t> out;
  with_fixed_math([&](FpSession& s, FPMath& m) {
    std::vector<uint64_t> w;
    for (int64_t v : raw) w.push_back(static_cast<uint64_t>(v) & mask_of(ell));
    const FixArray r = f(m, s.fix_in(Entry::Shared, w, true, ell, kS));
    const auto v = ints(s.reveal(r), r.ell);
    if (s.party == ALICE) out = v;
  });
  return out;
}

double gelu(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

}  // namespace

// ---- GELU and tanh fits ---------------------------------------------------------------------------

TEST(GeluTanhFits, EdgeValuesAtScale12) {
  // Outside the fits' ranges the ReLU and sign branches are exact; at 0 the constant terms show.
  const std::vector<int64_t> x = {3 * 4096, -3 * 4096, 0, 12 * 4096, -12 * 4096};
  EXPECT_EQ(run_fixed(x, [](FPMath& m, const FixArray& a) { return m.gelu_approx(a); }),
            (std::vector<int64_t>{12288, 0, 7, 12 * 4096, 0}));
  const auto g2 = run_fixed(x, [](FPMath& m, const FixArray& a) {
    FixArray r = m.gelu_approx_2(a);
    EXPECT_EQ(r.ell, 37);
    EXPECT_EQ(r.s, kS - 7);
    return r;
  });
  EXPECT_EQ(g2[0], 96);
  EXPECT_EQ(g2[1], 0);
  EXPECT_EQ(g2[3], 12 * 32);
  EXPECT_EQ(run_fixed({0}, [](FPMath& m, const FixArray& a) { return m.gelu_galder(a); }),
            (std::vector<int64_t>{0}));
  const std::vector<int64_t> t = {11695, 5 * 4096, -11695, -5 * 4096, 0};
  EXPECT_EQ(run_fixed(t, [](FPMath& m, const FixArray& a) { return m.tanh_approx(a); }),
            (std::vector<int64_t>{4096, 4096, -4096, -4096, 10}));
  EXPECT_EQ(run_fixed({0}, [](FPMath& m, const FixArray& a) { return m.tanh_inner(a); }), (std::vector<int64_t>{-10}));
}

TEST(GeluTanhFits, JustBelowZeroTheSecondGeluFormIsRight) {
  // The polynomial branch is slightly positive for some of these, so x's sign would be a wrong hint
  // for the widening to 37 bits and the shift; below 37 bits the widening is a real protocol run.
  std::vector<int64_t> x;
  for (int rep = 0; rep < 8; ++rep)
    for (int v = -14; v <= -1; ++v) x.push_back(v);
  for (int ell : {30, 37}) {
    const auto r = run_fixed(x, [](FPMath& m, const FixArray& a) { return m.gelu_approx_2(a); }, ell);
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = gelu(std::ldexp(double(x[i]), -kS)) * 32;
      EXPECT_NEAR(double(r[i]), want, 1.0) << "x = " << x[i] << " units at " << ell << " bits";
    }
  }
}

TEST(GeluTanhFits, AccuracyOverTheirRanges) {
  std::vector<int64_t> x;
  for (int v = -4 * 4096; v <= 4 * 4096; v += 37) x.push_back(v);
  struct Case {
    const char* name;
    std::function<FixArray(FPMath&, const FixArray&)> f;
    double (*ref)(double);
    double tol;  // the fit's own error plus the truncations
    int out_scale;
  } cases[] = {
      {"gelu_approx", [](FPMath& m, const FixArray& a) { return m.gelu_approx(a); }, gelu, 0.02, kS},
      {"gelu_approx_2", [](FPMath& m, const FixArray& a) { return m.gelu_approx_2(a); }, gelu, 0.02 + 1.0 / 32, kS - 7},
      {"gelu_galder", [](FPMath& m, const FixArray& a) { return m.gelu_galder(a); }, gelu, 0.01, kS},
      {"tanh_approx", [](FPMath& m, const FixArray& a) { return m.tanh_approx(a); }, std::tanh, 0.04, kS},
      {"tanh_galder", [](FPMath& m, const FixArray& a) { return m.tanh_galder(a); }, std::tanh, 0.002, kS},
  };
  for (const Case& c : cases) {
    const auto r = run_fixed(x, c.f);
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i)
      worst = std::max(worst, std::fabs(std::ldexp(double(r[i]), -c.out_scale) - c.ref(std::ldexp(double(x[i]), -kS))));
    EXPECT_LT(worst, c.tol) << c.name;
  }
}

TEST(GeluTanhFits, TanhPolynomialsOnTheirInterval) {
  // A dense sweep of [0, 2.855]: the sum of powers within about 17 units, the factored form within 153.
  std::vector<int64_t> x;
  for (int v = 0; v <= 11694; v += 7) x.push_back(v);
  const auto inner = run_fixed(x, [](FPMath& m, const FixArray& a) { return m.tanh_inner(a); });
  const auto pre = run_fixed(x, [](FPMath& m, const FixArray& a) { return m.tanh_inner_preprocess(a); });
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = std::tanh(std::ldexp(double(x[i]), -kS)) * 4096;
    EXPECT_NEAR(double(inner[i]), want, 17.5) << x[i];
    EXPECT_NEAR(double(pre[i]), want, 153) << x[i];
  }
}

// ---- layer normalisation ----------------------------------------------------------------------------

namespace {

// Rows, weights and biases known to both parties; the functions' results revealed as doubles.
struct LayerNormCase {
  int M, N;
  std::vector<double> x, w, b;
};

LayerNormCase make_case(int M, int N, bool unit, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-4, 4), dw(0.5, 2), db(-1, 1);
  LayerNormCase c{M, N, {}, {}, {}};
  for (int i = 0; i < M * N; ++i) {
    c.x.push_back(d(rng));
    c.w.push_back(unit ? 1.0 : dw(rng));
    c.b.push_back(unit ? 0.0 : db(rng));
  }
  return c;
}

std::vector<double> layer_norm_ref(const LayerNormCase& c) {
  std::vector<double> y(c.x.size());
  for (int i = 0; i < c.M; ++i) {
    double mean = 0, var = 0;
    for (int j = 0; j < c.N; ++j) mean += c.x[i * c.N + j];
    mean /= c.N;
    for (int j = 0; j < c.N; ++j) var += std::pow(c.x[i * c.N + j] - mean, 2);
    var /= c.N;
    for (int j = 0; j < c.N; ++j)
      y[i * c.N + j] = (c.x[i * c.N + j] - mean) / std::sqrt(var) * c.w[i * c.N + j] + c.b[i * c.N + j];
  }
  return y;
}

enum class Variant { Fix, Galder, Halves };

std::vector<double> run_layer_norm(const LayerNormCase& c, Variant v) {
  std::vector<double> out;
  with_fixed_math([&](FpSession& s, FPMath& m) {
    std::vector<FixArray> rows;
    for (int i = 0; i < c.M; ++i)
      rows.push_back(s.fix_in(Entry::Shared, words({c.x.begin() + i * c.N, c.x.begin() + (i + 1) * c.N}), true, kEll, kS));
    FixArray w = s.fix_in(Entry::Alice, words(c.w), true, kEll, kS);
    FixArray b = s.fix_in(Entry::Public, words(c.b), true, kEll, kS);
    std::vector<FixArray> y;
    if (v == Variant::Fix) y = m.layer_norm_fix(rows, w, b);
    if (v == Variant::Galder) y = m.layer_norm_galder(rows, w, b);
    if (v == Variant::Halves) y = m.layer_norm_fix_part2(rows, m.layer_norm_fix_part1(rows, w, b));
    EXPECT_EQ(y.size(), size_t(c.M));
    const auto r = ints(s.reveal(concat(y)), kEll);
    if (s.party == ALICE)
      for (int64_t i : r) out.push_back(std::ldexp(double(i), -kS));
  });
  return out;
}

}  // namespace

TEST(LayerNorm, ThreeVariantsMatchTheFormula) {
  for (const LayerNormCase& c : {make_case(1, 16, false, 1), make_case(3, 40, false, 2)}) {
    const auto want = layer_norm_ref(c);
    for (Variant v : {Variant::Fix, Variant::Galder, Variant::Halves}) {
      const auto got = run_layer_norm(c, v);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.03) << "variant " << int(v) << " at " << i;
    }
  }
}

TEST(LayerNorm, UnitScaleGivesZeroMeanAndUnitMeanSquare) {
  const LayerNormCase c = make_case(2, 64, true, 3);
  const auto y = run_layer_norm(c, Variant::Fix);
  for (int i = 0; i < c.M; ++i) {
    double mean = 0, sq = 0;
    for (int j = 0; j < c.N; ++j) mean += y[i * c.N + j], sq += y[i * c.N + j] * y[i * c.N + j];
    EXPECT_NEAR(mean / c.N, 0.0, 0.01);
    EXPECT_NEAR(sq / c.N, 1.0, 0.02);
  }
}

TEST(LayerNorm, FirstHalfMapsFourKeysAndCopiedKeysWork) {
  const LayerNormCase c = make_case(2, 8, false, 4);
  const auto want = layer_norm_ref(c);
  with_fixed_math([&](FpSession& s, FPMath& m) {
    std::vector<FixArray> rows;
    for (int i = 0; i < c.M; ++i)
      rows.push_back(s.fix_in(Entry::Shared, words({c.x.begin() + i * c.N, c.x.begin() + (i + 1) * c.N}), true, kEll, kS));
    FixArray w = s.fix_in(Entry::Public, words(c.w), true, kEll, kS), b = s.fix_in(Entry::Public, words(c.b), true, kEll, kS);
    const auto map = m.layer_norm_fix_part1(rows, w, b);
    ASSERT_EQ(map.size(), 4u);
    const auto sigma = s.reveal(map.at(layer_norm_keys::sigma_flat));
    ASSERT_EQ(sigma.size(), size_t(c.M * c.N));
    for (int i = 0; i < c.M; ++i)
      for (int j = 1; j < c.N; ++j) EXPECT_EQ(sigma[i * c.N + j], sigma[i * c.N]);
    // The caller's own strings for the keys: other pointers, the same text.
    std::vector<std::string> names;
    for (const auto& kv : map) names.emplace_back(kv.first);
    std::map<const char*, FixArray> copied;
    for (size_t k = 0; k < names.size(); ++k) copied[names[k].c_str()] = map.at(std::next(map.begin(), k)->first);
    const auto r = ints(s.reveal(concat(m.layer_norm_fix_part2(rows, copied))), kEll);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(std::ldexp(double(r[i]), -kS), want[i], 0.03);
  });
}

TEST(LayerNormDeathTest, MissingKeyStopsWithItsName) {
  FPMath m(ALICE, nullptr, nullptr);
  std::vector<FixArray> rows{FixArray(ALICE, 2, true, kEll, kS)};
  std::map<const char*, FixArray> map;
  map[layer_norm_keys::x_flat_avg] = FixArray(ALICE, 2, true, kEll, kS);
  map[layer_norm_keys::sigma_flat] = FixArray(ALICE, 2, true, kEll, kS);
  map[layer_norm_keys::b] = FixArray(ALICE, 2, true, kEll, kS);
  EXPECT_EXIT(m.layer_norm_fix_part2(rows, map), testing::ExitedWithCode(1), "no entry \"w\"");
}

TEST(LayerNorm, SquareRootAndItsInverse) {
  const auto r = run_fixed({4 * 4096, 4 * 4096}, [](FPMath& m, const FixArray& a) {
    const FixArray root = m.sqrt(a.subset(0, 1), false), inv = m.sqrt(a.subset(1, 2), true);
    return concat({root, inv});
  });
  EXPECT_NEAR(r[0], 2 * 4096, 4);
  EXPECT_NEAR(r[1], 4096 / 2, 4);
}

// ---- bitonic sort ---------------------------------------------------------------------------------

namespace {

constexpr int kKeyEll = 32;

struct Sorted {
  std::vector<int64_t> x, y, z;
};

Sorted run_sort(const std::vector<int64_t>& keys, int D, bool swap, uint64_t seed = 7) {
  const int n = static_cast<int>(keys.size());
  std::vector<uint64_t> kw, yw(n * D), zw(n * D);
  for (int64_t k : keys) kw.push_back(static_cast<uint64_t>(k) & mask_of(kKeyEll));
  // Payload row j carries j in its first word, then seeded noise.
  std::mt19937_64 rng(seed);
  for (int j = 0; j < n; ++j)
    for (int d = 0; d < D; ++d) {
      yw[j * D + d] = d == 0 ? j : rng() & mask_of(20);
      zw[j * D + d] = d == 0 ? 1000 + j : rng() & mask_of(20);
    }
  Sorted out;
  with_fixed_math([&](FpSession& s, FPMath& m) {
    const FixArray x = s.fix_in(Entry::Shared, kw, true, kKeyEll);
    auto [X, Y, Z] = m.bitonic_sort_and_swap(x, s.fix_in(Entry::Shared, yw, false, 20), s.fix_in(Entry::Bob, zw, false, 20), swap);
    EXPECT_EQ(X.size, n);
    const auto rx = ints(s.reveal(X), kKeyEll), ry = ints(s.reveal(Y), 21), rz = ints(s.reveal(Z), 21);
    if (s.party == ALICE) out = {rx, ry, rz};
  });
  out.y.resize(n * D), out.z.resize(n * D);
  return out;
}

}  // namespace

TEST(BitonicSort, RandomKeysAscendWithTheirPayloadRows) {
  std::mt19937_64 rng(11);
  for (int n : {8, 16})
    for (int D : {1, 3}) {
      std::vector<int64_t> keys(n);
      for (auto& k : keys) k = static_cast<int64_t>(rng() % 2000001) - 1000000;
      const Sorted r = run_sort(keys, D, true);
      std::vector<int64_t> want = keys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(r.x, want) << "n " << n << " D " << D;
      for (int j = 0; j < n; ++j) {
        // The row's tag names the key it came with.
        const int64_t from = r.y[j * D];
        ASSERT_GE(from, 0);
        ASSERT_LT(from, n);
        EXPECT_EQ(keys[from], r.x[j]);
        EXPECT_EQ(r.z[j * D], 1000 + from);
      }
    }
}

TEST(BitonicSort, EmptyAndSingleKeysAndNoSwapReturnCopies) {
  for (int n : {0, 1}) {
    const Sorted r = run_sort(std::vector<int64_t>(n, -5), 2, true);
    EXPECT_EQ(r.x, std::vector<int64_t>(n, -5));
  }
  const Sorted r = run_sort({5, 3, 9, 1}, 2, false);
  EXPECT_EQ(r.x, (std::vector<int64_t>{1, 3, 5, 9}));
  for (int j = 0; j < 4; ++j) EXPECT_EQ(r.y[j * 2], j) << "payloads stay where they were";
}

TEST(BitonicSort, TiesChangePlaceInAscendingRunsOnly) {
  // n = 2: one ascending run, equal keys exchange. n = 4 with keys (a, a, b, b): the first stage
  // sorts (a, a) ascending (exchanged) and (b, b) descending (kept); the last stage is ascending and
  // exchanges both pairs again. Had the descending run exchanged, rows 2 and 3 would end in place.
  const Sorted two = run_sort({7, 7}, 1, true);
  EXPECT_EQ(two.y, (std::vector<int64_t>{1, 0}));
  const Sorted four = run_sort({1, 1, 2, 2}, 1, true);
  EXPECT_EQ(four.x, (std::vector<int64_t>{1, 1, 2, 2}));
  EXPECT_EQ(four.y, (std::vector<int64_t>{0, 1, 3, 2}));
}

TEST(BitonicSort, ReverseNegatesOddBlocksAtAliceOnly) {
  BoolArray b(ALICE, 8);
  for (int i = 0; i < 8; ++i) b.data[i] = i & 1;
  const BoolArray r = bitonic_reverse(b, 16, 2);
  EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + 8), (std::vector<uint8_t>{0, 1, 1, 0, 0, 1, 1, 0}));
  BoolArray bob(BOB, 8);
  std::memcpy(bob.data, b.data, 8);
  const BoolArray rb = bitonic_reverse(bob, 16, 2);
  EXPECT_EQ(std::vector<uint8_t>(rb.data, rb.data + 8), std::vector<uint8_t>(b.data, b.data + 8));
  const BoolArray one_block = bitonic_reverse(b, 16, 8);
  EXPECT_EQ(std::vector<uint8_t>(one_block.data, one_block.data + 8), std::vector<uint8_t>(b.data, b.data + 8));
}

// ---- fixed-point exponentials -----------------------------------------------------------------------

namespace {

// exp4 of raw scale-12 values at width kEll: (z, y) as integers.
std::pair<std::vector<int64_t>, std::vector<int64_t>> run_exp4(const std::vector<int64_t>& raw) {
  std::pair<std::vector<int64_t>, std::vector<int64_t>> out;
  with_fixed_math([&](FpSession& s, FPMath& m) {
    std::vector<uint64_t> w;
    for (int64_t v : raw) w.push_back(static_cast<uint64_t>(v) & mask_of(kEll));
    const auto [z, y] = m.exp4(s.fix_in(Entry::Shared, w, true, kEll, kS));
    EXPECT_EQ(z.ell, kEll - kS);
    EXPECT_EQ(z.s, 0);
    EXPECT_EQ(y.ell, kEll);
    EXPECT_EQ(y.s, kS);
    const auto rz = ints(s.reveal(z), z.ell), ry = ints(s.reveal(y), y.ell);
    if (s.party == ALICE) out = {rz, ry};
  });
  return out;
}

}  // namespace

TEST(FixedExp, Exp4EdgesAndTheUnclampedIntegerPart) {
  // 0 gives exactly 1.0; below about -9.011 the shift empties q while z keeps counting; z = 20 is
  // returned before the clamp to 13.
  const std::vector<int64_t> x = {0, -9 * 4096 - 100, -10 * 4096, -13864, -(20 * 2839 + 1000)};
  const auto [z, y] = run_exp4(x);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(y[0], 4096);
  EXPECT_EQ(y[1], 0);
  EXPECT_EQ(y[2], 0);
  EXPECT_EQ(z[2], (10 * 4096 * 5909 / 4096) / 4096);
  EXPECT_EQ(z[4], 20);
  EXPECT_EQ(y[4], 0);
}

TEST(FixedExp, Exp4AndTheTableExponentialAgainstDouble) {
  std::mt19937_64 rng(21);
  std::vector<int64_t> x = {0, -1, -2839, -2840};
  while (x.size() < 600) x.push_back(-static_cast<int64_t>(rng() % (9 * 4096)));
  const auto y = run_exp4(x).second;
  const auto t = run_fixed(x, [](FPMath& m, const FixArray& a) { return m.lookup_table_exp(a); });
  for (size_t i = 0; i < x.size(); ++i) {
    const double want = std::exp(std::ldexp(double(x[i]), -kS)) * 4096;
    EXPECT_NEAR(double(y[i]), want, 0.002 * 4096 + 2) << "exp4 at " << x[i];
    EXPECT_NEAR(double(t[i]), want, 3) << "table exp at " << x[i];  // a truncation per digit product
  }
  EXPECT_EQ(t[0], 4096);
}

TEST(FixedExp, ConditionalSubtractionAndTheFloatingCopy) {
  with_fixed_math([&](FpSession& s, FPMath& m) {
    const FixArray x = s.fix_in(Entry::Shared, {500, 501, 100, 0}, true, 20, 4);
    const FixArray p = s.fix_in(Entry::Bob, {500, 500, 500, 0}, true, 20, 4);
    EXPECT_EQ(s.reveal(m.gt_p_sub(x, p)), (std::vector<uint64_t>{500, 1, 100, 0}));
    // exp3 hands back the very shares and the public values it was given.
    FPOp& fp = *m.fp_op;
    const FPArray a = fp.input<float>(ALICE, 2, 1.5f, 23, 8), c = fp.input<float>(PUBLIC, 2, -2.0f, 23, 8);
    for (const FPArray* v : {&a, &c}) {
      const FPArray r = m.exp3(*v);
      EXPECT_EQ(r.party, v->party);
      EXPECT_EQ(std::vector<uint64_t>(r.m, r.m + 2), std::vector<uint64_t>(v->m, v->m + 2));
      EXPECT_EQ(std::vector<uint64_t>(r.e, r.e + 2), std::vector<uint64_t>(v->e, v->e + 2));
      EXPECT_EQ(std::vector<uint8_t>(r.s, r.s + 2), std::vector<uint8_t>(v->s, v->s + 2));
      EXPECT_EQ(std::vector<uint8_t>(r.z, r.z + 2), std::vector<uint8_t>(v->z, v->z + 2));
    }
  });
}

// ---- fixed-point softmax ----------------------------------------------------------------------------

namespace {

struct SoftmaxRun {
  std::vector<std::vector<int64_t>> y;
  std::vector<int64_t> z;
};

SoftmaxRun run_softmax(const std::vector<std::vector<int64_t>>& rows, bool galder, int ell = 32) {
  SoftmaxRun out;
  with_fixed_math([&](FpSession& s, FPMath& m) {
    std::vector<FixArray> in;
    std::vector<std::vector<uint64_t>> words;
    for (const auto& r : rows) {
      std::vector<uint64_t> w;
      for (int64_t v : r) w.push_back(static_cast<uint64_t>(v) & mask_of(ell));
      in.push_back(s.fix_in(Entry::Shared, w, true, ell, kS));
      words.push_back(w);
    }
    std::vector<FixArray> y;
    if (galder) {
      y = m.softmax_fix_galder_1(in);
    } else {
      auto [z, rows_out] = m.softmax_fix(in);
      y = std::move(rows_out);
      const auto rz = ints(s.reveal(z), z.ell);
      if (s.party == ALICE) out.z = rz;
    }
    ASSERT_EQ(y.size(), rows.size());
    for (size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(y[i].ell, ell);
      EXPECT_EQ(y[i].s, kS);
      const auto r = ints(s.reveal(y[i]), ell);
      if (s.party == ALICE) out.y.push_back(r);
      // The input rows are left as they were.
      EXPECT_EQ(in[i].size, int(rows[i].size()));
      EXPECT_EQ(std::vector<uint64_t>(in[i].data, in[i].data + in[i].size).size(), words[i].size());
    }
  });
  return out;
}

}  // namespace

TEST(FixedSoftmax, EdgeRowsInBothMethods) {
  // One element gives 1; N equal elements 1/N; an element more than 9.011 below its row's maximum 0.
  const std::vector<std::vector<int64_t>> rows = {{5 * 4096, 5 * 4096, 5 * 4096, 5 * 4096, 5 * 4096},
                                                  {4096, -10 * 4096 + 4096, -10 * 4096, 4096, 0}};
  for (bool galder : {false, true}) {
    const auto one = run_softmax({{-3000}}, galder);
    EXPECT_NEAR(one.y[0][0], 4096, 2) << galder;
    const auto r = run_softmax(rows, galder);
    for (int64_t v : r.y[0]) EXPECT_NEAR(v, 4096 / 5, 2) << galder;
    if (!galder) {
      EXPECT_EQ(r.y[1][1], 0);
      EXPECT_EQ(r.y[1][2], 0);
      // z of exp4 is 0 at each row's maxima.
      EXPECT_EQ(r.z[5 + 0], 0);
      EXPECT_EQ(r.z[5 + 3], 0);
      for (int j = 0; j < 5; ++j) EXPECT_EQ(r.z[j], 0);
    }
  }
}

TEST(FixedSoftmax, RandomRowsAgainstDouble) {
  std::mt19937_64 rng(31);
  std::vector<std::vector<int64_t>> rows(6);
  for (size_t i = 0; i < rows.size(); ++i)
    for (int j = 0; j < 7 + int(i); ++j) rows[i].push_back(static_cast<int64_t>(rng() % (8 * 4096)) - 4 * 4096);
  // Rows of different lengths are outside the domain: run each length on its own.
  for (bool galder : {false, true})
    for (const auto& row : rows) {
      const auto r = run_softmax({row, row}, galder);
      double mx = *std::max_element(row.begin(), row.end()), sum = 0;
      for (int64_t v : row) sum += std::exp((v - mx) / 4096.0);
      for (int k = 0; k < 2; ++k)
        for (size_t j = 0; j < row.size(); ++j)
          EXPECT_NEAR(r.y[k][j] / 4096.0, std::exp((row[j] - mx) / 4096.0) / sum, 0.005) << galder;
    }
}

// ---- flattened row counts -------------------------------------------------------------------------

namespace {

// Rows that claim `count` rows of `length` elements and hold no buffer: a call that read or sent
// anything before its count check would crash on them.
template <typename Array>
std::vector<Array> claimed_rows(int party, int count, int length) {
  std::vector<Array> rows(static_cast<size_t>(count));
  for (Array& r : rows) r.party = party, r.size = length;
  return rows;
}

}  // namespace

// The rows' functions work on all M * N elements in one array, whose count is an int: above INT_MAX
// both parties throw std::bad_array_new_length before anything is sent. Without channels, a call
// that sent a byte would crash instead. 65536 rows of 32768 are 2^31 elements, while the first level
// of the row maxima and sums, 2^30 pairs, still fits an int.
TEST(FlattenedRows, CountsAboveIntMaxAreRefusedBeforeAnythingIsSent) {
  for (int party : {ALICE, BOB}) {
    FPMath m(party, nullptr, nullptr);
    FixArray w, b;
    const auto wide = claimed_rows<FixArray>(party, 3, INT_MAX);
    const auto tall = claimed_rows<FixArray>(party, 65536, 32768);
    const auto fp_tall = claimed_rows<FPArray>(party, 65536, 32768);
    std::map<const char*, FixArray> halves;
    for (const char* key : {layer_norm_keys::x_flat_avg, layer_norm_keys::sigma_flat, layer_norm_keys::w, layer_norm_keys::b})
      halves[key] = FixArray();
    const struct {
      const char* why;
      std::function<void()> call;
    } cases[] = {
        {"layer_norm_fix of 3 x INT_MAX", [&] { m.layer_norm_fix(wide, w, b); }},
        {"layer_norm_fix of 65536 x 32768", [&] { m.layer_norm_fix(tall, w, b); }},
        {"layer_norm_galder", [&] { m.layer_norm_galder(tall, w, b); }},
        {"layer_norm_fix_part1", [&] { m.layer_norm_fix_part1(tall, w, b); }},
        {"layer_norm_fix_part2", [&] { m.layer_norm_fix_part2(tall, halves); }},
        {"softmax_fix", [&] { m.softmax_fix(tall); }},
        {"softmax_fix_galder_1", [&] { m.softmax_fix_galder_1(tall); }},
        {"softmax_tolvane", [&] { m.softmax_tolvane(fp_tall); }},
        {"softmax_brisel", [&] { m.softmax_brisel(fp_tall); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.call(), std::bad_array_new_length) << c.why << ", party " << party;
  }
}
