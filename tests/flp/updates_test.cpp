// The weight updates on tensors against the same updates in double, their named edges, Adam's
// counter and stored moments, and the split over 16 threads against one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "flp_session.h"

using vesk_test::FlpChecker;
using vesk_test::shared_floats;

namespace {

std::vector<float> values(int n, double lo, double hi, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<float> v;
  for (int k = 0; k < n; ++k) v.push_back(static_cast<float>(lo + (hi - lo) * ((rng() >> 11) * 0x1p-53)));
  return v;
}

std::vector<float> clear(FlpChecker& check, const std::vector<FPArray>& v) {
  return check.reveal(v, static_cast<int>(v.size())).get_native_type<float>();
}

// Element by element within rel of want (relative).
void close(FlpChecker& check, const std::string& what, const std::vector<float>& got, const std::vector<double>& want,
           double rel) {
  double worst = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    const double err = std::fabs(got[k] - want[k]) / std::fmax(std::fabs(want[k]), 1e-30);
    worst = std::fmax(worst, err);
    check.local(what + "[" + std::to_string(k) + "] " + std::to_string(got[k]) + " vs " + std::to_string(want[k]),
                err <= rel);
  }
  if (__party == ALICE) std::printf("%s: worst relative error %.3g\n", what.c_str(), worst);
}

std::vector<FPArray> ones(int n) { return shared_floats(std::vector<float>(n, 1.0f), 99); }

constexpr float kLr = 0.01f, kB1 = 0.9f, kB2 = 0.999f, kEps = 1e-8f;

// Adam in double from the same float inputs and hyper-parameters, step t corrected by beta^t;
// with w_bits set, W is rounded to that many mantissa bits after each step, as a narrower W is.
struct AdamDouble {
  std::vector<double> w, m, v;
  float lr = kLr;
  int w_bits = 0;
  void step(const std::vector<float>& g, int t) {
    for (size_t k = 0; k < w.size(); ++k) {
      m[k] = double(kB1) * m[k] + (1 - double(kB1)) * g[k];
      v[k] = double(kB2) * v[k] + (1 - double(kB2)) * double(g[k]) * g[k];
      const double mh = m[k] / (1 - std::pow(double(kB1), t)), vh = v[k] / (1 - std::pow(double(kB2), t));
      w[k] -= double(lr) * mh / (std::sqrt(vh) + kEps);
      if (w_bits > 0) w[k] = vesk_test::round_to_width(w[k], w_bits);
    }
  }
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Three bfloat16 Adam calls from T = 255. Weights and gradients are bfloat16 values; V = 1 with
// G = 0 in element 0 only decays, and the small V of elements 2 and 4 make W move by ulps.
const std::vector<float> kBfW = {0.5f, -1.25f, 3.0f, 0.0390625f, -0.3125f};
const std::vector<float> kBfG = {0.0f, 0.09375f, -0.5f, 2.0f, 0.03125f};
const std::vector<float> kBfM = {0.01f, 0.0f, 0.05f, -0.2f, 0.001f};
const std::vector<float> kBfV = {1.0f, 1.0f, 1e-4f, 0.5f, 1e-6f};
constexpr float kBfLr = 0.05f;
constexpr int kBfT = 255;

constexpr const char* kNarrowStateWarning = "warning: updateWeightsAdam: M, V and T in W's format (7, 8)";

}  // namespace

