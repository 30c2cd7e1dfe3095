/*
 * Checks the conversions between 64-bit words and signed values, then the opening of shared values
 * between two parties. The first two tests are local calls with fixed expected results. The last
 * one runs both parties through run_mixed: each passes its own share, the checker compares what
 * that party receives, and the printed output is compared once both processes have ended.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mixed/mixed_api.h"
#include "mixed_session.h"

using vesk_test::MixedChecker;
using vesk_test::run_mixed;

TEST(MixedConversions, WordsReadAsTwosComplementOfTheirWidth) {
  struct Case {
    uint64_t word;
    int bw;
    int64_t value;
  };
  const std::vector<Case> cases = {
      {0xFFFF, 16, -1},
      {0x0FFF, 12, -1},  // exact at 12 bits, not 4095
      {0x07FF, 12, 2047},
      {0xFFFF, 12, -1},  // bits above the width do not count
      {0x1FF, 8, -1},
      {0x80, 8, -128},
      {0x7F, 8, 127},
      {0xFFFFFFFFFFULL, 40, -1},
      {0x7FFFFFFFFFULL, 40, 549755813887LL},
      {0x8000000000000000ULL, 64, INT64_MIN},
      {1, 1, -1},
  };
  for (const Case& c : cases) {
    uint64_t in = c.word;
    int64_t out = 0;
    // The width alone decides the sign: 0x1FF at 8 bits is cut to 0xFF and reads as -1.
    typecast_from_uint64(&in, &out, 1, 1, c.bw);
    EXPECT_EQ(out, c.value) << std::hex << c.word << " at " << std::dec << c.bw;
  }
  std::vector<int64_t> s = {-1, -1, 5, INT64_MIN};
  std::vector<uint64_t> w(4);
  typecast_to_uint64(s.data(), w.data(), 2, 2, 64);
  EXPECT_EQ(w, (std::vector<uint64_t>{~0ULL, ~0ULL, 5, 0x8000000000000000ULL}));
  // A 1 x 3 shape converts three of the four entries, so only those three are compared; at 8 bits
  // -1 becomes 255.
  typecast_to_uint64(s.data(), w.data(), 1, 3, 8);
  EXPECT_EQ(std::vector<uint64_t>(w.begin(), w.begin() + 3), (std::vector<uint64_t>{255, 255, 5}));
}

TEST(MixedConversions, PowersOfTwoUpTo62) {
  EXPECT_EQ(pow_2(0), 1);
  // A negative exponent is expected to give 1, not a fraction or a failure.
  EXPECT_EQ(pow_2(-4), 1);
  EXPECT_EQ(pow_2(10), 1024);
  EXPECT_EQ(pow_2(62), int64_t{1} << 62);
  EXPECT_DEATH(pow_2(63), "k <= 62");
}

// BOB learns the values, ALICE zeros, in every form; sizes of zero move nothing.
TEST(MixedConversions, RevealingOpensToBobOnly) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    struct Case {
      uint64_t alice, bob, opened;
      int64_t opened_signed;
    };
    // 200 + 100 = 300 opens to 44 modulo 256; 200 + 0 opens to 200 unsigned but 200 - 256 = -56
    // signed.
    for (const Case& c : {Case{200, 100, 44, 44}, Case{200, 0, 200, -56}, Case{0, 0, 0, 0}}) {
      const std::string name = std::to_string(c.alice) + " + " + std::to_string(c.bob);
      // The 7 is neither party's expected result, so ALICE passes only if her output is really
      // overwritten with 0.
      uint64_t x = party == ALICE ? c.alice : c.bob, y = 7;
      reconstruct(1, &x, &y, 8);
      check.local(name + " unsigned", y == (party == BOB ? c.opened : 0));
      int64_t xs = static_cast<int64_t>(x), ys = 7;
      reconstruct(&xs, &ys, 1, 1, 8);
      check.local(name + " signed", ys == (party == BOB ? c.opened_signed : 0));
      ys = 7;
      reconstruct(&x, &ys, 1, 1, 8);
      check.local(name + " words to signed", ys == (party == BOB ? c.opened_signed : 0));
    }

    std::vector<int64_t> v = {3, -1, 0, 127, -128};
    std::vector<int64_t> s = vesk_test::signed_shares(v, 8, 5);
    std::cout << "values:" << std::endl;
    output_vector(s.data(), 1, 5, 8);
    const uint64_t before = io->bytes_sent;
    std::cout << "empty:" << std::endl;
    output_vector(nullptr, 0, 3, 8);
    check.local("an empty output moves no byte", io->bytes_sent == before);
    std::cout << "end" << std::endl;
  });
  ASSERT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.err;
  // For an empty matrix BOB still prints a bare newline, while ALICE prints nothing between the
  // markers.
  EXPECT_NE(res.bob.out.find("values:\n3 -1 0 127 -128 \nempty:\n\nend\n"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.alice.out.find("values:\nempty:\nend\n"), std::string::npos) << res.alice.out;
}
