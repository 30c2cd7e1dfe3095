/*
 * Checks row maxima and the position of a matrix maximum, computed on shares by forked ALICE and
 * BOB, against exact integers. Each case shares a small row-major matrix, runs the layer, looks at
 * this party's traffic counter and protocol pointer, and only then opens the result to BOB at the
 * output width. Narrowing cases also run the pointer-first form and inspect its raw share words.
 * The last test expects empty inputs to end both processes with an error line.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mixed/mixed_api.h"
#include "mixed_session.h"

using vesk_test::MixedChecker;
using vesk_test::run_mixed;
using vesk_test::signed_shares;
using vesk_test::wrap_signed;

TEST(MixedPooling, RowMaximaAtTheOutputWidth) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    struct Case {
      const char* name;
      int rows, cols, bwA, bwB;
      std::vector<int64_t> in, max;
    };
    // Rows are compared at the input width and only the winner is narrowed. In the last case 128
    // beats 127 and then wraps to -128 in 8 bits; comparing after narrowing would have picked 127.
    // Likewise 300 becomes 300 - 256 = 44.
    const std::vector<Case> cases = {
        {"negatives and ties", 4, 3, 16, 16,
         {-5, -3, -9, 7, 7, -7, 0, 0, 0, -16000, 16383, 0}, {-3, 7, 0, 16383}},
        {"one column", 3, 1, 16, 16, {-4, 9, 0}, {-4, 9, 0}},
        {"-3 widened keeps its sign", 2, 2, 16, 32, {-3, -20, 5, 4}, {-3, 5}},
        {"narrowed to the low bits", 3, 2, 16, 8, {300, 2, -3, -4, 127, 128}, {wrap_signed(300, 8), -3, -128}},
    };
    for (const Case& c : cases) {
      auto x = signed_shares(c.in, c.bwA, c.rows);
      std::vector<int64_t> out(c.rows);
      // Taken right before the call and compared before check.values, so that the opening's
      // traffic stays out of the difference.
      const uint64_t counter = MaxpoolCommSent, bytes = io->bytes_sent;
      MaxPool2D(c.rows, c.cols, c.bwA, c.bwB, x.data(), out.data());
      // The counter must grow by exactly the bytes this party sent on io. A single column needs no
      // comparison, so there the growth may be zero.
      check.local(std::string(c.name) + " feeds the max-pool counter",
                  MaxpoolCommSent - counter == io->bytes_sent - bytes && (c.cols == 1 || MaxpoolCommSent > counter));
      check.local(std::string(c.name) + " leaves no protocol object", maxpool == nullptr);
      check.values(c.name, out, c.bwB, c.max);
      if (c.bwA > c.bwB) {  // the core form's words are reduced to the output width
        auto w = vesk_test::mixed_shares(c.in, c.bwA, 1);
        std::vector<uint64_t> m(c.rows);
        MaxPool2D(w.data(), c.rows, c.cols, c.bwA, c.bwB, m.data());
        // This looks at each party's own share: opening reduces to bwB bits and would hide stray
        // upper bits.
        for (uint64_t v : m) check.local(std::string(c.name) + " core words", v < (uint64_t{1} << c.bwB));
      }
    }
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_NE(res.bob.out.find("1. MaxPool2D (4 x 3)\nTime in sec for current MaxPool = "), std::string::npos);
  // Only the fourth case has this shape, and its signed call comes before its pointer-first one,
  // so it carries number 4.
  EXPECT_NE(res.bob.out.find("4. MaxPool2D (3 x 2)\n"), std::string::npos);
  EXPECT_EQ(res.alice.out.find("Maxpool"), std::string::npos);  // its counters are not printed
}

TEST(MixedPooling, ArgMaxGivesTheFirstRowMajorPositionOfTheMaximum) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    struct Case {
      const char* name;
      int64_t I, J;
      int bwA, bwB;
      std::vector<int64_t> in;
      int64_t index;
    };
    // Indices count from 0 across rows: in the 3x4 case -7 sits in row 2, column 2, giving 2 * 4 +
    // 2 = 10. Among equal maxima the lowest index wins, so the second case expects 1 and not 3, 5
    // or 9.
    const std::vector<Case> cases = {
        {"the 8th of ten", 1, 10, 16, 16, {-5, 3, 9, -2, 4, 4, 0, 12, 8, 1}, 7},
        {"ties: the first", 1, 10, 16, 16, {-5, 9, 3, 9, 4, 9, 0, 1, 8, 9}, 1},
        {"negatives, row-major over 3x4", 3, 4, 12, 32, {-50, -40, -30, -20, -9, -10, -11, -12, -100, -2000, -7, -8}, 10},
        {"index narrowed", 2, 3, 32, 8, {1, 2, 3, 4, 50000, 6}, 4},
        {"one element", 1, 1, 8, 16, {-1}, 0},
    };
    for (const Case& c : cases) {
      auto x = signed_shares(c.in, c.bwA, c.I);
      int64_t out = -1;
      const uint64_t counter = ArgMaxCommSent;
      ArgMax(c.I, c.J, c.bwA, c.bwB, x.data(), &out);
      check.local(std::string(c.name) + " feeds the argmax counter", c.I * c.J == 1 || ArgMaxCommSent > counter);
      check.local(std::string(c.name) + " leaves no protocol object", argmax == nullptr);
      // The index is itself a share, so it means nothing until opened at bwB bits.
      check.values(c.name, std::vector<int64_t>{out}, c.bwB, {c.index});
      if (c.bwA > c.bwB) {
        auto w = vesk_test::mixed_shares(c.in, c.bwA, 2);
        // Starting from all ones makes the range check fail if the call leaves the word unwritten.
        uint64_t index = ~0ULL;
        ArgMax(w.data(), static_cast<int>(c.I), static_cast<int>(c.J), c.bwA, c.bwB, &index);
        check.local(std::string(c.name) + " core word", index < (uint64_t{1} << c.bwB));
      }
    }
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_NE(res.bob.out.find("ArgMax (1 x 10)\nTime in sec for current ArgMax = "), std::string::npos) << res.bob.out;
}

TEST(MixedPooling, NothingToCompareEndsTheRun) {
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"ArgMax: no elements to compare",
       [] {
         uint64_t out = 0;
         // The null input goes with a count of zero, so the call has to stop on the count before
         // reading an element.
         ArgMax(nullptr, 1, 0, 16, 16, &out);
       }},
      {"MaxPool2D: a row without elements has no maximum",
       [] {
         uint64_t out[2];
         MaxPool2D(nullptr, 2, 0, 16, 16, out);
       }},
  };
  for (const Case& c : cases) {
    auto res = run_mixed(1, [&](MixedChecker&) { c.call(); });
    // Both parties must exit with status 1 and the message, so neither is left waiting for the
    // other.
    for (const auto* r : {&res.alice, &res.bob}) {
      EXPECT_TRUE(r->exited(1)) << c.message;
      EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
    }
  }
}
