// The twin against the secure interface: each back end's runner computes every case as two
// processes and BOB writes the revealed outputs; this side computes the same cases from the same
// seeds with plain_flp_api and compares them within 1e-5 of each output's sum of |terms|.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <string>

#include "flp_crosscheck_cases.h"
#include "flp_crosscheck_twin.h"
#include "support/two_party.h"

#if !defined(VESK_CROSS_RUNNER_TOLVANE) || !defined(VESK_CROSS_RUNNER_BRISEL)
#error "the runners must be named"
#endif

namespace {

using namespace flp_cross;

struct Backend {
  const char* name;
  const char* runner;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class FlpCrossCheck : public testing::TestWithParam<Backend> {};

TEST_P(FlpCrossCheck, EveryCaseAgreesWithTheTwin) {
  const Backend b = GetParam();
  const std::string path = "flp_crosscheck_" + std::string(b.name) + "_" + std::to_string(getpid()) + ".txt";
  // Three workers, so that the odd sizes split into uneven chunks.
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string r = "r=" + std::to_string(party), p = "port=" + std::to_string(port);
        execl(b.runner, b.runner, path.c_str(), r.c_str(), p.c_str(), "nt=3", "mbits=23", "ebits=8",
              "add=127.0.0.1", nullptr);
        return 98;
      },
      vesk_test::seconds(240));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;

  RevealFile file;
  try {
    file = read_reveals(path);
  } catch (const std::exception& e) {
    std::remove(path.c_str());
    FAIL() << e.what();
  }
  std::remove(path.c_str());
  EXPECT_EQ(file.backend, b.name);
  EXPECT_EQ(file.mbits, 23);
  EXPECT_EQ(file.ebits, 8);

  std::set<std::string> seen;
  for (const Reveal& r : file.cases) {
    SCOPED_TRACE(r.name);
    const Case* c = find_case(r.name);
    ASSERT_NE(c, nullptr) << "a case this side does not know";
    seen.insert(r.name);
    const auto inputs = draw_inputs(*c);
    // A different hash means the two programs drew different inputs, not a numerical error.
    ASSERT_EQ(r.hash, inputs_hash(inputs)) << "the runner drew other inputs";
    const auto faults = compare_outputs(*c, twin_expected(*c, inputs), r.values, secure_factor(*c, b.name));
    std::string list;
    for (const auto& f : faults) list += "\n  " + f;
    EXPECT_TRUE(faults.empty()) << list;
  }
  EXPECT_EQ(seen.size(), cases().size()) << "cases missing from the reveal file";
}

INSTANTIATE_TEST_SUITE_P(Backends, FlpCrossCheck,
                         testing::Values(Backend{"tolvane", VESK_CROSS_RUNNER_TOLVANE},
                                         Backend{"brisel", VESK_CROSS_RUNNER_BRISEL}),
                         [](const testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace
