#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/kept_thread.h"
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

// check() holds in this process, so that its threads exist before the fork, and twice in a
// forked child, which has the threads' objects but not the threads.
void expect_holds_across_fork(bool (*check)()) {
  ASSERT_TRUE(check());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(check() && check() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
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

TEST(RunBothDirections, StraightOnTheCallerAndOneReversedThreadForEveryCall) {
  std::set<std::thread::id> reversed_ids;
  for (int i = 0; i < 50; ++i) {
    std::thread::id s, r;
    vesk::run_both_directions([&] { s = std::this_thread::get_id(); }, [&] { r = std::this_thread::get_id(); });
    EXPECT_EQ(s, std::this_thread::get_id());
    EXPECT_NE(r, s);
    reversed_ids.insert(r);
  }
  EXPECT_EQ(reversed_ids.size(), 1u);  // the partner stays between steps
  // Every thread has its own partner.
  std::thread::id other;
  std::thread([&] { vesk::run_both_directions([] {}, [&] { other = std::this_thread::get_id(); }); }).join();
  EXPECT_EQ(reversed_ids.count(other), 0u);
}

TEST(RunBothDirections, NestedInEitherDirectionStillRunsTheTwoAtOnce) {
  bool in_straight = false, in_reversed = false;
  vesk::run_both_directions([&] { in_straight = both_ran_at_once(); }, [&] { in_reversed = both_ran_at_once(); });
  EXPECT_TRUE(in_straight);
  EXPECT_TRUE(in_reversed);
}

TEST(RunBothDirections, AThrowComesOutAfterBothDirectionsEnded) {
  for (bool throw_straight : {true, false}) {
    std::atomic<bool> other_done{false};
    auto slow = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      other_done = true;
    };
    auto fail = [] { throw std::runtime_error("direction failed"); };
    if (throw_straight)
      EXPECT_THROW(vesk::run_both_directions(fail, slow), std::runtime_error);
    else
      EXPECT_THROW(vesk::run_both_directions(slow, fail), std::runtime_error);
    EXPECT_TRUE(other_done);
    EXPECT_TRUE(both_ran_at_once());  // the partner is ready for the next step
  }
}

TEST(RunBothDirections, AForkedChildGetsPartnersOfItsOwn) { expect_holds_across_fork(both_ran_at_once); }

namespace {
// Every one of n works waits for all the others, as the workers of a layer wait for their peers:
// run one after another, this would never finish.
bool all_ran_at_once(int n) {
  std::atomic<int> arrived{0};
  std::atomic<bool> all_seen{true};
  vesk::run_on_kept_threads(n, [&](int) {
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (arrived < n) all_seen = false;
  });
  return all_seen;
}
}  // namespace

TEST(KeptThreads, RunAllAtOnceOnTheSameThreadForTheSameChunk) {
  const int n = 4;
  std::vector<std::thread::id> first(n), again(n);
  vesk::run_on_kept_threads(n, [&](int c) { first[c] = std::this_thread::get_id(); });
  for (int r = 0; r < 20; ++r) {
    vesk::run_on_kept_threads(n, [&](int c) { again[c] = std::this_thread::get_id(); });
    EXPECT_EQ(again, first);
  }
  EXPECT_EQ(first[n - 1], std::this_thread::get_id());  // the last chunk on the caller
  EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), static_cast<size_t>(n));
  for (int k : {1, 2, 6}) EXPECT_TRUE(all_ran_at_once(k)) << k;  // fewer and more than before
}

TEST(KeptThreads, NestedCallsAndBothDirectionsInsideAWorkStillRunAtOnce) {
  std::atomic<int> ok{0};
  vesk::run_on_kept_threads(3, [&](int c) {
    if (all_ran_at_once(2) && both_ran_at_once()) ++ok;
    (void)c;
  });
  EXPECT_EQ(ok, 3);
}

TEST(KeptThreads, AThrowComesOutAfterEveryWorkEnded) {
  std::atomic<int> ended{0};
  EXPECT_THROW(vesk::run_on_kept_threads(4,
                                         [&](int c) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(10 * c));
                                           ++ended;
                                           if (c == 1) throw std::runtime_error("work failed");
                                         }),
               std::runtime_error);
  EXPECT_EQ(ended, 4);
  EXPECT_TRUE(all_ran_at_once(4));
}

TEST(KeptThreads, AForkedChildGetsThreadsOfItsOwn) {
  expect_holds_across_fork([] { return all_ran_at_once(3); });
}

namespace {
int threads_of_this_process() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}
}  // namespace

// A caller's kept threads and partners have ended when the caller has: none may still be ending
// while the process runs its exit handlers.
TEST(KeptThreads, ThreadsHaveEndedWhenTheirOwnerHas) {
  const int before = threads_of_this_process();
  std::thread owner([] {
    EXPECT_TRUE(all_ran_at_once(4));
    EXPECT_TRUE(both_ran_at_once());
  });
  owner.join();
  EXPECT_EQ(threads_of_this_process(), before);
}
