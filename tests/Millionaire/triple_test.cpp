/*
 * Generates shared AND triples between two parties and checks that the reconstructed a AND b
 * equals c, then that bad counts stop the process. Inside the session each party copies out its
 * packed shares and the bytes it sent for each case; the checks combine both parties' copies
 * afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Millionaire/bit-triple-generator.h"
#include "support/ot_session.h"

using vesk_test::with_ot_packs;

namespace {
// Bits are packed lowest first: t = 10 reads bit 2 of byte 1.
int bit(const uint8_t* packed, int t) { return (packed[t / 8] >> (t % 8)) & 1; }
}  // namespace

TEST(TripleGenerator, TriplesHoldForBothMethodsAndCounts) {
  struct Case {
    TripleGenMethod method;
    int num_triples, offset;
  } cases[] = {{TripleGenMethod::Kkot16Independent, 0, 0},   {TripleGenMethod::Kkot16Independent, 8, 0},
               {TripleGenMethod::Kkot16Independent, 1000, 0}, {TripleGenMethod::Kkot8Correlated, 16, 8},
               {TripleGenMethod::Kkot8Correlated, 96, 24},    {TripleGenMethod::Kkot8Correlated, 4096, 1024}};
  std::vector<std::vector<uint8_t>> share[3][3];  // [party][case] a, b, c
  std::vector<uint64_t> sent[3];
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    TripleGenerator gen(io, ot);
    for (const auto& c : cases) {
      Triple t(c.num_triples, true, c.offset);
      const uint64_t before = io->io->bytes_sent;
      gen.generate(party, t.a_bits, t.b_bits, t.c_bits, c.num_triples, c.method, true, t.offset);
      sent[party].push_back(io->io->bytes_sent - before);
      // The shares are copied because t goes out of scope with this iteration.
      share[party][0].emplace_back(t.a_bits, t.a_bits + t.num_bytes);
      share[party][1].emplace_back(t.b_bits, t.b_bits + t.num_bytes);
      share[party][2].emplace_back(t.c_bits, t.c_bits + t.num_bytes);
    }
  });
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    if (c.num_triples == 0) {
      EXPECT_EQ(sent[ALICE][k] + sent[BOB][k], 0u) << "an empty batch moves nothing";
      continue;
    }
    for (int t = 0; t < c.num_triples; ++t) {
      const int a = bit(share[ALICE][0][k].data(), t) ^ bit(share[BOB][0][k].data(), t);
      const int b = bit(share[ALICE][1][k].data(), t) ^ bit(share[BOB][1][k].data(), t);
      const int cc = bit(share[ALICE][2][k].data(), t) ^ bit(share[BOB][2][k].data(), t);
      ASSERT_EQ(a & b, cc) << "case " << k << " triple " << t;
    }
    // In the correlated method each party's own a share repeats from one block of offset triples
    // to the next. With 96 triples and offset 24, triples 0-23 match 24-47, and 48-71 match 72-95.
    if (c.method == TripleGenMethod::Kkot8Correlated) {
      for (int s = 0; s < c.num_triples; s += 2 * c.offset)
        for (int i = 0; i < c.offset; ++i)
          for (int party : {ALICE, BOB})
            ASSERT_EQ(bit(share[party][0][k].data(), s + i), bit(share[party][0][k].data(), s + c.offset + i));
    }
  }
}

TEST(TripleDeathTest, RejectsBadCounts) {
  EXPECT_DEATH(Triple(12, true, 0), "num_triples % 8 == 0");
  EXPECT_DEATH(Triple(8, true, 8), "offset < num_triples");
  // Null channels are enough, as the count checks have to fire before any traffic.
  TripleGenerator gen(nullptr, nullptr);
  uint8_t a[4], b[4], c[4];
  EXPECT_DEATH(gen.generate(ALICE, a, b, c, 3, TripleGenMethod::Kkot16Independent), "num_triples & 1");
  // 6 is even but no multiple of 2 * 2 = 4. The expected text is a regular expression, hence the
  // escaped star.
  EXPECT_DEATH(gen.generate(ALICE, a, b, c, 6, TripleGenMethod::Kkot8Correlated, false, 2), "2 \\* offset");
}
