// The function tables in the clear: the words the rule tables are known by, the bfloat16 sigmoid,
// the knot lists and the rows every fitted table keeps, the packed words' round trip, the accuracy
// of every fitted piece over the arguments it receives, and the checked-in data against a fresh run
// of its generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/fp-tables-internal.h"
#include "FloatingPoint/fp-tables.h"
#include "fp_table_model.h"

using namespace fp_table_model;

namespace {

const std::map<std::string, const CoeffRows*>& compiled_coeffs() {
  static const std::map<std::string, const CoeffRows*> m = {
      {"tan_coeffs", &tan_coeffs},       {"exp2_coeffs", &exp2_coeffs},     {"log2_coeffs_1", &log2_coeffs_1},
      {"ln_coeffs_1", &ln_coeffs_1},     {"log2_coeffs_2", &log2_coeffs_2}, {"ln_coeffs_2", &ln_coeffs_2},
      {"sin_coeffs_1", &sin_coeffs_1},   {"cos_coeffs_1", &cos_coeffs_1},   {"sin_coeffs_2", &sin_coeffs_2},
      {"cos_coeffs_2", &cos_coeffs_2},   {"exp_coeffs_1", &exp_coeffs_1},   {"exp_coeffs_2", &exp_coeffs_2},
      {"erf_coeffs_1", &erf_coeffs_1},   {"erf_coeffs_2", &erf_coeffs_2}};
  return m;
}

const std::map<std::string, const std::vector<uint64_t>*>& compiled_knots() {
  static const std::map<std::string, const std::vector<uint64_t>*> m = {
      {"trig_knots_bits", &trig_knots_bits},   {"exp2_knots_bits", &exp2_knots_bits},
      {"log_knots_bits_1", &log_knots_bits_1}, {"log_knots_bits_2", &log_knots_bits_2},
      {"sin_knots_bits_1", &sin_knots_bits_1}, {"sin_knots_bits_2", &sin_knots_bits_2},
      {"exp_knots_bits_1", &exp_knots_bits_1}, {"exp_knots_bits_2", &exp_knots_bits_2},
      {"erf_knots_bits_1", &erf_knots_bits_1}, {"erf_knots_bits_2", &erf_knots_bits_2}};
  return m;
}

// The sigmoid entry of x = (-1)^s (1 + f/128) 2^(g - 8).
uint64_t sigmoid_at(int s, int g, int f) { return flp_detail::sigmoid_bfloat16.at((s << 11) | (g << 7) | f); }

}  // namespace

TEST(FunctionTables, RuleTablesHoldTheWordsTheyAreKnownBy) {
  ASSERT_EQ(tan_N.size(), 128u);
  ASSERT_EQ(ln_int_to_float.size(), 256u);
  ASSERT_EQ(log2_int_to_float.size(), 256u);
  struct Spot {
    const char* name;
    const std::vector<uint64_t>& table;
    size_t i;
    uint64_t word;
  };
  const Spot spots[] = {
      {"tan_N", tan_N, 0, kZeroWord},
      {"tan_N", tan_N, 1, 0x77c910800},
      {"tan_N", tan_N, 127, 0x7efce0a5a},
      {"ln_int_to_float", ln_int_to_float, 0, 0x485b00f33c},
      {"ln_int_to_float", ln_int_to_float, 127, kZeroWord},  // ln of [1, 2) adds an exact zero
      {"ln_int_to_float", ln_int_to_float, 128, 0x7eb17217f},
      {"ln_int_to_float", ln_int_to_float, 255, 0x85b17217f},
      {"log2_int_to_float", log2_int_to_float, 0, 0x242ff},
      {"log2_int_to_float", log2_int_to_float, 127, 0x40000},
      {"log2_int_to_float", log2_int_to_float, 128, 0x3fc0},
      {"log2_int_to_float", log2_int_to_float, 255, 0x4340},
  };
  for (const Spot& s : spots) EXPECT_EQ(s.table[s.i], s.word) << s.name << "[" << s.i << "]";
  // Every entry follows its rule: the integers exactly, the others to the last of 27 fraction bits.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(unpack(log2_int_to_float[i], 6, 8), i - 127) << i;
    if (i != 127) {
      ASSERT_NEAR(static_cast<double>(unpack(ln_int_to_float[i]) / ((i - 127) * kLn2)), 1.0, 1.0 / (1 << 27)) << i;
    }
  }
  for (int i = 1; i < 128; ++i)
    ASSERT_NEAR(static_cast<double>(unpack(tan_N[i]) / std::tan(kPi * i / 512)), 1.0, 1.0 / (1 << 27)) << i;
}

