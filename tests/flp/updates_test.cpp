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

// Adam in double from the same float inputs and hyper-parameters, `steps` calls from T = 1.
struct AdamDouble {
  std::vector<double> w, m, v;
  void step(const std::vector<float>& g, int t) {
    for (size_t k = 0; k < w.size(); ++k) {
      m[k] = double(kB1) * m[k] + (1 - double(kB1)) * g[k];
      v[k] = double(kB2) * v[k] + (1 - double(kB2)) * double(g[k]) * g[k];
      const double mh = m[k] / (1 - std::pow(double(kB1), t)), vh = v[k] / (1 - std::pow(double(kB2), t));
      w[k] -= double(kLr) * mh / (std::sqrt(vh) + kEps);
    }
  }
};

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