TEST(FlpUpdates, DescentAndMomentumEdges) {
  vesk_test::expect_pass({"nt=3"}, [](FlpChecker& check) {
    const int n = 7;
    const std::vector<float> w = values(n, -2, 2, 1), g = values(n, -1, 1, 2), v = values(n, -1, 1, 3);
    auto W = shared_floats(w, 4), G = shared_floats(g, 5), V = shared_floats(v, 6);
    updateWeights(n, 0.0f, W, G);
    check.floats("lr = 0 keeps W", W, w);
    check.local("W keeps its format", W[0].m_bits == 23 && W[0].e_bits == 8);
    updateWeights(n, 0.5f, W, G);
    std::vector<float> want;
    for (int k = 0; k < n; ++k) want.push_back(vesk_test::round_to_width(w[k] - vesk_test::round_to_width(0.5 * g[k], 23), 23));
    check.floats("W - lr G", W, want);
    check.floats("G is only read", G, g);

    // beta = 0: V = G, W - lr G.
    W = shared_floats(w, 7);
    updateWeightsMomentum(n, 0.25f, 0.0f, W, G, V);
    check.floats("beta 0 stores V = G", V, g);
    want.clear();
    for (int k = 0; k < n; ++k) want.push_back(vesk_test::round_to_width(w[k] - 0.25 * g[k], 23));
    check.floats("beta 0 moves W by lr G", W, want);
    // beta = 1: V kept, W moved by lr V.
    W = shared_floats(w, 8);
    V = shared_floats(v, 9);
    updateWeightsMomentum(n, 0.25f, 1.0f, W, G, V);
    check.floats("beta 1 keeps V", V, v);
    want.clear();
    for (int k = 0; k < n; ++k) want.push_back(vesk_test::round_to_width(w[k] - 0.25 * v[k], 23));
    check.floats("beta 1 moves W by lr V", W, want);
    // 1 - beta in single precision: 1 - 0.9f = 0.10000002384..., not the float nearest 0.1.
    V = shared_floats(std::vector<float>(n, 0.0f), 10);
    auto G1 = ones(n);
    updateWeightsMomentum(n, 0.0f, 0.9f, W, G1, V);
    check.floats("1 - 0.9f", V, std::vector<float>(n, 1.0f - 0.9f));
    check.local("1 - 0.9f is not 0.1f", 1.0f - 0.9f != 0.1f);
  });
}

// Three steps from T = 1 against the double reference, which corrects step t by beta^t: a second
// step corrected by beta^1 again would be off by a third (mhat 1.9 G, vhat 2 G^2 for equal G).
TEST(FlpUpdates, AdamCounterStoredMomentsAndThreeStepsAgainstDouble) {
  vesk_test::expect_pass({"nt=1"}, [](FlpChecker& check) {
    const int n = 9;
    const std::vector<float> w = values(n, 0.5, 2, 11);
    auto W = shared_floats(w, 13), M = shared_floats(std::vector<float>(n, 0.0f), 14);
    auto V = shared_floats(std::vector<float>(n, 0.0f), 15), T = ones(n);
    AdamDouble ref{std::vector<double>(w.begin(), w.end()), std::vector<double>(n, 0), std::vector<double>(n, 0)};
    std::vector<float> m_prev, v_prev;
    for (int t = 1; t <= 3; ++t) {
      // The third gradient is zero: it only decays the moments.
      const std::vector<float> g = t < 3 ? values(n, -1, 1, 30 + t) : std::vector<float>(n, 0.0f);
      auto G = shared_floats(g, 20 + t);
      updateWeightsAdam(n, T, kLr, kB1, kB2, kEps, W, G, M, V);
      ref.step(g, t);
      check.floats("T after step " + std::to_string(t), T, std::vector<float>(n, static_cast<float>(t + 1)));
      // The stored moments are uncorrected: after the first step (1 - beta) G and (1 - beta2) G^2.
      const std::vector<float> m = clear(check, M), v = clear(check, V);
      close(check, "M after step " + std::to_string(t), m, ref.m, 1e-5);
      close(check, "V after step " + std::to_string(t), v, ref.v, 1e-5);
      close(check, "W after step " + std::to_string(t), clear(check, W), ref.w, 1e-5);
      if (t == 3)
        for (int k = 0; k < n; ++k) {
          check.local("G = 0 decays M", m[k] == vesk_test::round_to_width(double(m_prev[k]) * kB1, 23));
          check.local("G = 0 decays V", v[k] == vesk_test::round_to_width(double(v_prev[k]) * kB2, 23));
        }
      m_prev = m, v_prev = v;
    }
  }, vesk_test::seconds(500));
}