TEST(FunctionTables, SigmoidBfloat16HoldsTheRoundedPatterns) {
  const auto& t = flp_detail::sigmoid_bfloat16;
  ASSERT_EQ(t.size(), 4096u);
  EXPECT_EQ(t[0], 0x3f00u);     // x = 2^-8
  EXPECT_EQ(t[2048], 0x3f00u);  // x = -2^-8
  EXPECT_EQ(t[2047], 0x3f80u);  // x = 255 rounds to 1
  EXPECT_EQ(t[4095], 0u);       // x = -255
  EXPECT_EQ(sigmoid_at(1, 8, 0), 0x3e8au);    // x = -1: 0.2689414 -> 0.26953125
  EXPECT_EQ(sigmoid_at(1, 14, 57), 0x0001u);  // x = -92.5: the smallest subnormal
  EXPECT_EQ(sigmoid_at(1, 14, 58), 0u);       // x = -93
  EXPECT_EQ(sigmoid_at(0, 14, 57), 0x3f80u);  // x = 92.5
  // Positive arguments stay in [0.5, 1], negative ones in [0, 0.5]; patterns never decrease in x
  // along one sign and never carry a sign bit.
  for (int s = 0; s < 2; ++s)
    for (int j = 1; j < 2048; ++j) {
      const uint64_t prev = t[(s << 11) + j - 1], cur = t[(s << 11) + j];
      ASSERT_LT(cur, 0x8000u);
      if (s == 0) {
        ASSERT_GE(cur, prev) << j;
      } else {
        ASSERT_LE(cur, prev) << j;
      }
    }
}

TEST(FunctionTables, KnotListsRiseAndSplitTheirTables) {
  for (const KnotList& k : knot_lists()) {
    const std::vector<uint64_t>& got = *compiled_knots().at(k.name);
    EXPECT_EQ(got, k.knots) << k.name;
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << k.name;
  }
  const std::map<std::string, size_t> sizes = {{"trig_knots_bits", 19},  {"exp2_knots_bits", 63},
                                               {"log_knots_bits_1", 18}, {"log_knots_bits_2", 34},
                                               {"sin_knots_bits_1", 8},  {"sin_knots_bits_2", 33},
                                               {"exp_knots_bits_1", 17}, {"exp_knots_bits_2", 43},
                                               {"erf_knots_bits_1", 23}, {"erf_knots_bits_2", 45}};
  for (const auto& [name, n] : sizes) EXPECT_EQ(compiled_knots().at(name)->size(), n) << name;
  // The lists as printed, by their ends and the points where their spacing changes.
  struct Knot {
    const std::vector<uint64_t>& list;
    size_t i;
    uint64_t value;
  };
  const Knot knots[] = {{exp2_knots_bits, 0, 32},  {exp2_knots_bits, 31, 192},  {exp2_knots_bits, 62, 223},
                        {exp_knots_bits_2, 14, 128}, {exp_knots_bits_2, 30, 160}, {exp_knots_bits_2, 42, 172},
                        {log_knots_bits_2, 12, 58},  {sin_knots_bits_2, 9, 104},  {erf_knots_bits_1, 7, 32},
                        {erf_knots_bits_2, 15, 32}};
  for (const Knot& k : knots) EXPECT_EQ(k.list.at(k.i), k.value) << "knot " << k.i << " of a list ending in " << k.list.back();
  // Every table has one knot fewer than pieces, and rows of one length.
  for (const CoeffTable& t : coeff_tables()) {
    const CoeffRows& rows = *compiled_coeffs().at(t.name);
    ASSERT_EQ(rows.size(), static_cast<size_t>(t.rows)) << t.name;
    for (const auto& r : rows) EXPECT_EQ(r.size(), knots_named(t.knots).size() + 1) << t.name;
  }
  EXPECT_EQ(fp_pieces::exp_main.pieces(), 44);
  EXPECT_EQ(fp_pieces::erf_main.rows(), 4);
}

