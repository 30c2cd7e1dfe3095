/*
 * Checks fixed-point arithmetic between two parties against plain reference arithmetic. Operands
 * enter as public, shared or one party's private values, go through s.fix_op, and are revealed and
 * compared word by word modulo 2^ell. Secret values are additive shares, which is why so many
 * expectations concern wrap-around: the two shares sum to the value plus perhaps 2^ell, and an
 * operation that widens or scales must not let that carry show. Header fields of results are
 * checked beside the words.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fixed_values.h"
#include "fp_session.h"

using vesk_test::as_signed;
using vesk_test::Entry;
using vesk_test::FpSession;
using vesk_test::kAllEntries;
using vesk_test::mask_of;
using vesk_test::ring_values;
using vesk_test::with_fp_session;

namespace {

std::vector<uint8_t> random_bits(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = rng() & 1;
  return v;
}

}  // namespace

TEST(FixOp, AddAndSubOverEveryPublicSecretPair) {
  const int n = 1001;
  with_fp_session([&](FpSession& s) {
    for (int ell : {1, 8, 37, 64}) {
      const auto x = ring_values(n, ell, ell), y = ring_values(n, ell, ell + 100);
      // c is wider than 1, 8 and 37 bits, so these calls also show that a constant is reduced: at
      // 8 bits it acts as 0xEF = 239, and 20 + 239 = 259 gives 3.
      const uint64_t m = mask_of(ell), c = 0x123456789ABCDEFULL;
      for (Entry ex : kAllEntries) {
        const FixArray X = s.fix_in(ex, x, true, ell, 5);
        for (Entry ey : kAllEntries) {
          // Y has another sign flag and scale than X, so the header checks below can tell which
          // operand the header came from. The words are added as they are, with no scale
          // alignment.
          const FixArray Y = s.fix_in(ey, y, false, ell, 2);
          const FixArray sum = s.fix_op.add(X, Y), diff = s.fix_op.sub(X, Y);
          for (const FixArray* r : {&sum, &diff}) {
            EXPECT_EQ(r->party, s.party_of({ex, ey}));
            EXPECT_TRUE(r->signed_) << "the header is x's";
            EXPECT_EQ(r->ell, ell);
            EXPECT_EQ(r->s, 5);
          }
          const auto got_sum = s.reveal(sum), got_diff = s.reveal(diff);
          for (int i = 0; i < n; ++i) {
            // The reference wraps at 2^64 and is then masked, which is exact because 2^ell divides
            // 2^64: at 8 bits 3 - 5 becomes 2^64 - 2 and then 254.
            ASSERT_EQ(got_sum[i], (x[i] + y[i]) & m) << ell << " " << entry_name(ex) << "+" << entry_name(ey) << " " << i;
            ASSERT_EQ(got_diff[i], (x[i] - y[i]) & m) << ell << " " << entry_name(ex) << "-" << entry_name(ey) << " " << i;
          }
        }
        const auto plus_c = s.reveal(s.fix_op.add(X, c)), minus_c = s.reveal(s.fix_op.sub(X, c));
        const auto c_minus = s.reveal(s.fix_op.sub(c, X)), self = s.reveal(s.fix_op.sub(X, X));
        const auto negated = s.reveal(s.fix_op.sub(0, X));
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(plus_c[i], (x[i] + c) & m);
          ASSERT_EQ(minus_c[i], (x[i] - c) & m);
          ASSERT_EQ(c_minus[i], (c - x[i]) & m);
          ASSERT_EQ(self[i], 0u);
          ASSERT_EQ(negated[i], (0 - x[i]) & m);
        }
      }
    }
  });
}

TEST(FixOp, AddingAConstantChangesOnlyAlicesShares) {
  with_fp_session([&](FpSession& s) {
    const FixArray x = s.fix_in(Entry::Shared, {5, 250}, false, 8);
    const FixArray y = s.fix_op.add(x, 10);
    for (int i = 0; i < 2; ++i) {
      // The value is the sum of both shares, so only one side may add the constant; if both did,
      // the total would grow by 20.
      if (s.party == BOB) EXPECT_EQ(y.data[i], x.data[i]);
      else EXPECT_EQ(y.data[i], (x.data[i] + 10) & 0xFF);
    }
    // Both sides hold a public value in full, so here each adds 10, and 250 + 10 = 260 wraps to 4.
    const FixArray p = s.fix_op.add(s.fix_in(Entry::Public, {5, 250}, false, 8), 10);
    EXPECT_EQ(p.party, PUBLIC);
    EXPECT_EQ((std::vector<uint64_t>(p.data, p.data + 2)), (std::vector<uint64_t>{15, 4}));
  });
}

TEST(FixOp, ModulusOverrideReducesAdditionsAndConstantProducts) {
  with_fp_session([&](FpSession& s) {
    const uint64_t q = 97;
    FixArray x = s.fix_in(Entry::Public, {90, 5, 0}, false, 64), y = s.fix_in(Entry::Public, {10, 96, 1}, false, 64);
    // Only x carries the override, so it is the left operand's modulus that reduces the results
    // below.
    x.modulus = q;
    EXPECT_EQ(s.fix_op.add(x, y).modulus, 0u) << "results never carry the override";
    const FixArray sum = s.fix_op.add(x, y), diff = s.fix_op.sub(x, y), triple = s.fix_op.mul(x, 3, 64);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sum.data[i], (x.data[i] + y.data[i]) % q);
      // Adding q first keeps the unsigned subtraction from going below zero: 5 + 97 - 96 = 6.
      EXPECT_EQ(diff.data[i], (x.data[i] + q - y.data[i]) % q);
      EXPECT_EQ(triple.data[i], x.data[i] * 3 % q);
    }
    // Shares modulo q add up modulo q.
    FixArray a = s.fix_shares({96, 50}, {3, 46}, false, 64);
    a.modulus = q;
    // ALICE adds 96 + 40 to get 39 and BOB adds 3 + 60 to get 63, each modulo 97. The result no
    // longer carries q, so reveal gives the plain sum 102 and the test reduces once more to 5.
    const auto got = s.reveal(s.fix_op.add(a, s.fix_shares({40, 1}, {60, 0}, false, 64)));
    EXPECT_EQ(got[0] % q, 5u);  // 99 + 100 mod 97
    EXPECT_EQ(got[1] % q, 0u);
  });
}

TEST(FixOp, ProductsSignedAndUnsignedAgainstAWideReference) {
  // The operand widths add up to the result width in the first two rows and exceed it in the last
  // two, where high product bits are dropped.
  struct Case {
    int ell_x, ell_y, ell;
  } cases[] = {{8, 16, 24}, {32, 32, 64}, {64, 64, 64}, {13, 7, 15}};
  const Entry pairs[][2] = {{Entry::Shared, Entry::Shared}, {Entry::Alice, Entry::Bob}, {Entry::Bob, Entry::Bob},
                            {Entry::Public, Entry::Shared}, {Entry::Shared, Entry::Public},
                            {Entry::Public, Entry::Public}};
  const int n = 257;
  with_fp_session([&](FpSession& s) {
    for (const Case& c : cases) {
      const auto x = ring_values(n, c.ell_x, c.ell), y = ring_values(n, c.ell_y, c.ell + 7);
      for (bool sgn : {false, true}) {
        for (const auto& pr : pairs) {
          const FixArray X = s.fix_in(pr[0], x, sgn, c.ell_x, 3), Y = s.fix_in(pr[1], y, sgn, c.ell_y, 4);
          const FixArray z = s.fix_op.mul(X, Y, c.ell);
          EXPECT_EQ(z.party, s.party_of({pr[0], pr[1]}));
          EXPECT_EQ(z.ell, c.ell);
          EXPECT_EQ(z.s, 7);
          EXPECT_EQ(z.signed_, sgn);
          const auto got = s.reveal(z);
          for (int i = 0; i < n; ++i) {
            // Each operand is widened by its sign rule before multiplying: the 8-bit word 0xFF is
            // 255 unsigned but -1 signed, and times 2 at 24 bits that is 510 or 0xFFFFFE.
            const __int128 a = sgn ? as_signed(x[i], c.ell_x) : static_cast<__int128>(x[i]);
            const __int128 b = sgn ? as_signed(y[i], c.ell_y) : static_cast<__int128>(y[i]);
            // Multiplied unsigned: only the low 64 bits are kept, and two 64-bit operands can overflow a
            // signed 128-bit product.
            const uint64_t want = (static_cast<uint64_t>(a) * static_cast<uint64_t>(b)) & mask_of(c.ell);
            ASSERT_EQ(got[i], want) << c.ell_x << "x" << c.ell_y << "->" << c.ell << (sgn ? " signed " : " unsigned ")
                                    << entry_name(pr[0]) << "*" << entry_name(pr[1]) << " element " << i;
          }
        }
      }
    }
  });
}

// Results wider than x.ell + y.ell are the exact product modulo 2^ell, sign-extended when x is
// signed.
TEST(FixOp, ProductsOnBothSidesOfTheSumOfTheWidths) {
  // Result widths 23, 24 and 25 lie just below, at and just above 16 + 8. The rows after them all
  // ask for more bits than the operand widths add up to, down to a single extra bit for 31 + 32.
  struct Case {
    int ell_x, ell_y, ell;
  } cases[] = {{16, 8, 23}, {16, 8, 24}, {16, 8, 25}, {16, 8, 32}, {20, 20, 64}, {5, 3, 13}, {31, 32, 64}};
  struct Signs {
    bool x, y;
  } signs[] = {{false, false}, {true, true}, {true, false}};
  const Entry pairs[][2] = {{Entry::Shared, Entry::Shared}, {Entry::Alice, Entry::Bob}, {Entry::Public, Entry::Shared}};
  const int n = 129;
  with_fp_session([&](FpSession& s) {
    for (const Case& c : cases) {
      const auto x = ring_values(n, c.ell_x, c.ell + 11), y = ring_values(n, c.ell_y, c.ell + 12);
      for (const Signs& sg : signs) {
        for (const auto& pr : pairs) {
          const FixArray X = s.fix_in(pr[0], x, sg.x, c.ell_x, 2), Y = s.fix_in(pr[1], y, sg.y, c.ell_y, 1);
          const FixArray z = s.fix_op.mul(X, Y, c.ell);
          EXPECT_EQ(z.ell, c.ell);
          EXPECT_EQ(z.s, 3);
          EXPECT_EQ(z.signed_, sg.x);
          const auto got = s.reveal(z);
          for (int i = 0; i < n; ++i) {
            // Example for a signed x and unsigned y at widths 5, 3 and 13: x = 0x10 is -16 and y =
            // 7 stays 7, so the product -112 is stored as 8192 - 112 = 8080.
            const __int128 a = sg.x ? as_signed(x[i], c.ell_x) : static_cast<__int128>(x[i]);
            const __int128 b = sg.y ? as_signed(y[i], c.ell_y) : static_cast<__int128>(y[i]);
            // Multiplied unsigned: only the low 64 bits are kept, and two 64-bit operands can overflow a
            // signed 128-bit product.
            const uint64_t want = (static_cast<uint64_t>(a) * static_cast<uint64_t>(b)) & mask_of(c.ell);
            ASSERT_EQ(got[i], want) << c.ell_x << "x" << c.ell_y << "->" << c.ell << " signs " << sg.x << sg.y << " "
                                    << entry_name(pr[0]) << "*" << entry_name(pr[1]) << " element " << i;
          }
        }
      }
    }
  });
}

TEST(FixOp, ProductByAConstantNeverNarrows) {
  const int n = 9;
  with_fp_session([&](FpSession& s) {
    const auto x = ring_values(n, 16, 3);
    for (Entry e : kAllEntries) {
      const FixArray X = s.fix_in(e, x, true, 16, 6);
      const FixArray narrow = s.fix_op.mul(X, 3, 8);  // keeps 16 bits
      const FixArray wide = s.fix_op.mul(X, 3, 32);   // sign-extends first
      EXPECT_EQ(narrow.ell, 16);
      EXPECT_EQ(wide.ell, 32);
      EXPECT_EQ(wide.s, 6);
      EXPECT_EQ(narrow.party, e == Entry::Public ? PUBLIC : s.party);
      const auto got_narrow = s.reveal(narrow), got_wide = s.reveal(wide);
      for (int i = 0; i < n; ++i) {
        // For x = 0xFFFF, which is -1, the 16-bit result is 0xFFFD and the 32-bit one 0xFFFFFFFD;
        // without sign extension the latter would be 0x2FFFD.
        ASSERT_EQ(got_narrow[i], (x[i] * 3) & 0xFFFF);
        ASSERT_EQ(got_wide[i], static_cast<uint64_t>(as_signed(x[i], 16) * 3) & 0xFFFFFFFF);
      }
    }
  });
}

TEST(FixOp, ExtendSignedAndUnsigned) {
  with_fp_session([&](FpSession& s) {
    const std::vector<uint64_t> v = {0x80, 0x7F, 0xFF, 0, 1};
    for (Entry e : kAllEntries) {
      for (bool sgn : {true, false}) {
        const FixArray r = s.fix_op.extend(s.fix_in(e, v, sgn, 8, 1), 16);
        EXPECT_EQ(r.ell, 16);
        EXPECT_EQ(r.s, 1);
        const auto got = s.reveal(r);
        const std::vector<uint64_t> want = sgn ? std::vector<uint64_t>{0xFF80, 0x7F, 0xFFFF, 0, 1}
                                               : std::vector<uint64_t>{0x80, 0x7F, 0xFF, 0, 1};
        EXPECT_EQ(got, want) << entry_name(e) << (sgn ? " signed" : " unsigned");
      }
    }
    // With the MSB known as shares the extension needs no comparison and gives the same values.
    for (bool sgn : {true, false}) {
      const FixArray x = s.fix_in(Entry::Shared, v, sgn, 8, 1);
      // LT against 0 yields the top bit for unsigned words too, since it is the MSB of the
      // difference. extend gets the raw data pointer, so each side passes its own share of that
      // bit.
      BoolArray msb = s.fix_op.LT(x, 0);
      const auto got = s.reveal(s.fix_op.extend(x, 20, msb.data)), plain = s.reveal(s.fix_op.extend(x, 20));
      EXPECT_EQ(got, plain) << (sgn ? "signed" : "unsigned");
    }
    // Extending to 64 bits uses every bit of the word.
    const auto wide = s.reveal(s.fix_op.extend(s.fix_in(Entry::Shared, {0x8000000000ULL}, true, 40), 64));
    // Bit 39 is the sign bit of a 40-bit word, so bits 40 to 63 all become ones.
    EXPECT_EQ(wide[0], 0xFFFFFF8000000000ULL);
  });
}

TEST(FixOp, SelectionOverEveryPublicSecretMix) {
  const int n = 1001, ell = 32;
  const auto x = ring_values(n, ell, 21), y = ring_values(n, ell, 22);
  const auto c = random_bits(n, 23);
  with_fp_session([&](FpSession& s) {
    for (Entry ec : kAllEntries) {
      const BoolArray C = s.bool_in(ec, c);
      for (Entry ex : kAllEntries) {
        const FixArray X = s.fix_in(ex, x, true, ell, 9);
        for (Entry ey : kAllEntries) {
          const FixArray Y = s.fix_in(ey, y, true, ell, 9);
          const FixArray r = s.fix_op.if_else(C, X, Y);
          EXPECT_EQ(r.party, s.party_of({ec, ex, ey}));
          EXPECT_EQ(r.s, 9) << "x's scale";
          EXPECT_EQ(r.ell, ell);
          const auto got = s.reveal(r);
          for (int i = 0; i < n; ++i)
            ASSERT_EQ(got[i], c[i] ? x[i] : y[i])
                << entry_name(ec) << "?" << entry_name(ex) << ":" << entry_name(ey) << " element " << i;
        }
      }
      const FixArray X = s.fix_in(Entry::Shared, x, false, ell);
      const auto then_c = s.reveal(s.fix_op.if_else(C, X, 77)), c_else = s.reveal(s.fix_op.if_else(C, 5, X));
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(then_c[i], c[i] ? x[i] : 77u);
        ASSERT_EQ(c_else[i], c[i] ? 5u : x[i]);
      }
    }
  });
}

TEST(FixOp, BooleanToArithmeticAndScaleUp) {
  const int n = 1001;
  const auto c = random_bits(n, 31);
  with_fp_session([&](FpSession& s) {
    for (Entry e : kAllEntries) {
      // At width 1 the bit fills the whole ring, and at 64 no mask is left to hide a stray carry.
      for (int ell : {1, 17, 64}) {
        const FixArray a = s.fix_op.B2A(s.bool_in(e, c), true, ell);
        EXPECT_EQ(a.party, e == Entry::Public ? PUBLIC : s.party);
        EXPECT_EQ(a.ell, ell);
        EXPECT_EQ(a.s, 0);
        EXPECT_TRUE(a.signed_);
        const auto got = s.reveal(a);
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], c[i]) << entry_name(e) << " width " << ell;
      }
    }
    const auto x = ring_values(n, 20, 32);
    const FixArray X = s.fix_in(Entry::Shared, x, true, 20, 4);
    // Shares may grow by the shift and no more: their wrap of 2^20 becomes 2^25.
    const FixArray up = s.fix_op.scale_up(X, 25, 9);
    // The shift is the scale difference, 9 - 4 = 5, so the number a word stands for is unchanged:
    // 3 at scale 4 becomes 96 at scale 9.
    EXPECT_EQ(up.s, 9);
    EXPECT_EQ(up.ell, 25);
    // Dropping to 12 bits works on the shares directly, because 2^12 divides 2^20 and a carry of
    // 2^20 vanishes under the mask.
    const FixArray same = s.fix_op.scale_up(X, 12, 4);  // only re-masks
    const auto got_up = s.reveal(up), got_same = s.reveal(same);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(got_up[i], (x[i] << 5) & mask_of(25));
      ASSERT_EQ(got_same[i], x[i] & 0xFFF);
    }
  });
}

TEST(FixOp, InputAndOutputToEachReceiver) {
  const int n = 13;
  const auto x = ring_values(n, 64, 41);
  with_fp_session([&](FpSession& s) {
    // The owner's words are masked to ell; the other party holds zeros and reads nothing.
    const FixArray from_alice = s.fix_in(Entry::Alice, x, false, 12, 0);
    EXPECT_EQ(from_alice.party, s.party);
    for (int i = 0; i < n; ++i) EXPECT_EQ(from_alice.data[i], s.party == ALICE ? x[i] & 0xFFF : 0);
    // The constant -2 is stored modulo 2^10 as 1022, which is 0x3FE.
    const FixArray value = s.fix_op.input(BOB, 3, -2, true, 10, 0);
    const auto got_value = s.reveal(value);
    EXPECT_EQ(got_value, (std::vector<uint64_t>{0x3FE, 0x3FE, 0x3FE}));
    const FixArray wide = s.fix_op.input(PUBLIC, 2, int64_t{-1}, false, 40), zero = s.fix_op.input(ALICE, 2, 0, false, 8);
    EXPECT_EQ(wide.data[1], mask_of(40));
    EXPECT_EQ(s.reveal(zero), (std::vector<uint64_t>{0, 0}));

    const FixArray secret = s.fix_in(Entry::Shared, x, true, 64, 3);
    for (int to : {ALICE, BOB, PUBLIC}) {
      const uint64_t before = s.iopack->get_comm();
      const FixArray r = s.fix_op.output(to, secret);
      const uint64_t sent = s.iopack->get_comm() - before;
      const bool receives = to == PUBLIC || to == s.party;
      EXPECT_EQ(r.party, receives ? PUBLIC : s.party) << "reveal to " << to;
      EXPECT_EQ(r.s, 3);
      EXPECT_TRUE(r.signed_);
      // A word travels as eight bytes, so a sender sends 8 * 13 = 104. With to == PUBLIC both
      // sides receive and both send; otherwise only the party that does not receive sends.
      EXPECT_EQ(sent, receives && to != PUBLIC ? 0u : 8u * n) << "reveal to " << to;
      for (int i = 0; i < n; ++i) EXPECT_EQ(r.data[i], receives ? x[i] : 0) << "reveal to " << to;
    }
  });
}

TEST(FixOp, RevealsFarBeyondTheSocketBuffersComplete) {
  // 8 MiB of words each way, sent as one write per direction.
  const int n = 1 << 20;
  std::vector<uint64_t> v(n);
  // Multiplying by an odd number modulo 2^64 gives distinct words for distinct i, so lost or
  // reordered words would show in the comparison.
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
  with_fp_session([&](FpSession& s) {
    const FixArray x = s.fix_in(Entry::Shared, v, false, 64);
    // If both sides had to finish writing before they read, each could wait for the other forever
    // once the socket buffers filled, so merely returning is part of the test.
    EXPECT_EQ(s.reveal(x), v);
    std::vector<uint8_t> bits(n);
    for (int i = 0; i < n; ++i) bits[i] = (v[i] >> 40) & 1;
    EXPECT_EQ(s.reveal(s.bool_in(Entry::Shared, bits)), bits);
  });
}
