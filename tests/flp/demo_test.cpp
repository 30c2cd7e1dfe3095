// The floating-point demo network end to end, as scripts/demo-float runs it: the twin writes the
// reference, then each back end's program runs as two processes on four threads and BOB compares;
// then the summary the script prints from the reference's and the two parties' logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/demo_summary.h"
#include "support/two_party.h"

#if !defined(VESK_FLP_DEMO_REFERENCE) || !defined(VESK_FLP_DEMO_TOLVANE) || !defined(VESK_FLP_DEMO_BRISEL)
#error "the demo programs must be named"
#endif

namespace {

// A back end's program and the texts that differ between the summaries. name also goes into the
// log file names and the closing line, so it has to match in all of these places.
struct Backend {
  const char* name;
  const char* program;
  const char* loss;  // how the summary names its loss and the sign of the first step's
};

// googletest finds this function by argument lookup and prints the name in failure messages in
// place of the struct's raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class FlpDemo : public testing::TestWithParam<Backend> {};

// The search resumes one character after a match, so overlapping occurrences would be counted too.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(FlpDemo, AgreesWithTheTwinAndTheSummarySaysSo) {
  const Backend b = GetParam();
  vesk_test::RunFolder run;
  const std::string dir = run.path(), reference = dir + "/reference.txt";
  // The twin has to finish first because both parties receive the path of its reference. Its
  // output goes to reference.log in the same folder, where the summary expects it.
  ASSERT_EQ(std::system((std::string(VESK_FLP_DEMO_REFERENCE) + " " + reference + " > " + dir + "/reference.log 2>&1")
                            .c_str()),
            0);
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string r = "r=" + std::to_string(party), p = "port=" + std::to_string(port);
        // execl replaces the child process and returns on failure alone, so 98 marks a program
        // that could not be started. The argument list must end with nullptr.
        execl(b.program, b.program, reference.c_str(), r.c_str(), p.c_str(), "nt=4", "add=127.0.0.1", nullptr);
        return 98;
      },
      vesk_test::seconds(1700));
  // A failure of ALICE is recorded and the test goes on, so that BOB's output is reported as well.
  // BOB has to succeed because the checks below read his comparison.
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("cleartext check: the secure run agrees with the twin"), std::string::npos)
      << res.bob.out;
  EXPECT_NE(res.bob.out.find("inference predicted classes:"), std::string::npos);
  EXPECT_NE(res.alice.out.find("layer input_grad time_ms "), std::string::npos);
  EXPECT_NE(res.alice.out.find("Rounds = "), std::string::npos);

  const std::string name = b.name;
  // Both logs must be in the folder before demo_summary runs. The 7 passed to it comes back as the
  // total in the closing line.
  vesk_test::write_party_log(dir, "alice-" + name, res.alice);
  vesk_test::write_party_log(dir, "bob-" + name, res.bob);
  const auto s = vesk_test::demo_summary("demo-float", dir, 7);
  EXPECT_EQ(s.status, 0) << s.out;
  // scripts/demo-float's terminal holds two back ends' summaries in 200 lines.
  EXPECT_LE(s.lines.size(), 90u) << s.out;
  // back() on an empty list is undefined, so the test stops here if there are no lines.
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines.back(), "demo-float: " + name + " PASS; total 7 s") << s.out;
  // The number of compared tensors is counted in BOB's log rather than fixed, so the summary is
  // held to what the run really printed.
  const size_t compared = count(res.bob.out, " largest deviation ");
  for (const std::string& want : std::vector<std::string>{
           "== reference: the cleartext twin",
           "\n  reference loss (the twin's getLoss, -sum/n as Tolvane's): step 1 0.",
           "\n== back end " + name + ": mbits 23, ebits 8, 4 threads ==\n",
           "\n  input_grad ",
           "\n  step 3 ",
           "\n  inference ",
           b.loss,
           "\n  against the twin: " + std::to_string(compared) + " tensors compared, all within 1e-4",
           "\n  full logs: " + dir + "/alice-" + name + ".log, " + dir + "/bob-" + name + ".log\n",
       })
    EXPECT_NE(s.out.find(want), std::string::npos) << want << "\n" << s.out;
  EXPECT_EQ(s.out.find("msnzb"), std::string::npos) << "the library's progress lines stay in the logs";

  // The good logs are written to a second folder and BOB's is then altered, to show that the
  // closing line reports failures too.
  vesk_test::expect_failures_in_the_closing_line(
      "demo-float", name,
      [&](const std::string& to) {
        vesk_test::write_file(to + "/reference.log", "");
        vesk_test::write_party_log(to, "alice-" + name, res.alice);
        vesk_test::write_party_log(to, "bob-" + name, res.bob);
      },
      res.bob.out + res.bob.err,
      [](const std::string& log) {
        // Appends the mark to the end of the step1.loss line and reverses the verdict line, which
        // makes one tensor differ. The log must contain that line: without it end is npos and
        // substr throws.
        const size_t at = log.find("step1.loss ");
        const size_t end = log.find('\n', at);
        const std::string marked = log.substr(0, end) + "  TOO LARGE" + log.substr(end);
        return vesk_test::replace_line(marked, "cleartext check: ",
                                       "cleartext check: the secure run does NOT agree with the twin");
      },
      "1 of " + std::to_string(compared) + " tensors differ from the twin");
}

// The two back ends define the loss with opposite signs, so the same negative sum gives a positive
// first loss in one summary and a negative one in the other.
INSTANTIATE_TEST_SUITE_P(
    Backends, FlpDemo,
    testing::Values(Backend{"tolvane", VESK_FLP_DEMO_TOLVANE, "\n  loss (Tolvane's getLoss, -sum/n): step 1 0."},
                    Backend{"brisel", VESK_FLP_DEMO_BRISEL, "\n  loss (Brisel's getLoss, +sum/n): step 1 -0."}),
    [](const testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace
