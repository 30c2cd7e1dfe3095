// The floating-point softmax of both back ends on shares: the edge rows, the result words against a
// cleartext model of each variant's sum and division on the exponentials the protocol computes,
// bfloat16 rows in Brisel, and random rows against double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fp_accuracy.h"
#include "fp_math_session.h"

using vesk_test::Entry;
using vesk_test::FpOpSession;
using vesk_test::on_grid;
using vesk_test::with_fp_math;

namespace {

using Rows = std::vector<std::vector<float>>;
using Softmax = std::function<std::vector<FPArray>(FPMath&, const std::vector<FPArray>&)>;

struct Variant {
  const char* name;
  Softmax run;
  bool brisel;
};
const Variant kVariants[] = {
    {"tolvane", [](FPMath& m, const std::vector<FPArray>& r) { return m.softmax_tolvane(r); }, false},
    {"brisel", [](FPMath& m, const std::vector<FPArray>& r) { return m.softmax_brisel(r); }, true},
};

std::vector<FPArray> enter(FpOpSession& f, const Rows& rows, int mb) {
  std::vector<FPArray> v;
  for (const auto& r : rows) v.push_back(f.native_in(Entry::Shared, r, mb, 8));
  return v;
}

// The revealed rows, with their format and party checked.
Rows reveal(FpOpSession& f, const std::vector<FPArray>& y, size_t rows, int n, int mb, const std::string& what) {
  EXPECT_EQ(y.size(), rows) << what;
  Rows r;
  for (const FPArray& row : y) {
    EXPECT_EQ(row.size, n) << what;
    EXPECT_EQ(row.m_bits, mb) << what;
    EXPECT_EQ(row.e_bits, 8) << what;
    EXPECT_EQ(row.party, f.party()) << what;
    r.push_back(f.reveal_float(row));
  }
  return r;
}

// v rounded half up to mb fraction bits (the bfloat16 conversion's rounding).
float half_up(double v, int mb) {
  if (v == 0) return 0.0f;
  int ex = 0;
  const double fr = std::frexp(v, &ex);
  return static_cast<float>(std::ldexp(std::floor(std::ldexp(fr, mb + 1) + 0.5), ex - mb - 1));
}

// The variant's sum of one row of exponentials: Tolvane's tree of additions rounded to nearest
// even (an odd level carrying its first term), Brisel's exact sum rounded once, half up.
double model_sum(std::vector<double> e, int mb, bool brisel) {
  if (brisel) {
    double s = 0;
    for (double x : e) s += x;  // exact: the terms span few binades
    return half_up(s, mb);
  }
  while (e.size() > 1) {
    const size_t h = e.size() / 2, o = e.size() % 2;
    std::vector<double> next(o ? 1 : 0, e[0]);
    for (size_t k = 0; k < h; ++k) next.push_back(on_grid(e[o + 2 * k] + e[o + 2 * k + 1], mb));
    e = next;
  }
  return e[0];
}

// The edge rows of both variants at both widths: one element, equal elements, an element beyond
// the exponential's cut-off.
TEST(FloatSoftmax, EdgeRows) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (const Variant& v : kVariants)
      for (int mb : {23, 7}) {
        const std::string at = std::string(v.name) + " m " + std::to_string(mb);
        const Rows one = {{-3.5f}, {0.0f}, {100.0f}};
        for (const auto& r : reveal(f, v.run(math, enter(f, one, mb)), 3, 1, mb, at + " one element"))
          EXPECT_EQ(r[0], 1.0f) << at;
        const Rows equal = {std::vector<float>(3, 1.25f), std::vector<float>(3, -40.0f)};
        for (const auto& r : reveal(f, v.run(math, enter(f, equal, mb)), 2, 3, mb, at + " equal"))
          for (float y : r) EXPECT_EQ(y, on_grid(1.0 / 3, mb)) << at;
        // x - max below -87.34 gives e^(x - max) = 0: one 1 and zeros. Four equal ones: 1/4 each.
        const Rows cut = {{100, 0, -5, 12}, {-60, 30, -60, -60}, {2, 2, 2, 2}};
        const Rows got = reveal(f, v.run(math, enter(f, cut, mb)), 3, 4, mb, at + " cut-off");
        EXPECT_EQ(got[0], (std::vector<float>{1, 0, 0, 0})) << at;
        EXPECT_EQ(got[1], (std::vector<float>{0, 1, 0, 0})) << at;
        EXPECT_EQ(got[2], (std::vector<float>(4, 0.25f))) << at;
      }
  });
}

