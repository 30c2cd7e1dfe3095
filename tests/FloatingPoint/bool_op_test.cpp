/*
 * Runs the boolean gates between two parties and compares the revealed results with the same gates
 * computed on plain bits. The callback given to with_fp_session acts as ALICE or BOB according to
 * s.party: bits enter through bool_in or input, pass through gates, and become plain again through
 * reveal or output. An array's party field tells plain values (PUBLIC) from this side's secret
 * part, and is checked along with the bits. Both sides must make the interactive calls in the same
 * order.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fp_session.h"

using vesk_test::Entry;
using vesk_test::FpSession;
using vesk_test::kAllEntries;
using vesk_test::with_fp_session;

namespace {

// Every combination of three input bits, then random bits up to an odd length past 1000.
std::vector<uint8_t> bits(int which, int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  // Index i of the first eight spells its own bits: i = 5 gives 1, 0, 1 for which = 0, 1, 2, so
  // three arrays made with those values hold a full truth table.
  for (int i = 0; i < n; ++i) v[i] = i < 8 ? (i >> which) & 1 : rng() & 1;
  return v;
}

// The counter is cumulative for this side, so callers subtract an earlier reading.
uint64_t bytes_sent(const FpSession& s) { return s.iopack->get_comm(); }

}  // namespace

TEST(BoolOp, GatesOverEveryPublicSecretMix) {
  const int n = 1001;
  const auto x = bits(0, n, 1), y = bits(1, n, 2), c = bits(2, n, 3);
  with_fp_session([&](FpSession& s) {
    for (Entry ex : kAllEntries) {
      const BoolArray X = s.bool_in(ex, x);
      const BoolArray nx = s.bool_op.NOT(X);
      EXPECT_EQ(nx.party, X.party);
      const auto got_not = s.reveal(nx);
      for (int i = 0; i < n; ++i) ASSERT_EQ(got_not[i], x[i] ^ 1) << entry_name(ex) << " element " << i;
      for (Entry ey : kAllEntries) {
        const BoolArray Y = s.bool_in(ey, y);
        const int want_party = s.party_of({ex, ey});
        // The results are computed while the table is initialised. Braced initialisers are
        // evaluated left to right, so both parties run XOR, AND and OR in the same order.
        struct Gate {
          const char* name;
          BoolArray r;
          uint8_t (*f)(uint8_t, uint8_t);
        } gates[] = {
            {"XOR", s.bool_op.XOR(X, Y), [](uint8_t a, uint8_t b) -> uint8_t { return a ^ b; }},
            {"AND", s.bool_op.AND(X, Y), [](uint8_t a, uint8_t b) -> uint8_t { return a & b; }},
            {"OR", s.bool_op.OR(X, Y), [](uint8_t a, uint8_t b) -> uint8_t { return a | b; }},
        };
        for (auto& g : gates) {
          EXPECT_EQ(g.r.party, want_party) << g.name;
          EXPECT_EQ(g.r.size, n);
          const auto got = s.reveal(g.r);
          for (int i = 0; i < n; ++i)
            ASSERT_EQ(got[i], g.f(x[i], y[i])) << g.name << " " << entry_name(ex) << "/" << entry_name(ey) << " " << i;
        }
        for (Entry ec : kAllEntries) {
          const BoolArray C = s.bool_in(ec, c);
          const BoolArray r = s.bool_op.if_else(C, X, Y);
          EXPECT_EQ(r.party, s.party_of({ec, ex, ey}));
          const auto got = s.reveal(r);
          for (int i = 0; i < n; ++i)
            ASSERT_EQ(got[i], c[i] ? x[i] : y[i])
                << "if_else " << entry_name(ec) << "/" << entry_name(ex) << "/" << entry_name(ey) << " " << i;
        }
      }
      // Constant branches are PUBLIC arrays, entered once.
      const BoolArray C = s.bool_in(Entry::Shared, c);
      // With 1 as the else branch the result is x OR NOT c, and with 0 as the then branch it is x
      // AND NOT c.
      const auto one_else = s.reveal(s.bool_op.if_else(C, X, uint8_t{1}));
      const auto zero_then = s.reveal(s.bool_op.if_else(C, uint8_t{0}, X));
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(one_else[i], c[i] ? x[i] : 1);
        ASSERT_EQ(zero_then[i], c[i] ? 0 : x[i]);
      }
    }
  });
}

TEST(BoolOp, PublicGatesAndPublicConditionsAreLocal) {
  const int n = 37;
  const auto x = bits(0, n, 4), y = bits(1, n, 5);
  with_fp_session([&](FpSession& s) {
    const BoolArray X = s.bool_in(Entry::Public, x), Y = s.bool_in(Entry::Public, y);
    const uint64_t before = bytes_sent(s);
    const BoolArray a = s.bool_op.AND(X, Y), o = s.bool_op.OR(X, Y), e = s.bool_op.if_else(X, Y, X);
    // Entering a shared array lies between the two counter readings, so it has to be free of
    // traffic as well.
    const BoolArray secret = s.bool_in(Entry::Shared, y);
    const BoolArray all_ones = s.bool_op.input(PUBLIC, n, 1), all_zero = s.bool_op.input(PUBLIC, n, 0);
    // A public condition picks its branch locally: all ones selects the first and all zeros the
    // second, so both results are y.
    const BoolArray pick_x = s.bool_op.if_else(all_ones, secret, X), pick_y = s.bool_op.if_else(all_zero, X, secret);
    // Must come before the reveals below, which open secret arrays and so send bytes.
    EXPECT_EQ(bytes_sent(s), before) << "gates with a PUBLIC operand of the AND send nothing";
    EXPECT_EQ(a.party, PUBLIC);
    EXPECT_EQ(o.party, PUBLIC);
    EXPECT_EQ(e.party, PUBLIC);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(a.data[i], x[i] & y[i]);
      EXPECT_EQ(o.data[i], x[i] | y[i]);
      EXPECT_EQ(e.data[i], x[i] ? y[i] : x[i]);
    }
    EXPECT_EQ(s.reveal(pick_x), y);
    EXPECT_EQ(s.reveal(pick_y), y);
  });
}

TEST(BoolOp, InputAndOutputToEachReceiver) {
  const int n = 11;
  const auto x = bits(0, n, 6);
  with_fp_session([&](FpSession& s) {
    // The party that does not own the bits holds zeros under its own id and reads no data.
    const BoolArray from_bob = s.bool_op.input(BOB, n, s.party == BOB ? x.data() : nullptr);
    EXPECT_EQ(from_bob.party, s.party);
    if (s.party == ALICE) {
      for (int i = 0; i < n; ++i) EXPECT_EQ(from_bob.data[i], 0);
    }
    // Only the low bit of an input byte counts.
    const uint8_t odd_bytes[3] = {2, 3, 255};
    const BoolArray masked = s.bool_op.input(PUBLIC, 3, odd_bytes);
    EXPECT_EQ((std::vector<uint8_t>(masked.data, masked.data + 3)), (std::vector<uint8_t>{0, 1, 1}));

    const BoolArray secret = s.bool_in(Entry::Shared, x);
    for (int to : {ALICE, BOB, PUBLIC}) {
      const uint64_t before = bytes_sent(s);
      const BoolArray r = s.bool_op.output(to, secret);
      const uint64_t sent = bytes_sent(s) - before;
      const bool receives = to == PUBLIC || to == s.party;
      EXPECT_EQ(r.party, receives ? PUBLIC : s.party) << "reveal to " << to;
      // A bit travels as one byte. Revealing to ALICE costs BOB 11 bytes and ALICE none; revealing
      // to PUBLIC costs each side 11.
      EXPECT_EQ(sent, (to == PUBLIC || to != s.party) ? static_cast<uint64_t>(n) : 0u) << "reveal to " << to;
      for (int i = 0; i < n; ++i) EXPECT_EQ(r.data[i], receives ? x[i] : 0) << "reveal to " << to;
    }
    // A PUBLIC array reveals as itself without traffic.
    const uint64_t before = bytes_sent(s);
    const BoolArray pub = s.bool_op.output(ALICE, masked);
    EXPECT_EQ(bytes_sent(s), before);
    EXPECT_EQ(pub.party, PUBLIC);
  });
}

TEST(BoolOp, EmptyAndSingleArraysComplete) {
  with_fp_session([&](FpSession& s) {
    for (int n : {0, 1}) {
      const auto x = bits(0, n, 7), y = bits(1, n, 8);
      const BoolArray X = s.bool_in(Entry::Shared, x), Y = s.bool_in(Entry::Shared, y);
      // For n = 0 the point is that the calls return with an empty result. For n = 1 both bits are
      // 0, so the condition picks the AND branch and the answer is 0.
      const BoolArray r = s.bool_op.if_else(X, s.bool_op.OR(X, Y), s.bool_op.AND(X, Y));
      const auto got = s.reveal(r);
      ASSERT_EQ(static_cast<int>(got.size()), n);
      for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], x[i] ? (x[i] | y[i]) : (x[i] & y[i]));
      EXPECT_EQ(s.bool_op.output(BOB, X).size, n);
    }
  });
}