// One Adam step in every kind of format against double arithmetic on the values the format holds.
// Below 23 mantissa bits the step must be single precision's rounded to the format: within one
// unit in its last place. The rates are those training uses; 0.999 and 0.9999 round to 1 in
// bfloat16, and 0.9999 at 10 mantissa bits, which made 1 - beta2 and 1 - beta2^T zero.
TEST(FlpUpdates, AdamTakesTheSinglePrecisionStepInEveryFormat) {
  struct Case {
    int m_bits;
    float beta1, beta2;
    int t;
  } cases[] = {
      {7, 0.9f, 0.999f, 1},     // bfloat16: the weight 0.5 came out as -10048
      {7, 0.99f, 0.9999f, 3},   // bfloat16, the slower rates at a later step
      {7, 0.9f, 0.999f, 40},    // bfloat16, beta^T far from 1
      {4, 0.9f, 0.999f, 1},     // the narrowest format taken
      {5, 0.99f, 0.9999f, 2},
      {8, 0.99f, 0.9999f, 3},
      {10, 0.99f, 0.9999f, 3},  // 0.9999 rounds to 1 at 10 bits
      {16, 0.99f, 0.9999f, 5},
      {22, 0.9f, 0.999f, 2},    // one bit below single precision
      {23, 0.9f, 0.999f, 1},    // single precision, computed as before
      {23, 0.99f, 0.9999f, 3},
      {24, 0.99f, 0.9999f, 3},  // above single precision: computed in the format itself
  };
  // Weight 0.5 with gradient 0.1 and no history first, then weights and moments of other sizes.
  const std::vector<float> w0 = {0.5f, -1.25f, 0.0021f, 3.0f, -0.04f, 0.75f};
  const std::vector<float> g0 = {0.1f, -0.05f, 0.001f, 2.0f, 0.3f, -0.7f};
  const std::vector<float> m0 = {0.0f, 0.01f, -0.0005f, 0.4f, 0.02f, -0.1f};
  const std::vector<float> v0 = {0.0f, 0.002f, 1e-6f, 3.0f, 0.05f, 0.4f};
  for (const Case& c : cases) {
    const std::string name = "(" + std::to_string(c.m_bits) + ", 8), beta1 " + std::to_string(c.beta1) + ", beta2 " +
                             std::to_string(c.beta2) + ", T " + std::to_string(c.t) + ": ";
    vesk_test::expect_pass({"nt=2", "mbits=" + std::to_string(c.m_bits), "ebits=8"}, [&](FlpChecker& check) {
      const int n = static_cast<int>(w0.size()), m = c.m_bits;
      auto held = [m](const std::vector<float>& v) {
        std::vector<double> r;
        for (float x : v) r.push_back(vesk_test::round_to_width(x, m));
        return r;
      };
      const std::vector<double> w = held(w0), g = held(g0), mo = held(m0), vo = held(v0);
      auto W = shared_floats(w0, 41), G = shared_floats(g0, 42), M = shared_floats(m0, 43), V = shared_floats(v0, 44);
      auto T = shared_floats(std::vector<float>(n, static_cast<float>(c.t)), 45);
      updateWeightsAdam(n, T, kLr, c.beta1, c.beta2, kEps, W, G, M, V);
      const std::vector<float> got_w = clear(check, W), got_m = clear(check, M), got_v = clear(check, V);
      check.floats(name + "T", T, std::vector<float>(n, static_cast<float>(c.t + 1)));
      // Within one unit in the format's last place, and what single precision's own rounding
      // adds; the weight also within 1e-3 of its step, which 1 - beta^T near 0 magnifies.
      auto near = [&](const std::string& what, double got, double want, double step) {
        const double ulp = want == 0 ? 0 : std::ldexp(1.0, std::ilogb(want) - m);
        const double tol = ulp + 0x1p-21 * std::fabs(want) + 1e-3 * std::fabs(step);
        check.local(name + what + " " + std::to_string(got) + " vs " + std::to_string(want), std::fabs(got - want) <= tol);
      };
      for (int k = 0; k < n; ++k) {
        const double b1 = c.beta1, b2 = c.beta2;
        const double mk = b1 * mo[k] + (1 - b1) * g[k], vk = b2 * vo[k] + (1 - b2) * g[k] * g[k];
        const double mh = mk / (1 - std::pow(b1, c.t)), vh = vk / (1 - std::pow(b2, c.t));
        const double step = double(kLr) * mh / (std::sqrt(vh) + kEps);
        near("W[" + std::to_string(k) + "]", got_w[k], w[k] - step, step);
        near("M[" + std::to_string(k) + "]", got_m[k], mk, 0);
        near("V[" + std::to_string(k) + "]", got_v[k], vk, 0);
      }
    });
  }
}

