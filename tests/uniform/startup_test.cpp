/*
 * Runs the uniform interface's start-up and shut-down in pairs of child processes and judges them
 * from outside, by exit status, captured output and the results file. The first two tests go
 * through run_uniform with an empty body, so what is printed and counted comes from start-up and
 * end alone. The last two set the process-wide inputs themselves and call StartComputation
 * directly, because there the start-up is expected to end the process with status 1.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "uniform/uniform_api.h"
#include "utils/prime_table.h"
#include "support/stand_in.h"
#include "uniform_session.h"

using vesk_test::run_uniform;
using vesk_test::UniformRun;

namespace {

// Moves on by one character after a hit, so overlapping occurrences count too: "aa" is found twice
// in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string temp_dir() {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array; the
  // return value copies it into a string before the array goes out of scope.
  char tmpl[] = "/tmp/vesk-uniform-XXXXXX";
  return mkdtemp(tmpl);
}

}  // namespace

TEST(UniformStartup, LinesStatisticsAndResultsFile) {
  const std::string dir = temp_dir();
  // Both runs share one directory, so the second finds the results file of the first and has to
  // add its row without a second header.
  for (int run = 0; run < 2; ++run) {
    auto res = run_uniform({2, dir}, [](vesk_test::Checker&) {});
    ASSERT_TRUE(res.alice.exited(0)) << res.alice.err;
    ASSERT_TRUE(res.bob.exited(0)) << res.bob.err;
    for (const std::string* out : {&res.alice.out, &res.bob.out}) {
      // The expected text is built from this binary's own bitlength and prime table, so it follows
      // the build's configuration.
      const std::string start = "bitlength: " + std::to_string(bitlength) + "\nprime_mod: " +
                                std::to_string(vesk::default_prime_mod.at(bitlength)) + "\nUsing Eigen for Matmul\n";
      EXPECT_NE(out->find(start), std::string::npos) << *out;
      EXPECT_EQ(count(*out, "Thread i = "), 4);  // two threads, at start and at end
      EXPECT_NE(out->find("-----------Syncronizing-----------"), std::string::npos);
      EXPECT_NE(out->find("Number of rounds = 0\n"), std::string::npos) << *out;
      EXPECT_NE(out->find("Total time in BatchNorm = 0 seconds."), std::string::npos);
      EXPECT_EQ(out->find("ScalarMul data sent"), std::string::npos);
      EXPECT_NE(out->find("After base ots, communication = "), std::string::npos);
    }
    // Only the synchronisation byte moved after the baseline.
    EXPECT_NE(res.alice.out.find("Total data sent = 9.53674e-07 MiB."), std::string::npos) << res.alice.out;
    // One byte is 1/2^20 = 9.53674e-07 MiB, so one byte each way makes 2/2^20 = 1.90735e-06 MiB.
    EXPECT_NE(res.alice.out.find("Total comm (sent+received) = 1.90735e-06 MiB."), std::string::npos);
    EXPECT_NE(res.bob.out.find("Total comm (sent+received) = (see SERVER OUTPUT)"), std::string::npos);
    EXPECT_NE(res.alice.out.find("NormaliseL2 data (sent+received) = 0 MiB."), std::string::npos);
    EXPECT_EQ(res.bob.out.find("data (sent+received)"), std::string::npos);
  }
  std::ifstream f(dir + "/results-Brennor2PC-server.csv");
  ASSERT_TRUE(f.good());
  std::string header, row1, row2, extra;
  std::getline(f, header);
  std::getline(f, row1);
  std::getline(f, row2);
  // The read past the second row must fail: the file holds one header and one row for each run.
  EXPECT_FALSE(std::getline(f, extra));
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(header.rfind("Algebra,Bitlen,Base,#Threads,Total Time,Total Comm,Conv Time,", 0), 0u);
  for (const auto& row : {row1, row2}) {
    EXPECT_EQ(row.rfind("Field," + std::to_string(bitlength) + ",4,2,", 0), 0u) << row;
    // 21 commas separate 22 columns; a column added to the results file changes this number.
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 21) << row;
  }
  std::filesystem::remove_all(dir);
}

TEST(UniformStartup, RejectsThreadCountsOutsideTheArrays) {
  // With an empty body no check can fail, so status 1 does not stem from the Checker, and the
  // message on stderr ties it to the thread count.
  for (int threads : {0, 17}) {
    auto res = run_uniform({threads, ""}, [](vesk_test::Checker&) {});
    EXPECT_TRUE(res.alice.exited(1)) << res.alice.err;
    EXPECT_NE(res.alice.err.find("num_threads"), std::string::npos) << res.alice.err;
  }
}

TEST(UniformStartup, APeerLeavingAfterTheFirstChannelEndsTheStartupWithStatusOne) {
  vesk_test::expect_startup_ends_when_the_peer_leaves(1, [](int role, int base_port) {
    party = role, port = base_port, address = "127.0.0.1", num_threads = 2;
    StartComputation();
  });
}

// Parties that run different thread counts: the start-up runs base OTs between the threads'
// channels, and the one with more threads still ends, a limited time after its peer stopped
// opening channels, and so does its peer.
TEST(UniformStartup, PartiesWithDifferentThreadCountsBothEndWithStatusOne) {
  // Both orders are run, so each role is once the party with more threads.
  vesk_test::expect_thread_count_mismatch_ends({{2, 4}, {4, 2}}, [](int role, int base_port, int nt) {
    party = role, port = base_port, address = "127.0.0.1", num_threads = nt;
    StartComputation();
    EndComputation();
  });
}
