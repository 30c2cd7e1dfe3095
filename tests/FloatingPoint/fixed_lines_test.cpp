/*
 * Pins the progress lines that FixOp calls print to standard output. run_call runs one call at
 * both parties as separate processes and hands back what they printed; the tests then match it
 * with lines_in_order, which lets other lines come between, and count_lines, which catches
 * repeats. A changed text or a new order of steps fails here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "FloatingPoint/fixed-op.h"
#include "support/two_party.h"

namespace {

// Runs one FixOp call at both parties as processes and returns their standard outputs.
vesk_test::ProcessPair run_call(const std::function<void(int party, FixOp& fix)>& call) {
  // fix reaches io and ot by address, so both must outlive the call. The returned 0 is the exit
  // status checked below.
  auto res = vesk_test::run_processes([&](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    FixOp fix(party, &io, &ot);
    call(party, fix);
    return 0;
  });
  // EXPECT is used because the ASSERT macros cannot stand in a function that returns a value.
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  return res;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Whether `want` appears among the lines of out in this order (other lines may come between).
::testing::AssertionResult lines_in_order(const std::string& out, const std::vector<std::string>& want) {
  const auto lines = lines_of(out);
  // k counts the wanted lines found so far. Each output line can satisfy just one of them, so a
  // text listed twice must also be printed twice.
  size_t k = 0;
  for (const auto& l : lines)
    if (k < want.size() && l == want[k]) ++k;
  if (k == want.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing \"" << want[k] << "\" (line " << k << " of the expected) in:\n"
                                       << out;
}

int count_lines(const std::string& out, const std::string& line) {
  int c = 0;
  // Whole lines are compared, so "OK here" does not count "OK here2".
  for (const auto& l : lines_of(out)) c += l == line;
  return c;
}

// Secret arrays from ALICE's values: BOB's shares are 0.
FixArray alice_values(FixOp& fix, int party, const std::vector<uint64_t>& v, bool signed_, int ell, int s) {
  // BOB has no values to pass but gives the same size, so both parties make matching calls.
  return fix.input(ALICE, static_cast<int>(v.size()), party == ALICE ? v.data() : nullptr, signed_, ell, s);
}

std::vector<std::string> level(int count, int comparisons) {
  return {std::to_string(count), "N*num_cmps_curr:" + std::to_string(comparisons), "OK here", "OK640", "OK642",
          "OK644", "OK here2", "OK here3", "OK here4"};
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

TEST(FixOpLines, MaximumPrintsEachLevelWithItsCountAndComparisons) {
  // L = 5: counts 5, 3 and 2; one array, so one comparison per pair.
  auto five = run_call([](int party, FixOp& fix) {
    fix.max({alice_values(fix, party, {1, 5, 2, 4, 3}, true, 16, 0)});
  });
  // N = 3, L = 4: 6 comparisons, then 3.
  auto four = run_call([](int party, FixOp& fix) {
    std::vector<FixArray> x;
    for (int j = 0; j < 3; ++j) x.push_back(alice_values(fix, party, {1, 2, 3, 4}, true, 16, 0));
    fix.max(x);
  });
  for (const auto* r : {&five.alice, &five.bob}) {
    // An odd count carries one value over: 5 makes 2 comparisons and leaves 3, 3 makes 1 and
    // leaves 2, and 2 makes the last one. The count below rules out a fourth level.
    EXPECT_TRUE(lines_in_order(r->out, joined({level(5, 2), level(3, 1), level(2, 1)})));
    EXPECT_EQ(count_lines(r->out, "OK here"), 3);
  }
  for (const auto* r : {&four.alice, &four.bob}) {
    EXPECT_TRUE(lines_in_order(r->out, joined({level(4, 6), level(2, 3)})));
    EXPECT_EQ(count_lines(r->out, "OK here4"), 2);
  }
}

TEST(FixOpLines, BatchDivisionPrintsItsSettingsAndTheNormalisationSteps) {
  for (bool normalized : {true, false}) {
    auto res = run_call([normalized](int party, FixOp& fix) {
      const FixArray nm = alice_values(fix, party, {1 << 10, 3 << 9}, true, 24, 10);
      // 3 << 21 at scale 22 is 1.5, inside [1, 2), so one divisor suits both settings of
      // normalized.
      const FixArray dn = alice_values(fix, party, {3 << 21}, false, 24, 22);
      fix.div_batch(nm, dn, 2, 30, 24, normalized);
    });
    for (const auto* r : {&res.alice, &res.bob}) {
      std::vector<std::string> want = {"l_out: 30 s_out: 24", normalized ? "1" : "0"};
      if (!normalized) want.insert(want.end(), {"msnzb_one_hot1", "msnzb_one_hot1.1", "add1", "LSB1", "mul1"});
      want.push_back("s_out: 24 m: 5 iters: 1");
      EXPECT_TRUE(lines_in_order(r->out, want)) << "normalized " << normalized;
      // The order check cannot show that a line is absent, so the count has to prove that a
      // normalised divisor skips the leading-bit steps.
      EXPECT_EQ(count_lines(r->out, "msnzb_one_hot1"), normalized ? 0 : 1);
    }
  }
}

TEST(FixOpLines, LeadingBitPolynomialAndDirectLookup) {
  auto oh = run_call([](int party, FixOp& fix) { fix.msnzb_one_hot(alice_values(fix, party, {9, 0}, false, 12, 0), 8); });
  for (const auto* r : {&oh.alice, &oh.bob})
    EXPECT_TRUE(lines_in_order(r->out, {"msnzb_one_hot1.1", "msnzb_one_hot1.2", "B2A1.1"}));

  auto poly = run_call([](int party, FixOp& fix) { fix.poly1(alice_values(fix, party, {0, 100}, true, 32, 12)); });
  for (const auto* r : {&poly.alice, &poly.bob}) EXPECT_TRUE(lines_in_order(r->out, {"OK1.1", "OK1.2", "OK1.3s"}));

  auto lut = run_call([](int party, FixOp& fix) {
    fix.LUT({3, 1, 4, 1, 5, 9, 2, 6}, alice_values(fix, party, {2, 7}, false, 5, 0), false, 4, 0, 3);
  });
  // Here the complete output is compared, so a single extra line fails.
  EXPECT_EQ(lines_of(lut.alice.out), (std::vector<std::string>{"kkot send1", "2"}));
  EXPECT_EQ(lut.bob.out, "");
}