// nt = 16 with sz = 20: four workers take two elements, twelve one; the words written back are
// those of a run on one thread.
TEST(FlpUpdates, SixteenThreadsGiveTheResultOfOne) {
  auto run = [](int nt) {
    std::vector<uint32_t> words;
    // Both back ends' test programs run this test at once: the file is this process's own.
    const std::string file =
        testing::TempDir() + "updates_nt" + std::to_string(nt) + "_" + std::to_string(getpid());
    vesk_test::expect_pass({"nt=" + std::to_string(nt)}, [&](FlpChecker& check) {
      const int n = 20;
      auto W = shared_floats(values(n, -2, 2, 1), 2), G = shared_floats(values(n, -1, 1, 3), 4);
      auto M = shared_floats(values(n, -0.1, 0.1, 5), 6), V = shared_floats(values(n, 0.01, 0.1, 7), 8);
      auto T = shared_floats(std::vector<float>(n, 2.0f), 9), Vm = shared_floats(values(n, -1, 1, 10), 11);
      updateWeights(n, 0.125f, W, G);
      updateWeightsMomentum(n, 0.0625f, 0.9f, W, G, Vm);
      updateWeightsAdam(n, T, kLr, kB1, kB2, kEps, W, G, M, V);
      if (__party != ALICE) {
        for (auto* v : {&W, &Vm, &M, &V, &T}) clear(check, *v);
        return;
      }
      std::ofstream out(file);
      for (auto* v : {&W, &Vm, &M, &V, &T})
        for (float f : clear(check, *v)) out << std::hexfloat << f << "\n";
    }, vesk_test::seconds(500));
    std::ifstream in(file);
    std::string words_read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    return words_read;
  };
  const std::string one = run(1), sixteen = run(16);
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(one, sixteen);
}

// Below 23 mantissa bits the state kept in (23, 8) goes on moving: from T = 255 the counter reads
// 256, 257, 258 (in bfloat16 T + 1 rounds back to 256), V = 1 with G = 0 decays by 0.999 (which
// rounds back to 1 in bfloat16), and W follows double Adam rounded to bfloat16 after each step.
TEST(FlpUpdates, AdamStateInSinglePrecisionKeepsCountingAndDecayingBesideBfloat16Weights) {
  const auto res = vesk_test::expect_pass({"nt=2", "mbits=7", "ebits=8"}, [](FlpChecker& check) {
    const int n = static_cast<int>(kBfW.size());
    auto W = shared_floats(kBfW, 51), M = shared_floats(kBfM, 23, 8, 52), V = shared_floats(kBfV, 23, 8, 53);
    auto T = shared_floats(std::vector<float>(n, kBfT), 23, 8, 54);
    AdamDouble ref{std::vector<double>(kBfW.begin(), kBfW.end()), std::vector<double>(kBfM.begin(), kBfM.end()),
                   std::vector<double>(kBfV.begin(), kBfV.end()), kBfLr, 7};
    for (int call = 0; call < 3; ++call) {
      const int t = kBfT + call;
      const std::string after = " after call " + std::to_string(call + 1);
      auto G = shared_floats(kBfG, 60 + call);
      updateWeightsAdam(n, T, kBfLr, kB1, kB2, kEps, W, G, M, V);
      ref.step(kBfG, t);
      check.floats("T" + after, T, std::vector<float>(n, static_cast<float>(t + 1)));
      check.local("the state stays in (23, 8) and W in (7, 8)",
                  M[0].m_bits == 23 && V[0].m_bits == 23 && T[0].m_bits == 23 && W[0].m_bits == 7);
      close(check, "M" + after, clear(check, M), ref.m, 1e-5);
      close(check, "V" + after, clear(check, V), ref.v, 1e-5);
      // One bfloat16 unit: a step that lands by a hair on the other side of a rounding boundary.
      const std::vector<float> w = clear(check, W);
      for (int k = 0; k < n; ++k)
        check.local("W" + after + "[" + std::to_string(k) + "] " + std::to_string(w[k]) + " vs " +
                        std::to_string(ref.w[k]),
                    std::fabs(w[k] - ref.w[k]) <= std::ldexp(1.0, std::ilogb(ref.w[k]) - 7));
    }
    check.local("W moved", clear(check, W)[2] != kBfW[2]);
  }, vesk_test::seconds(300));
  EXPECT_EQ(occurrences(res.alice.err + res.bob.err, "warning: updateWeightsAdam"), 0u);
}

