// The forked parties of the harness: a child runs OpenMP regions after the test process has run
// one on the thread that forks, and whatever a body throws ends only its own child.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/net_io.h"

namespace {

using std::chrono::seconds;
using vesk_test::ProcessResult;
using vesk_test::run_process;
using vesk_test::run_processes;

// Every run here takes milliseconds; the bound is what a child stuck in a region costs.
constexpr seconds kBound(10);
constexpr int kTeam = 4;

// The number of threads that took part in a region asked for kTeam.
int team_size() {
  int n = 0;
#pragma omp parallel num_threads(kTeam)
  {
#pragma omp atomic
    ++n;
  }
  return n;
}

// A sum split over a team, as a layer's loops are.
uint64_t parallel_sum(const std::vector<uint64_t>& v) {
  uint64_t s = 0;
#pragma omp parallel for num_threads(kTeam) reduction(+ : s)
  for (int64_t i = 0; i < static_cast<int64_t>(v.size()); ++i) s += v[static_cast<size_t>(i)];
  return s;
}

std::string how_it_ended(const ProcessResult& r) {
  return "status " + std::to_string(r.exit_status) + ", signal " + std::to_string(r.signal) +
         (r.timed_out ? ", timed out" : "") + "\n" + r.err;
}

TEST(ForkedProcess, RunsOpenMPRegionsAfterTheTestProcessHas) {
  const int team = team_size();  // the forking thread now keeps a pool of workers
  ASSERT_EQ(team, kTeam) << "this case needs " << kTeam << " OpenMP threads";
  const ProcessResult r = run_process([&] { return team_size() == team && team_size() == team ? 0 : 1; }, kBound);
  EXPECT_TRUE(r.exited(0)) << how_it_ended(r);
  EXPECT_EQ(team_size(), team);  // the test process's own pool still works
}

TEST(ForkedParties, RunOpenMPRegionsAfterTheTestProcessHasAndTalk) {
  std::vector<uint64_t> v(1 << 16);
  std::iota(v.begin(), v.end(), uint64_t{1});
  const uint64_t sum = parallel_sum(v);
  const auto r = run_processes(
      [&](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(new vesk::NetIO(party == vesk::ALICE ? nullptr : "127.0.0.1", port));
        uint64_t mine = parallel_sum(v), theirs = 0;
        if (party == vesk::ALICE) {
          io->send_data(&mine, sizeof mine);
        } else {
          io->recv_data(&theirs, sizeof theirs);
          if (theirs != mine) return 2;
        }
        return mine == sum ? 0 : 1;
      },
      kBound);
  EXPECT_TRUE(r.alice.exited(0)) << how_it_ended(r.alice);
  EXPECT_TRUE(r.bob.exited(0)) << how_it_ended(r.bob);
}

// The child's body runs on a thread of its own, which has no caller to hand an exception to.
TEST(ForkedProcess, AnExceptionOfAnyTypeEndsTheChildWithItsReason) {
  struct Case {
    const char* what;
    std::function<int()> body;
    const char* err;
  } cases[] = {
      {"a std::exception", [] () -> int { throw std::runtime_error("no peer"); }, "uncaught exception: no peer\n"},
      {"an int", [] () -> int { throw 7; }, "uncaught exception of a type not derived from std::exception\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = run_process(c.body, kBound);
    EXPECT_TRUE(r.exited(99)) << c.what << ": " << how_it_ended(r);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;  // the child did not go on to run the other tests
  }
}

}  // namespace
