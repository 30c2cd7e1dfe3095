#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "mixed/mixed_api.h"
#include "mixed_session.h"
#include "support/stand_in.h"

using vesk_test::MixedChecker;
using vesk_test::run_mixed;

namespace {

const std::vector<std::string> kLayers = {"MatAdd",  "BatchNorm", "MatMul", "Conv", "ReLU",        "MatAddBroadCast",
                                          "MulCir",  "ScalarMul", "Sigmoid", "Tanh", "Sqrt", "NormaliseL2", "ArgMax"};

// The statistics of a run in which nothing moved after the start-up.
std::string idle_statistics(int party, int threads) {
  const std::string rule = "------------------------------------------------------\n";
  std::string s;
  for (int t = 0; t < threads; ++t) s += "do_base_ot:1\n";
  s += rule + rule + rule + "Total time taken = T milliseconds.\nTotal data sent = 0 MiB.\nNumber of rounds = 0\n";
  s += party == ALICE ? "Total comm (sent+received) = 0 MiB.\n" : "Total comm (sent+received) = (see SERVER OUTPUT)\n";
  s += rule;
  for (const auto& l : kLayers) s += "Total time in " + l + " = 0 seconds.\n";
  s += rule;
  for (const auto& l : kLayers)
    if (l != "ScalarMul") s += l + " data sent = 0 MiB.\n";
  s += rule;
  if (party == ALICE)
    for (const auto& l : {"MatAdd", "BatchNorm", "MatMul", "Conv", "ReLU", "MatAddBroadCast", "MulCir", "ScalarMul",
                          "Sigmoid", "Sqrt", "Tanh", "NormaliseL2", "ArgMax"})
      s += std::string(l) + " data (sent+received) = 0 MiB.\n";
  return s;
}

std::string without_time(const std::string& out) {
  return std::regex_replace(out, std::regex("Total time taken = [0-9]+ milliseconds"),
                            "Total time taken = T milliseconds");
}

}  // namespace

TEST(MixedStartup, AnIdleRunPrintsZeroStatisticsOnBothSides) {
  auto res = run_mixed(1, [](MixedChecker&) {});
  ASSERT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_EQ(without_time(res.alice.out), idle_statistics(ALICE, 1));
  EXPECT_EQ(without_time(res.bob.out), idle_statistics(BOB, 1));
}

// Odd threads swap the OT and protocol roles, never the listening side; finalize leaves no
// dangling pointer behind and keeps the IOPacks with their other channels.
TEST(MixedStartup, OddThreadsTakeTheOppositeRoleAndFinalizeClearsThePointers) {
  const int threads = 3;
  auto res = run_mixed(
      threads,
      [&](MixedChecker& check) {
        for (int i = 0; i < threads; ++i) {
          const int role = i % 2 == 0 ? party : 3 - party;
          const std::string t = "thread " + std::to_string(i);
          check.local(t + " OT role", otpackArr[i]->party == role && otpackArr[i]->iknp_straight != nullptr);
          check.local(t + " block roles", auxArr[i]->party == role && truncationArr[i]->party == role &&
                                              xtArr[i]->party == role && multArr[i]->party == role &&
                                              mathArr[i]->party == role);
          check.local(t + " listening side", iopackArr[i]->io->is_server == (party == ALICE));
          check.local(t + " first channel", ioArr[i] == iopackArr[i]->io && otpackArr[i]->iopack == iopackArr[i]);
        }
        check.local("thread 0 objects", io == ioArr[0] && iopack == iopackArr[0] && otpack == otpackArr[0] &&
                                            aux == auxArr[0] && truncation == truncationArr[0] && xt == xtArr[0] &&
                                            mult == multArr[0] && math == mathArr[0]);
      },
      [&](MixedChecker& check) {
        for (int i = 0; i < threads; ++i) {
          const std::string t = "after finalize, thread " + std::to_string(i);
          check.local(t + " freed", ioArr[i] == nullptr && otpackArr[i] == nullptr && auxArr[i] == nullptr &&
                                        truncationArr[i] == nullptr && xtArr[i] == nullptr &&
                                        multArr[i] == nullptr && mathArr[i] == nullptr);
          check.local(t + " IOPack kept", iopackArr[i] != nullptr && iopackArr[i]->io == nullptr &&
                                              iopackArr[i]->io_rev != nullptr && iopackArr[i]->io_GC != nullptr);
        }
        check.local("after finalize, thread 0 objects", io == nullptr && otpack == nullptr && aux == nullptr &&
                                                            truncation == nullptr && xt == nullptr &&
                                                            mult == nullptr && math == nullptr);
      });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_EQ(without_time(res.alice.out), idle_statistics(ALICE, threads));
}

TEST(MixedStartup, ThreadCountsOutsideOneToSixteenStopBeforeConnecting) {
  // Above 16 as below 1: the per-thread arrays hold 16 entries.
  for (int threads : {0, 17, 64, -3}) {
    auto res = run_mixed(threads, [](MixedChecker&) {});
    for (const auto* r : {&res.alice, &res.bob}) {
      EXPECT_TRUE(r->exited(1)) << threads << ": status " << r->exit_status << ", signal " << r->signal;
      EXPECT_NE(r->err.find("error: num_threads must lie between 1 and 16\n"), std::string::npos)
          << threads << ": " << r->err;
      EXPECT_EQ(r->out.find("do_base_ot"), std::string::npos) << threads;
    }
  }
}

TEST(MixedStartup, InstancesSplitIntoEqualChunksWithTheRemainderLast) {
  struct Case {
    int threads, total, min_chunk;
    std::vector<int> chunks;
  };
  const std::vector<Case> cases = {
      {4, 10, 3, {2, 2, 2, 4}},      // four chunks allowed; the last takes the remainder
      {4, 5, 128, {5}},              // fewer instances than one minimum chunk: one thread
      {4, 0, 128, {}},               // nothing to do: no thread
      {3, 7, 1, {2, 2, 3}},
      {4, 129, 128, {64, 65}},       // just above one minimum chunk: two threads
      {4, 300, 128, {100, 100, 100}},
      {1, 1000, 128, {1000}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(divide_instances(c.threads, c.total, c.min_chunk), c.chunks)
        << c.threads << ", " << c.total << ", " << c.min_chunk;
  const std::vector<int> all = divide_instances(16, 2048, 128);
  EXPECT_EQ(all, std::vector<int>(16, 128));
}

// initialize opens thread 1's channels after thread 0's: a peer that leaves after thread 0's pack
// ends it instead of leaving it waiting.
TEST(MixedStartup, APeerLeavingBetweenThePacksEndsTheStartupWithStatusOne) {
  vesk_test::expect_startup_ends_when_the_peer_leaves(3, [](int role, int base_port) {
    party = role, port = base_port, address = "127.0.0.1", num_threads = 2;
    initialize();
  });
}

// Parties that run different thread counts: once thread 0 is connected, the one with more threads
// waits a limited time for the channels of a thread its peer does not have, and its end ends the
// other's wait in the synchronisation. The last case runs at the limit programs get (10 s).
TEST(MixedStartup, PartiesWithDifferentThreadCountsBothEndWithStatusOne) {
  vesk_test::expect_thread_count_mismatch_ends({{2, 4}, {4, 2}, {3, 1}, {2, 4, 0}}, [](int role, int base_port, int nt) {
    party = role, port = base_port, address = "127.0.0.1", num_threads = nt;
    initialize();
    finalize();
  });
}