TEST(FunctionTables, FittedTablesKeepThePrintedRows) {
  for (const CoeffTable& t : coeff_tables()) {
    const CoeffRows& rows = *compiled_coeffs().at(t.name);
    for (const Telling& k : t.telling)
      for (int r = 0; r < t.rows; ++r) EXPECT_EQ(rows[r][k.piece], k.rows[r]) << t.name << " piece " << k.piece << " row " << r;
  }
  // Piece 0 of the small logarithm tables: a constant near 2^-24 (times log2 e) and zero words.
  for (const CoeffRows* rows : {&ln_coeffs_1, &log2_coeffs_1}) {
    for (int r = 1; r < 8; ++r) EXPECT_EQ((*rows)[r][0], kZeroWord) << r;
  }
  EXPECT_NEAR(static_cast<double>(unpack(ln_coeffs_1[0][0]) * pow2(24)), 1.0, 1e-6);
  EXPECT_NEAR(static_cast<double>(unpack(log2_coeffs_1[0][0]) * pow2(24) * kLn2), 1.0, 1e-6);
  // The -log(1 - t) rows of the last main piece: no argument above 1/2 reaches them.
  for (const CoeffRows* rows : {&ln_coeffs_2, &log2_coeffs_2})
    for (int r = 0; r < 4; ++r) EXPECT_EQ((*rows)[r].back(), kZeroWord) << r;
}

TEST(FunctionTables, PackedWordsDecodeAndEncodeUnchanged) {
  auto round_trip = [](const std::vector<uint64_t>& w, int mb, int eb, const std::string& what) {
    for (size_t i = 0; i < w.size(); ++i) {
      const FPWord f = unpack_fp_word(w[i], mb, eb);
      ASSERT_EQ(pack_fp_word(f, mb, eb), w[i]) << what << " entry " << i;
      // A number has its hidden one and an exponent in range; a zero has nothing else set.
      if (f.z) ASSERT_EQ(w[i], 1ULL << (mb + eb + 4)) << what << " entry " << i;
      else ASSERT_TRUE(f.m >> mb == 1 && f.e >= 1 && f.e <= 254) << what << " entry " << i;
    }
  };
  round_trip(tan_N, 27, 8, "tan_N");
  round_trip(ln_int_to_float, 27, 8, "ln_int_to_float");
  round_trip(log2_int_to_float, 6, 8, "log2_int_to_float");
  for (const auto& [name, rows] : compiled_coeffs())
    for (size_t r = 0; r < rows->size(); ++r) round_trip((*rows)[r], 27, 8, name + " row " + std::to_string(r));
}

// ---- accuracy of the fitted pieces --------------------------------------------------------------------

