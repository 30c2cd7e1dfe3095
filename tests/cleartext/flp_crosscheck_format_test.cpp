// The cleartext side of the floating-point cross-check without the secure runner: the twin's own
// results, written as BOB writes the revealed values, must read back and compare clean; a changed
// value, a drifted generator and malformed files must be caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "flp_crosscheck_cases.h"
#include "flp_crosscheck_twin.h"

using namespace flp_cross;

namespace {

// The name is all that separates one file from another, so a test that uses a name again must have
// finished with the earlier file.
std::string temp_path(const std::string& name) { return testing::TempDir() + "flp_reveal_" + name + ".txt"; }

// What a secure run that agreed exactly with the twin would reveal.
RevealFile as_secure(const std::string& backend) {
  // The widths are those of a float; compare_file does not look at them.
  RevealFile f{backend, 23, 8, {}};
  for (const auto& c : cases()) {
    const auto in = draw_inputs(c);
    Reveal r{c.name, inputs_hash(in), twin_expected(c, in).values};
    // The product is taken in double and rounded back to float. The factors in use are 1, -1, 2,
    // -2 and 0.5, so this scaling loses nothing for ordinary values and the comparison should see
    // no error at all.
    for (float& v : r.values) v = static_cast<float>(secure_factor(c, backend) * v);
    f.cases.push_back(r);
  }
  return f;
}

// Goes by the cases in the file and redraws each one's inputs from its seed. A case that the file
// lacks gives no fault here, which is why the round trip test checks the number of cases itself.
std::vector<std::string> compare_file(const RevealFile& file) {
  std::vector<std::string> faults;
  for (const auto& r : file.cases) {
    const Case* c = find_case(r.name);
    if (!c) {
      faults.push_back("unknown case " + r.name);
      continue;
    }
    const auto in = draw_inputs(*c);
    // A wrong hash does not stop the comparison, so one case can give this fault and numerical
    // ones as well.
    if (r.hash != inputs_hash(in)) faults.push_back(r.name + ": drawn from other inputs");
    // The default tolerance of 1e-5 and the limit of 8 faults apply to each case separately.
    for (auto& f : compare_outputs(*c, twin_expected(*c, in), r.values, secure_factor(*c, file.backend)))
      faults.push_back(f);
  }
  return faults;
}

}  // namespace

TEST(PlainFlpCrosscheckFile, TwinResultsWrittenAsBobWritesThemCompareClean) {
  // Both names are run because the losses take a different sign for each.
  for (const std::string backend : {"tolvane", "brisel"}) {
    const RevealFile written = as_secure(backend);
    const std::string path = temp_path(backend);
    write_reveals(path, written);
    const RevealFile read = read_reveals(path);
    EXPECT_EQ(read.backend, backend);
    EXPECT_EQ(read.mbits, 23);
    // The size checks are ASSERTs because the loops below index both sides with the same counter.
    ASSERT_EQ(read.cases.size(), cases().size());
    for (size_t i = 0; i < read.cases.size(); ++i) {
      EXPECT_EQ(read.cases[i].name, written.cases[i].name);
      ASSERT_EQ(read.cases[i].values.size(), written.cases[i].values.size());
      for (size_t j = 0; j < read.cases[i].values.size(); ++j) {
        const float a = read.cases[i].values[j], b = written.cases[i].values[j];
        // -0.0 == 0.0 holds, so the sign bit is compared separately to prove that the text keeps
        // it.
        EXPECT_TRUE(a == b && std::signbit(a) == std::signbit(b)) << read.cases[i].name << "[" << j << "]";
      }
    }
    EXPECT_EQ(compare_file(read), std::vector<std::string>{}) << backend;
    std::remove(path.c_str());
  }
}

TEST(PlainFlpCrosscheckFile, EveryCaseHasAScaleForEachOutput) {
  for (const auto& c : cases()) {
    const auto in = draw_inputs(c);
    ASSERT_EQ(in.size(), input_specs(c).size()) << c.name;
    const Expected e = twin_expected(c, in);
    EXPECT_FALSE(e.values.empty()) << c.name;
    ASSERT_EQ(e.scale.size(), e.values.size()) << c.name;
    for (size_t i = 0; i < e.values.size(); ++i) {
      EXPECT_TRUE(std::isfinite(e.values[i])) << c.name << "[" << i << "]";
      // A sum cannot exceed the sum of its terms' absolute values, so a smaller scale would mean
      // that a term was left out. The slack of 1e-6 covers the rounding of the value to float.
      EXPECT_TRUE(std::isfinite(e.scale[i]) && e.scale[i] >= std::fabs(e.values[i]) * (1 - 1e-6)) << c.name << "[" << i << "]";
    }
  }
  // Relu's inputs hold no exact zero, and the pooling's grid gives windows with equal maxima.
  const auto relu = draw_inputs(*find_case("relu"));
  for (float v : relu[0]) EXPECT_NE(v, 0.0f);
  for (const char* name : {"maxpool.poolprop.tiled", "maxpool.poolprop.overlapping"}) {
    const Case& c = *find_case(name);
    // Unpacked in the order MaxPoolProp's dims are listed; the image side A is derived from them.
    const int N = c.dims[0], C = c.dims[1], P = c.dims[2], k = c.dims[3], s = c.dims[4], A = pooled_side(c.dims);
    const auto x = draw_inputs(c)[0];
    int ties = 0;
    for (int n = 0; n < N; ++n)
      for (int ch = 0; ch < C; ++ch)
        for (int wi = 0; wi < P; ++wi)
          for (int wj = 0; wj < P; ++wj) {
            // Collects one k by k window of one channel from the flat N, A, A, C tensor. In the
            // tiled case (A = 4, C = 3), n = 1, wi = 1, wj = 0, dr = 0, dc = 1 and ch = 2 give ((4
            // + 2) * 4 + 1) * 3 + 2 = 77 of 96 values.
            std::vector<float> w;
            for (int dr = 0; dr < k; ++dr)
              for (int dc = 0; dc < k; ++dc) w.push_back(x[((n * A + wi * s + dr) * A + wj * s + dc) * C + ch]);
            const float m = *std::max_element(w.begin(), w.end());
            // Adds 1 when the maximum occurs more than once in the window. Such windows leave open
            // which position a mask marks, so the cases must contain some.
            ties += std::count(w.begin(), w.end(), m) > 1;
          }
    EXPECT_GT(ties, 0) << name;
  }
}