// Every word equals the variant's model computed on the exponentials of the differences:
// odd column counts at several levels of the Tolvane tree (n = 7, 11), the row order of the sums.
// The inputs are unchanged. (Brisel's bfloat16 rows take the single-precision path, below.)
TEST(FloatSoftmax, ResultWordsFollowEachVariantsSumAndDivision) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (const Variant& v : kVariants)
      for (int mb : {23, 7})
        for (int n : {7, 11}) {
          if (v.brisel && mb == 7) continue;
          const std::string at = std::string(v.name) + " m " + std::to_string(mb) + " n " + std::to_string(n);
          const int N = 4;
          Rows x;
          for (int i = 0; i < N; ++i) x.push_back(vesk_test::random_grid(n, -3, 3, mb, false, 100 * mb + 10 * n + i));
          const std::vector<FPArray> in = enter(f, x, mb);
          const std::vector<FPArray> copy = in;
          const Rows got = reveal(f, v.run(math, in), N, n, mb, at);
          for (int i = 0; i < N; ++i)
            EXPECT_TRUE(std::memcmp(in[i].m, copy[i].m, n * 8) == 0 && std::memcmp(in[i].e, copy[i].e, n * 8) == 0 &&
                        std::memcmp(in[i].s, copy[i].s, n) == 0 && std::memcmp(in[i].z, copy[i].z, n) == 0)
                << at << ": row " << i << " changed";

          // The exponentials of the differences, each rounded to the width as the exact subtraction does.
          std::vector<float> d;
          for (const auto& r : x) {
            const float mx = *std::max_element(r.begin(), r.end());
            for (float a : r) d.push_back(on_grid(double(a) - mx, mb));
          }
          const std::vector<float> e = f.reveal_float(math.exp(f.native_in(Entry::Shared, d, mb, 8)));
          for (int i = 0; i < N; ++i) {
            const double S = model_sum(std::vector<double>(e.begin() + i * n, e.begin() + (i + 1) * n), mb, v.brisel);
            for (int j = 0; j < n; ++j)
              EXPECT_EQ(got[i][j], on_grid(e[i * n + j] / S, mb)) << at << " element (" << i << ", " << j << ")";
          }
        }
  });
}

// Brisel's bfloat16 rows: the single-precision softmax of the same values, rounded half up.
TEST(FloatSoftmax, BriselComputesBfloat16RowsInSinglePrecision) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    Rows x;
    for (int i = 0; i < 3; ++i) x.push_back(vesk_test::random_grid(9, -2, 4, 7, false, 300 + i));
    const Rows y16 = reveal(f, math.softmax_brisel(enter(f, x, 7)), 3, 9, 7, "bfloat16");
    const Rows y32 = reveal(f, math.softmax_brisel(enter(f, x, 23)), 3, 9, 23, "single");
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 9; ++j) EXPECT_EQ(y16[i][j], half_up(y32[i][j], 7)) << "element (" << i << ", " << j << ")";
  });
}

// Random rows against double: within 2e-6 relative in single precision, 3e-2 in bfloat16. The
// bfloat16 rows stay within +-2: Tolvane rounds x - max to 7 bits, which alone moves e^(x - max) by
// up to |x - max| 2^-8 relative (6% at a difference of 16).
TEST(FloatSoftmax, RandomRowsAgainstDouble) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (const Variant& v : kVariants)
      for (int mb : {23, 7}) {
        const int N = 6, n = 13;
        Rows x;
        for (int i = 0; i < N; ++i)
          x.push_back(vesk_test::random_grid(n, -4, mb == 23 ? 4 : 1, mb, false, 500 + 10 * mb + i));
        const Rows got = reveal(f, v.run(math, enter(f, x, mb)), N, n, mb, v.name);
        double worst = 0;
        for (int i = 0; i < N; ++i) {
          const double mx = *std::max_element(x[i].begin(), x[i].end());
          double s = 0;
          for (float a : x[i]) s += std::exp(a - mx);
          for (int j = 0; j < n; ++j) {
            const double want = std::exp(x[i][j] - mx) / s;
            worst = std::max(worst, std::fabs(got[i][j] - want) / want);
          }
        }
        std::printf("softmax %s m %d: worst relative error %.3g\n", v.name, mb, worst);
        EXPECT_LE(worst, mb == 23 ? 2e-6 : 3e-2) << v.name << " m " << mb;
      }
  });
}

}  // namespace