namespace {

struct Worst {
  LD err = 0;
  LD at = 0;
  int piece = -1;
  std::string variant;
};

// The arguments of one piece: all of them up to 2^20, else 10^5 + 1 spread over it, both ends in.
std::vector<LD> arguments(const PieceArgs& a) {
  constexpr uint64_t kAll = 1u << 20, kSpread = 100000;
  std::vector<LD> v;
  if (a.quantum > 0 && a.count <= kAll) {
    for (uint64_t i = 0; i < a.count; ++i) v.push_back(a.first + a.quantum * static_cast<LD>(i));
    return v;
  }
  LD lo = a.lo, hi = a.hi;
  if (a.quantum > 0) lo = a.first, hi = a.last;
  else if (!a.hi_in) hi = truncate28(hi * (1 - pow2(-40)));  // the largest working value below hi
  for (uint64_t i = 0; i <= kSpread; ++i) {
    LD x = lo + (hi - lo) * static_cast<LD>(i) / kSpread;
    if (a.quantum > 0) x = std::floor(x / a.quantum) * a.quantum;
    v.push_back(i == kSpread ? hi : truncate28(x));
  }
  return v;
}

class PieceAccuracy : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(PieceAccuracy, EveryPieceStaysWithinTwoToMinus23OfItsFunction) {
  const CoeffTable* table = nullptr;
  for (const CoeffTable& t : coeff_tables())
    if (t.name == GetParam()) table = &t;
  ASSERT_NE(table, nullptr);
  const CoeffRows& rows = *compiled_coeffs().at(table->name);
  const int R = variant_rows(*table);
  Worst worst, fitted;  // over all pieces, and over those the project fitted itself
  for (int p = 0; p < pieces_of(*table); ++p)
    for (const Variant& v : table->variants) {
      bool kept = false;
      for (const Telling& k : table->telling) kept |= k.piece == p;
      const PieceArgs a = piece_args(*table, v, p);
      if (a.empty) continue;
      std::vector<LD> c(R);
      for (int r = 0; r < R; ++r) c[r] = unpack(rows[v.first_row + r][p]);
      for (LD x : arguments(a)) {
        const LD want = v.f(x), err = std::fabs((eval_poly(*table, c, x) - want) / want);
        if (err > worst.err) worst = {err, x, p, v.what};
        if (!kept && err > fitted.err) fitted = {err, x, p, v.what};
      }
    }
  std::printf("%s: worst piece %d (%s) at t = %.10Lg, relative error %.3Lg; of the fitted pieces %d, %.3Lg\n",
              table->name.c_str(), worst.piece, worst.variant.c_str(), worst.at, worst.err, fitted.piece, fitted.err);
  EXPECT_LE(worst.err, pow2(-23)) << table->name << " piece " << worst.piece << " (" << worst.variant << ") at "
                                  << static_cast<double>(worst.at);
}

INSTANTIATE_TEST_SUITE_P(FunctionTables, PieceAccuracy,
                         ::testing::Values("tan_coeffs", "exp2_coeffs", "log2_coeffs_1", "ln_coeffs_1", "log2_coeffs_2",
                                           "ln_coeffs_2", "sin_coeffs_1", "cos_coeffs_1", "sin_coeffs_2", "cos_coeffs_2",
                                           "exp_coeffs_1", "exp_coeffs_2", "erf_coeffs_1", "erf_coeffs_2"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// ---- the model's own functions ---------------------------------------------------------------------------

// They stand in for the C library's so that the generator's output does not depend on it; the C
// library is a fine reference within a tolerance, which is all this compares.
TEST(FunctionTables, ModelFunctionsAgreeWithTheCLibrary) {
  struct Case {
    const char* what;
    LD (*mine)(LD);
    LD (*libm)(LD);
    LD lo, hi;  // the arguments the tables and the generator give it
  };
  const Case cases[] = {
      {"e^x", exp_ld, [](LD x) { return std::exp(x); }, -1, 1},
      {"e^x, the sigmoid's range", exp_ld, [](LD x) { return std::exp(x); }, -256, 256},
      {"e^-x^2 of erf", exp_ld, [](LD x) { return std::exp(x); }, -16, 0},
      {"2^x", exp2_ld, [](LD x) { return std::exp2(x); }, 0, 1},
      {"ln(1 + t)", log1p_ld, [](LD t) { return std::log1p(t); }, -0.5L, 1},
      {"ln(1 + t), small t", log1p_ld, [](LD t) { return std::log1p(t); }, -pow2(-20), pow2(-20)},
      {"sin(pi t)", sin_pi, [](LD t) { return std::sin(kPi * t); }, -0.5L, 0.5L},
      {"tan(pi t)", tan_pi, [](LD t) { return std::tan(kPi * t); }, 0, 0.25L},
      {"erf(x)", erf_ld, [](LD x) { return std::erf(x); }, 0, 3.875L},
      {"erf(x), small x", erf_ld, [](LD x) { return std::erf(x); }, pow2(-12), pow2(-6)},
      {"sigmoid(x)", sigmoid_ld, [](LD x) { return 1 / (1 + std::exp(-x)); }, -256, 256},
  };
  constexpr int kPoints = 20000;
  for (const Case& c : cases) {
    LD worst = 0, at = 0;
    for (int i = 0; i <= kPoints; ++i) {
      const LD x = c.lo + (c.hi - c.lo) * i / kPoints;
      const LD want = c.libm(x);
      if (want == 0) continue;
      const LD err = std::fabs((c.mine(x) - want) / want);
      if (err > worst) worst = err, at = x;
    }
    EXPECT_LE(worst, pow2(-56)) << c.what << " at " << static_cast<double>(at);
  }
  for (int count : {5, 1200})
    for (int i = 0; i < count; ++i)
      ASSERT_LE(std::fabs(chebyshev_point(i, count) + std::cos(kPi * i / (count - 1))), pow2(-60)) << i << " of " << count;
}

// The check below is byte for byte: an import of one of these would tie it to the C library and,
// for the long double ones, to the processor's maker.
TEST(FunctionTables, TheGeneratorCallsNoTranscendentalFunctionOfTheCLibrary) {
  const std::string cmd = std::string("nm -D --undefined-only '") + VESK_FP_TABLE_GEN + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr) << cmd;
  const std::regex transcendental(
      "^_*(exp|exp2|expm1|exp10|log|log2|log10|log1p|pow|sin|cos|tan|sincos|asin|acos|atan|atan2|sinh|cosh|"
      "tanh|asinh|acosh|atanh|erf|erfc|tgamma|lgamma|cbrt|hypot)[fl]?(_finite)?(@.*)?$");
  std::string imports, bad;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string kind, name;
    in >> kind >> name;
    imports += name + " ";
    if (std::regex_match(name, transcendental)) bad += name + " ";
  }
  ASSERT_EQ(pclose(p), 0) << cmd;
  ASSERT_NE(imports.find("fwrite"), std::string::npos) << "no imports read from " << cmd << ": " << imports;
  EXPECT_EQ(bad, "") << "the table generator imports the C library's " << bad;
}

// ---- the checked-in data against its generator -----------------------------------------------------------

TEST(FunctionTables, CheckedInDataIsWhatTheGeneratorWrites) {
  char path[] = "/tmp/vesk-fp-tables-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string cmd = std::string("'") + VESK_FP_TABLE_GEN + "' '" + path + "'";
  const int rc = std::system(cmd.c_str());
  auto slurp = [](const char* p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string fresh = slurp(path), kept = slurp(VESK_FP_TABLES_DATA);
  std::remove(path);
  ASSERT_EQ(rc, 0) << cmd;
  ASSERT_FALSE(kept.empty()) << VESK_FP_TABLES_DATA;
  if (fresh != kept) {
    size_t i = 0;
    while (i < fresh.size() && i < kept.size() && fresh[i] == kept[i]) ++i;
    const size_t line = 1 + std::count(kept.begin(), kept.begin() + i, '\n');
    FAIL() << VESK_FP_TABLES_DATA << " differs from the generator's output from line " << line
           << "; regenerate it as its opening comment says";
  }
}