TEST(PlainFlpCrosscheckFile, ChangedValuesAndOtherInputsAreReported) {
  RevealFile f = as_secure("tolvane");
  const Case& mm = *find_case("matmul");
  const auto in = draw_inputs(mm);
  const Expected e = twin_expected(mm, in);
  // Moves one value by three times the default tolerance, clear of the bound but small enough to
  // show that the check is tight.
  for (auto& r : f.cases)
    if (r.name == "matmul") r.values[4] = static_cast<float>(e.values[4] + 3e-5 * e.scale[4]);
  // Flipping one bit of the hash leaves the values alone, so exactly one fault comes from this
  // case.
  for (auto& r : f.cases)
    if (r.name == "add") r.hash ^= 1;
  const auto faults = compare_file(f);
  // Faults come in file order, and "add" stands before "matmul" in the list.
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_NE(faults[0].find("add: drawn from other inputs"), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("matmul[4]"), std::string::npos) << faults[1];
  // The loss of the other back end has the other sign.
  RevealFile other = as_secure("brisel");
  // Only the label changes, so the factors 1 and -2 meet values made with -1 and 2. The output
  // derivative's factor is the same for both names and gives no fault.
  other.backend = "tolvane";
  const auto sign_faults = compare_file(other);
  ASSERT_EQ(sign_faults.size(), 2u);
  EXPECT_NE(sign_faults[0].find("getloss"), std::string::npos);
  EXPECT_NE(sign_faults[1].find("computemseloss"), std::string::npos);
}

TEST(PlainFlpCrosscheckFile, MalformedFilesStopWithTheirFault) {
  const std::string head = "vesk-flp-reveal 1\nbackend tolvane mbits 23 ebits 8\n";
  // Each text goes wrong in one place, and message is a part of the exception text that identifies
  // the check expected to fire.
  const struct {
    const char* why;
    std::string text;
    const char* message;
  } files[] = {
      {"another format", "vesk-flp-reveal 2\n", "line 1: not a reveal file"},
      {"unknown back end", "vesk-flp-reveal 1\nbackend other mbits 23 ebits 8\nend\n", "unknown back end other"},
      {"a count beyond any case", head + "case add 99999999999 0000000000000000\nend\n", "value count out of range"},
      {"a short hash", head + "case add 1 00ff\n0x1p+0\nend\n", "not 16 hex digits"},
      {"a value that is not a float", head + "case add 2 0000000000000000\n0x1p+0 one\nend\n", "'one' is not a float"},
      {"fewer values than counted", head + "case add 3 0000000000000000\n0x1p+0 0x1p+1\n", "ends after 2 of 3 values"},
      {"more values than counted", head + "case add 1 0000000000000000\n0x1p+0 0x1p+1\nend\n", "extra values"},
      {"a case twice", head + "case add 0 0000000000000000\ncase add 0 0000000000000000\nend\n", "appears twice"},
      {"no end line", head + "case add 1 0000000000000000\n0x1p+0\n", "no end line"},
      {"text after the end", head + "end\ncase add 0 0000000000000000\n", "after the end line"},
  };
  for (const auto& f : files) {
    const std::string path = temp_path("bad");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << f.text;
    try {
      read_reveals(path);
      // Reached when read_reveals returns normally. An exception of an unrelated type is not
      // caught below and fails the test too.
      ADD_FAILURE() << f.why << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << f.why << ": " << e.what();
    }
    std::remove(path.c_str());
  }
  // Special values travel as they are.
  const std::string path = temp_path("special");
  // 0x1p-149 is the smallest positive float. strtof may report ERANGE for it, so this entry guards
  // the reader's rule that a subnormal is accepted.
  std::ofstream(path) << head << "case add 5 0000000000000000\n-0x0p+0 inf -inf nan 0x1p-149\nend\n";
  const RevealFile r = read_reveals(path);
  const auto& v = r.cases.at(0).values;
  // The equality alone would also accept +0.0.
  EXPECT_TRUE(v[0] == 0.0f && std::signbit(v[0]));
  EXPECT_TRUE(std::isinf(v[1]) && v[1] > 0 && std::isinf(v[2]) && v[2] < 0);
  EXPECT_TRUE(std::isnan(v[3]));
  EXPECT_EQ(v[4], std::ldexp(1.0f, -149));
  std::remove(path.c_str());
}
