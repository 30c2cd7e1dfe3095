#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/two_directions.h"

namespace {
// The straight direction waits for the reversed one, as a party waits for its peer's direction:
// run one after the other, this would never finish.
bool both_ran_at_once() {
  std::atomic<bool> reversed_ran{false};
  bool seen = false;
  vesk::run_both_directions(
      [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!reversed_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        seen = reversed_ran;
      },
      [&] { reversed_ran = true; });
  return seen;
}
}  // namespace

TEST(RunBothDirections, RunsTheTwoAtOnce) { EXPECT_TRUE(both_ran_at_once()); }

TEST(RunBothDirections, StillRunsTheTwoAtOnceInsideAParallelRegion) {
  omp_set_max_active_levels(1);  // the inner region gets a team of one thread
  bool ok = false;
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    ok = both_ran_at_once();
  }
  EXPECT_TRUE(ok);
}