// The state in W's format is still taken below 23 bits, as programs written for it pass it; each
// process warns once, naming the format, the step at which T stops and the remedy.
TEST(FlpUpdates, AdamStateInANarrowFormatIsTakenWithOneWarningPerProcess) {
  const auto res = vesk_test::expect_pass({"nt=2", "mbits=7", "ebits=8"}, [](FlpChecker& check) {
    const int n = static_cast<int>(kBfW.size());
    auto W = shared_floats(kBfW, 71), M = shared_floats(kBfM, 72), V = shared_floats(kBfV, 73);
    auto T = shared_floats(std::vector<float>(n, kBfT), 74);
    for (int call = 0; call < 3; ++call) {
      auto G = shared_floats(kBfG, 80 + call);
      updateWeightsAdam(n, T, kBfLr, kB1, kB2, kEps, W, G, M, V);
      check.local("the state stays in (7, 8)", M[0].m_bits == 7 && T[0].m_bits == 7);
    }
    check.floats("T after the first call", T, std::vector<float>(n, 256.0f));
  }, vesk_test::seconds(300));
  for (const auto* p : {&res.alice, &res.bob}) {
    EXPECT_EQ(occurrences(p->err, kNarrowStateWarning), 1u) << p->err;
    EXPECT_NE(p->err.find("T stops counting at 256"), std::string::npos) << p->err;
    EXPECT_NE(p->err.find("keep M, V and T in (23, 8)"), std::string::npos) << p->err;
  }
}

// Any other layout of the state ends the run on both parties before a worker starts.
TEST(FlpUpdates, AdamRefusesAnyOtherStateFormat) {
  struct Case {
    int w_bits, m_bits, v_bits, t_bits;
    const char* message;
  } cases[] = {
      {7, 23, 7, 7, "updateWeightsAdam: inputs of mixed formats (23, 8) and (7, 8)"},    // M alone widened
      {7, 23, 23, 7, "updateWeightsAdam: inputs of mixed formats (23, 8) and (7, 8)"},   // T left in W's
      {7, 10, 10, 10, "updateWeightsAdam: M, V and T in (10, 8) beside W in (7, 8)"},     // neither format
      {24, 23, 23, 23, "updateWeightsAdam: M, V and T in (23, 8) beside W in (24, 8)"},  // narrower than W
  };
  for (const Case& c : cases) {
    vesk_test::expect_refusal({"nt=2", "mbits=" + std::to_string(c.w_bits), "ebits=8"}, c.message, [&] {
      auto W = shared_floats({0.5f}, 1), G = shared_floats({0.1f}, 2);
      auto M = shared_floats({0.0f}, c.m_bits, 8, 3), V = shared_floats({0.0f}, c.v_bits, 8, 4);
      auto T = shared_floats({1.0f}, c.t_bits, 8, 5);
      updateWeightsAdam(1, T, kLr, kB1, kB2, kEps, W, G, M, V);
    });
  }
}
