/*
 * Checks two-party protocol blocks by running the same lambda once for ALICE and once for BOB and
 * then recombining their outputs in the clear. Inputs are made as share pairs outside with_roles;
 * inside, each role reads its own shares and writes only its own slot of the captured arrays. Once
 * both have finished, the shares are joined by XOR for bits or by addition modulo 2^bw for
 * numbers, and compared with a plain computation. Both roles must make the same calls in the same
 * order with the same counts and widths, as the blocks talk over one channel pair. Separate tests
 * compare the bytes sent with a cost formula, and pin the lines a lookup prints.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "block_costs.h"
#include "blocks_session.h"
#include "building-blocks/aux-protocols.h"
#include "utils/prime_table.h"

using namespace vesk_test;
using vesk::ALICE;
using vesk::BOB;

namespace {

// Two empty fixtures exist so that each suite can be instantiated with its own list of Roles; see
// the two INSTANTIATE_TEST_SUITE_P lines.
class Aux : public testing::TestWithParam<Roles> {};
class AuxBytes : public testing::TestWithParam<Roles> {};

// The ends are the special cases: at 1 there are no bits below the top one, and at 64 the sum of
// two shares no longer fits the machine word.
const int kWidths[] = {1, 2, 31, 32, 63, 64};

// Plain reference for the wrap bit: do the two bw-bit shares add up to 2^bw or more? With bw 2,
// shares 3 and 1 give 4 > 3, so true. Up to 63 bits the sum fits in uint64_t and can be compared
// with the mask; at 64 the carry is lost, so it shows as a sum smaller than one of its operands.
bool wraps(uint64_t a, uint64_t b, int bw) {
  a &= mask(bw);
  b &= mask(bw);
  return bw == 64 ? a + b < a : a + b > mask(bw);
}
// The value need not be reduced first, since & 1 drops whatever lies above bit bw - 1. Callers can
// therefore pass the raw sum a + b, carry included.
uint8_t msb_of(uint64_t v, int bw) { return (v >> (bw - 1)) & 1; }

}  // namespace

TEST_P(Aux, WrapAndMsbOfSharesAtEveryWidth) {
  std::mt19937_64 rng(1);
  std::vector<PerRole<uint64_t>> x(std::size(kWidths));
  for (size_t k = 0; k < x.size(); ++k) edge_shares(kWidths[k], 40, rng, x[k][ALICE], x[k][BOB], true);
  // Sized for all widths before the roles run, so that inside the lambda a role resizes only its
  // own inner vector.
  std::vector<PerRole<uint8_t>> wrap(x.size()), msb(x.size());
  uint64_t msb1_bytes[3] = {};
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    for (size_t k = 0; k < x.size(); ++k) {
      const int bw = kWidths[k], n = static_cast<int>(x[k][role].size());
      wrap[k][role].resize(n);
      msb[k][role].resize(n);
      aux.wrap_computation(x[k][role].data(), wrap[k][role].data(), n, bw);
      // The byte count is taken at every width but kept only for width 1, where the test demands
      // silence.
      const uint64_t b = sent_during(io, [&] { aux.MSB(x[k][role].data(), msb[k][role].data(), n, bw); });
      if (bw == 1) msb1_bytes[role] = b;
    }
  });
  // The two directions are added, so neither side may send anything.
  EXPECT_EQ(msb1_bytes[ALICE] + msb1_bytes[BOB], 0u) << "a 1-bit value is its own MSB";
  for (size_t k = 0; k < x.size(); ++k) {
    const int bw = kWidths[k];
    for (size_t i = 0; i < x[k][ALICE].size(); ++i) {
      const uint64_t a = x[k][ALICE][i], b = x[k][BOB][i];
      // The wrap bit comes out XOR-shared: neither byte has a meaning alone, only their XOR is
      // compared.
      ASSERT_EQ(wrap[k][ALICE][i] ^ wrap[k][BOB][i], wraps(a, b, bw)) << "bw " << bw << " shares " << a << ", " << b;
      ASSERT_EQ(msb[k][ALICE][i] ^ msb[k][BOB][i], msb_of(a + b, bw)) << "bw " << bw << " shares " << a << ", " << b;
      // Looking at ALICE is enough: the XOR was just found to be 0 or 1, so if her byte is at most
      // 1, BOB's is too.
      ASSERT_LE(msb[k][ALICE][i] | wrap[k][ALICE][i], 1);
    }
  }
}

TEST_P(Aux, MsbToWrapMatchesTheWrap) {
  std::mt19937_64 rng(2);
  std::vector<PerRole<uint64_t>> x(std::size(kWidths));
  std::vector<PerRole<uint8_t>> hint(x.size()), wrap(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    const int bw = kWidths[k];
    edge_shares(bw, 40, rng, x[k][ALICE], x[k][BOB], true);
    std::vector<uint8_t> m;
    // The true top bit is computed from the joined value, because MSB_to_Wrap takes it as an
    // input, XOR-shared, rather than working it out.
    for (size_t i = 0; i < x[k][ALICE].size(); ++i) m.push_back(msb_of(x[k][ALICE][i] + x[k][BOB][i], bw));
    // Random shares of the same bit. The loop below replaces them by 0, 0 for zero bits at even
    // positions only, so odd positions still cover the shares 1, 1 of a zero.
    share_bits(m, rng, hint[k][ALICE], hint[k][BOB]);
    // A value known to lie below 2^(bw-1) may come with both MSB shares 0.
    for (size_t i = 0; i < m.size(); ++i)
      if (m[i] == 0 && i % 2 == 0) hint[k][ALICE][i] = hint[k][BOB][i] = 0;
  }
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    for (size_t k = 0; k < x.size(); ++k) {
      const int n = static_cast<int>(x[k][role].size());
      wrap[k][role].resize(n);
      aux.MSB_to_Wrap(x[k][role].data(), hint[k][role].data(), wrap[k][role].data(), n, kWidths[k]);
    }
  });
  for (size_t k = 0; k < x.size(); ++k)
    for (size_t i = 0; i < x[k][ALICE].size(); ++i)
      ASSERT_EQ(wrap[k][ALICE][i] ^ wrap[k][BOB][i], wraps(x[k][ALICE][i], x[k][BOB][i], kWidths[k]))
          << "bw " << kWidths[k] << " item " << i;
}

TEST_P(Aux, BooleanToArithmeticAtEveryWidth) {
  std::mt19937_64 rng(3);
  PerRole<uint8_t> bits;
  // The first four rounds read i as two bits: i = 2 gives ALICE 0 and BOB 1, i = 3 gives both 1.
  for (int i = 0; i < 64; ++i) {  // every pair of share bits, then random ones
    bits[ALICE].push_back(i < 4 ? i & 1 : rng() & 1);
    bits[BOB].push_back(i < 4 ? i >> 1 : rng() & 1);
  }
  const int n = static_cast<int>(bits[ALICE].size());
  std::vector<PerRole<uint64_t>> y(std::size(kWidths));
  uint64_t width1_bytes[3] = {};
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    for (size_t k = 0; k < y.size(); ++k) {
      y[k][role].assign(n, 0);
      const uint64_t b = sent_during(io, [&] { aux.B2A(bits[role].data(), y[k][role].data(), n, kWidths[k]); });
      if (kWidths[k] == 1) width1_bytes[role] = b;
    }
  });
  // Modulo 2 addition and XOR are the same, so the input bits already are valid output shares: 1
  // and 1 sum to 2, which is 0 modulo 2, as is 1 ^ 1.
  EXPECT_EQ(width1_bytes[ALICE] + width1_bytes[BOB], 0u) << "width 1 is local";
  for (size_t k = 0; k < y.size(); ++k)
    for (int i = 0; i < n; ++i) {
      // The input is shared by XOR and the output by addition modulo 2^bw, so the masked sum must
      // be the bit itself, 0 or 1.
      ASSERT_EQ((y[k][ALICE][i] + y[k][BOB][i]) & mask(kWidths[k]), uint64_t(bits[ALICE][i] ^ bits[BOB][i]))
          << "bw " << kWidths[k] << " item " << i;
      // The mask on the sum above would hide stray high bits in a share, so ALICE's output is
      // looked at on its own.
      ASSERT_EQ(y[k][ALICE][i] & ~mask(kWidths[k]), 0u) << "outputs are reduced";
    }
}

TEST_P(Aux, AndOfOddAndEvenCountsAlsoInPlace) {
  std::mt19937_64 rng(4);
  std::vector<PerRole<uint8_t>> x, y;
  // Only the batches of 17 and 1025 are long enough to reach all 16 share combinations; 1 and 2
  // cover the smallest odd and even counts.
  for (int n : {1, 2, 17, 1025}) {
    PerRole<uint8_t> a, b;
    for (int i = 0; i < n; ++i) {  // all 16 combinations of the four share bits first
      // The bits of c are, from the lowest, ALICE's and BOB's share of a, then ALICE's and BOB's
      // share of b. For c = 6 that is 0, 1, 1, 0, so a = 1, b = 1 and the gate must yield 1. As c
      // is at most 15, c >> 3 needs no mask.
      const int c = i < 16 ? i : static_cast<int>(rng() & 15);
      a[ALICE].push_back(c & 1), a[BOB].push_back((c >> 1) & 1);
      b[ALICE].push_back((c >> 2) & 1), b[BOB].push_back(c >> 3);
    }
    x.push_back(a);
    y.push_back(b);
  }
  // in_place is a copy because its entries get overwritten, while x is still needed afterwards to
  // work out the expected result.
  std::vector<PerRole<uint8_t>> z(x.size()), in_place = x;
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    for (size_t k = 0; k < x.size(); ++k) {
      const int n = static_cast<int>(x[k][role].size());
      // The filler 7 exposes gates that were never written: two leftover 7s would XOR to a
      // plausible 0, but fail the check that both bytes are at most 1.
      z[k][role].assign(n, 7);
      aux.AND(x[k][role].data(), y[k][role].data(), z[k][role].data(), n);
      // Output and first operand are the same buffer, so AND must not read an operand after
      // overwriting it.
      aux.AND(in_place[k][role].data(), y[k][role].data(), in_place[k][role].data(), n);
    }
  });
  for (size_t k = 0; k < x.size(); ++k)
    for (size_t i = 0; i < x[k][ALICE].size(); ++i) {
      const int want = (x[k][ALICE][i] ^ x[k][BOB][i]) & (y[k][ALICE][i] ^ y[k][BOB][i]);
      ASSERT_EQ(z[k][ALICE][i] ^ z[k][BOB][i], want) << "n " << x[k][ALICE].size() << " gate " << i;
      ASSERT_EQ(in_place[k][ALICE][i] ^ in_place[k][BOB][i], want);
      ASSERT_LE(z[k][ALICE][i] | z[k][BOB][i], 1);
    }
}

TEST_P(Aux, MultiplexerSelectsModuloTheWidth) {
  std::mt19937_64 rng(5);
  std::vector<PerRole<uint64_t>> x(std::size(kWidths));
  std::vector<PerRole<uint8_t>> sel(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    edge_shares(kWidths[k], 40, rng, x[k][ALICE], x[k][BOB], true);
    for (size_t i = 0; i < x[k][ALICE].size(); ++i) {
      // The selector is XOR-shared while the value is shared by addition, so neither role can tell
      // from its own bit whether the value is kept.
      sel[k][ALICE].push_back(rng() & 1);
      sel[k][BOB].push_back(rng() & 1);
    }
  }
  std::vector<PerRole<uint64_t>> y(x.size()), in_place = x;
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    for (size_t k = 0; k < x.size(); ++k) {
      const int n = static_cast<int>(x[k][role].size()), bw = kWidths[k];
      y[k][role].resize(n);
      aux.multiplexer(sel[k][role].data(), x[k][role].data(), y[k][role].data(), n, bw, bw);
      // Repeats the selection with input and output in one buffer; the result must still join to
      // the same value, though the shares themselves may differ from y.
      aux.multiplexer(sel[k][role].data(), in_place[k][role].data(), in_place[k][role].data(), n, bw, bw);
    }
  });
  for (size_t k = 0; k < x.size(); ++k) {
    const uint64_t m = mask(kWidths[k]);
    for (size_t i = 0; i < x[k][ALICE].size(); ++i) {
      const uint64_t v = (x[k][ALICE][i] + x[k][BOB][i]) & m;
      // With bw 2 and shares 3 and 2 the value is 5 & 3 = 1; selector shares 1 and 0 keep it,
      // while 1 and 1 turn it into 0.
      const uint64_t want = (sel[k][ALICE][i] ^ sel[k][BOB][i]) ? v : 0;
      // Only the low bw bits of each output are its share.
      ASSERT_EQ(((y[k][ALICE][i] & m) + (y[k][BOB][i] & m)) & m, want) << "bw " << kWidths[k] << " item " << i;
      ASSERT_EQ(((in_place[k][ALICE][i] & m) + (in_place[k][BOB][i] & m)) & m, want);
    }
  }
}

TEST_P(Aux, PrimeWrapAroundTheModulus) {
  std::mt19937_64 rng(6);
  std::vector<uint64_t> primes = {3, 257, 2305843009213693951ULL};  // ... and 2^61 - 1
  // The library's own default moduli are tested too; only the prime of each entry is used, not its
  // key.
  for (const auto& [bits, p] : vesk::default_prime_mod) primes.push_back(p);
  std::vector<PerRole<uint64_t>> x(primes.size());
  for (size_t k = 0; k < primes.size(); ++k) {
    const uint64_t Q = primes[k];
    // (Q - 1) + 1 reaches Q, (Q - 1) + 0 does not; ALICE's share may exceed Q.
    const uint64_t cases[][2] = {{Q - 1, 1}, {Q - 1, 0}, {0, 0}, {1, Q - 1}, {0, Q - 1}, {Q + 1, Q - 1}, {~0ULL, 0}};
    for (const auto& c : cases) x[k][ALICE].push_back(c[0]), x[k][BOB].push_back(c[1]);
    // BOB's share is kept below Q, here as in the fixed cases, whereas ALICE's may be any 64-bit
    // number. The check further down relies on this by reducing only hers.
    for (int i = 0; i < 30; ++i) x[k][ALICE].push_back(rng()), x[k][BOB].push_back(rng() % Q);
  }
  std::vector<PerRole<uint8_t>> w(x.size());
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    for (size_t k = 0; k < x.size(); ++k) {
      const int n = static_cast<int>(x[k][role].size());
      w[k][role].resize(n);
      // The width passed is the bit length of Q - 1, the largest residue: 2 bits for Q = 3, 9 bits
      // for Q = 257. Q must exceed 1, as __builtin_clzll is undefined for 0.
      aux.wrap_computation_prime(x[k][role].data(), w[k][role].data(), n, 64 - __builtin_clzll(primes[k] - 1),
                                 primes[k]);
    }
  });
  for (size_t k = 0; k < x.size(); ++k)
    for (size_t i = 0; i < x[k][ALICE].size(); ++i) {
      // For Q = 3 the case {Q + 1, Q - 1} is 4 and 2: 4 reduces to 1, and 1 + 2 reaches 3, so the
      // wrap bit is 1. The sum cannot overflow for Q up to 2^63.
      const uint64_t a = x[k][ALICE][i] % primes[k], b = x[k][BOB][i];
      ASSERT_EQ(w[k][ALICE][i] ^ w[k][BOB][i], a + b >= primes[k]) << "Q " << primes[k] << " item " << i;
    }
}

TEST_P(Aux, EmptyBatchesCompleteWithoutTraffic) {
  uint64_t bytes[3] = {}, last[3] = {};
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    uint64_t w = 0;
    uint8_t b = 0;
    // The row pointers stay null on purpose: with a count of 0, a lookup has no row to read.
    uint8_t* row8 = nullptr;
    uint64_t* row64 = nullptr;
    bytes[role] = sent_during(io, [&] {
      aux.wrap_computation(&w, &b, 0, 32);
      aux.wrap_computation_prime(&w, &b, 0, 32, 4294967291ULL);
      aux.MSB(&w, &b, 0, 32);
      aux.MSB_to_Wrap(&w, &b, &b, 0, 32);
      aux.B2A(&b, &w, 0, 32);
      aux.AND(&b, &b, &b, 0);
      aux.multiplexer(&b, &w, &w, 0, 32, 32);
      // A lookup is asymmetric: ALICE hands in only the rows, BOB only the indices and the output
      // buffer.
      if (role == ALICE) {
        aux.lookup_table<uint8_t>(&row8, nullptr, nullptr, 0, 4, 4);
        aux.lookup_table<uint64_t>(&row64, nullptr, nullptr, 0, 4, 40);
      } else {
        aux.lookup_table<uint8_t>(nullptr, &b, &b, 0, 4, 4);
        aux.lookup_table<uint64_t>(nullptr, &w, &w, 0, 4, 40);
      }
    });
    // The parties are still in step: a one-element B2A of ALICE's bit 1.
    uint8_t one = role == ALICE ? 1 : 0;
    // Had one role sent or awaited something extra in the empty calls, this exchange would be
    // likely to go wrong. The shares 1 and 0 stand for the bit 1, so the outputs must add up to 1
    // modulo 2^16.
    aux.B2A(&one, &last[role], 1, 16);
  });
  EXPECT_EQ(bytes[ALICE] + bytes[BOB], 0u);
  EXPECT_EQ((last[ALICE] + last[BOB]) & 0xFFFF, 1u);
}

// The lookup is ALICE's table at BOB's index, for both entry types.
TEST_P(Aux, LookupReturnsTheEntryAtTheLowIndexBits) {
  std::mt19937_64 rng(7);
  struct Case {
    int bw_x, bw_y;
  };
  // Every index of a 256-entry row; entries wider than what travels; index bits above bw_x.
  const Case byte_cases[] = {{8, 8}, {8, 5}, {3, 1}, {1, 8}};
  const Case word_cases[] = {{8, 64}, {8, 40}, {2, 1}, {5, 17}};
  // One row per possible 8-bit index, so the cases with bw_x = 8 can look up index i in row i and
  // cover them all.
  const int n = 256;
  std::vector<std::vector<uint8_t>> t8(std::size(byte_cases));
  std::vector<std::vector<uint64_t>> t64(std::size(word_cases));
  std::vector<std::vector<uint8_t>> i8(t8.size()), y8(t8.size());
  std::vector<std::vector<uint64_t>> i64(t64.size()), y64(t64.size());
  for (size_t k = 0; k < t8.size(); ++k) {
    const int N = 1 << byte_cases[k].bw_x;
    // Each lookup has its own random table of N entries; they lie back to back, so row i starts at
    // i * N.
    for (int i = 0; i < n * N; ++i) t8[k].push_back(static_cast<uint8_t>(rng()));
    for (int i = 0; i < n; ++i) i8[k].push_back(static_cast<uint8_t>(byte_cases[k].bw_x == 8 ? i : rng()));
  }
  for (size_t k = 0; k < t64.size(); ++k) {
    const int N = 1 << word_cases[k].bw_x;
    for (int i = 0; i < n * N; ++i) t64[k].push_back(rng());
    // For bw_x = 8 the low byte is i and the bits above it are random, which must not influence
    // the lookup. Narrower cases use a fully random word for the same purpose.
    for (int i = 0; i < n; ++i) i64[k].push_back(word_cases[k].bw_x == 8 ? (rng() << 8 | i) : rng());
  }
  // Kept for comparison, since the rows are passed as pointers to non-const data.
  const auto tables8 = t8;
  const auto tables64 = t64;
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    for (size_t k = 0; k < t8.size(); ++k) {
      const int N = 1 << byte_cases[k].bw_x;
      if (role == ALICE) {
        std::vector<uint8_t*> rows;
        for (int i = 0; i < n; ++i) rows.push_back(t8[k].data() + i * N);
        aux.lookup_table<uint8_t>(rows.data(), nullptr, nullptr, n, byte_cases[k].bw_x, byte_cases[k].bw_y);
      } else {
        // The non-zero filler makes an output that was never written likely to show up as a
        // mismatch.
        y8[k].assign(n, 0xAA);
        aux.lookup_table<uint8_t>(nullptr, i8[k].data(), y8[k].data(), n, byte_cases[k].bw_x, byte_cases[k].bw_y);
      }
    }
    for (size_t k = 0; k < t64.size(); ++k) {
      const int N = 1 << word_cases[k].bw_x;
      if (role == ALICE) {
        std::vector<uint64_t*> rows;
        for (int i = 0; i < n; ++i) rows.push_back(t64[k].data() + i * N);
        aux.lookup_table<uint64_t>(rows.data(), nullptr, nullptr, n, word_cases[k].bw_x, word_cases[k].bw_y);
      } else {
        y64[k].assign(n, 0);
        aux.lookup_table<uint64_t>(nullptr, i64[k].data(), y64[k].data(), n, word_cases[k].bw_x,
                                   word_cases[k].bw_y);
      }
    }
  });
  EXPECT_EQ(t8, tables8) << "the caller's tables stay unchanged";
  EXPECT_EQ(t64, tables64);
  for (size_t k = 0; k < t8.size(); ++k) {
    // With bw_x 3, index byte 0xFD in row 2 selects 0xFD & 7 = 5, hence entry 2 * 8 + 5 = 21. BOB
    // gets the entry itself, not a share, and his output is compared unmasked, so bits above bw_y
    // must be 0.
    const int bw_x = byte_cases[k].bw_x, N = 1 << bw_x;
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(y8[k][i], t8[k][i * N + (i8[k][i] & mask(bw_x))] & mask(byte_cases[k].bw_y))
          << "bw_x " << bw_x << " row " << i;
  }
  for (size_t k = 0; k < t64.size(); ++k) {
    const int bw_x = word_cases[k].bw_x, N = 1 << bw_x;
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(y64[k][i], t64[k][i * N + (i64[k][i] & mask(bw_x))] & mask(word_cases[k].bw_y))
          << "bw_x " << bw_x << " row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Roles, Aux, testing::Values(Roles::Own, Roles::Swapped, Roles::Lazy), roles_name);

TEST(AuxLocal, ReduceKeepsTheLowBitsAlsoInPlace) {
  AuxProtocols aux(ALICE, nullptr, nullptr);  // a local operation needs no channel
  // 1 << 63 has only its top bit set, so it must become 0 at every width but 64.
  std::vector<uint64_t> x = {~0ULL, 0x123456789ABCDEF0ULL, 0, 1ULL << 63};
  for (int bw : {1, 7, 32, 63, 64}) {
    std::vector<uint64_t> y(x.size()), z = x;
    aux.reduce(static_cast<int>(x.size()), x.data(), y.data(), 64, bw);
    // Source and destination coincide here, and must give the same result as separate buffers.
    aux.reduce(static_cast<int>(z.size()), z.data(), z.data(), 64, bw);
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(y[i], x[i] & mask(bw));
      EXPECT_EQ(z[i], x[i] & mask(bw));
    }
  }
}

// Only ALICE's side prints, two lines a lookup, also for an empty one.
TEST(AuxLookupLines, AliceAnnouncesEveryLookup) {
  testing::internal::CaptureStdout();
  with_roles(Roles::Own, [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    // Sixteen entries match bw_x = 4. The second lookup names bw_x = 8 over the same row, which
    // works because its count is 0 and no entry is needed.
    std::vector<uint8_t> table(16, 1), idx(1, 3), out(1);
    uint8_t* row = table.data();
    if (role == ALICE) {
      aux.lookup_table<uint8_t>(&row, nullptr, nullptr, 1, 4, 1);
      aux.lookup_table<uint8_t>(&row, nullptr, nullptr, 0, 8, 1);
    } else {
      aux.lookup_table<uint8_t>(nullptr, idx.data(), out.data(), 1, 4, 1);
      aux.lookup_table<uint8_t>(nullptr, idx.data(), out.data(), 0, 8, 1);
    }
  });
  // The whole captured text is compared, so order, line breaks and the absence of output from
  // BOB's side all count.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kkot send1\n3\nkkot send1\n7\n");
}

// Batches of 1024 fill whole OT chunks, so each block sends exactly what its messages add up to.
TEST_P(AuxBytes, EachBlockSendsItsAnalyticBytes) {
  using namespace block_costs;
  const int n = 1024;
  std::mt19937_64 rng(8);
  // Random data is enough, and the bits need not fit x: this test looks at traffic only and
  // discards the results.
  PerRole<uint64_t> x;
  PerRole<uint8_t> bits, bits2;
  for (int i = 0; i < n; ++i) {
    x[ALICE].push_back(rng()), x[BOB].push_back(rng());
    bits[ALICE].push_back(rng() & 1), bits[BOB].push_back(rng() & 1);
    bits2[ALICE].push_back(rng() & 1), bits2[BOB].push_back(rng() & 1);
  }
  struct Op {
    const char* name;
    // Expected bytes per element, both directions together.
    double analytic;
    std::function<void(AuxProtocols&, int role)> run;
  };
  std::vector<Op> ops;
  // bw is captured by value since the lambdas run long after this loop variable is gone;
  // everything else outlives them and is captured by reference.
  for (int bw : {1, 3, 5, 32, 37, 64})
    ops.push_back({"wrap", cmp(bw), [&, bw](AuxProtocols& a, int r) {
                     std::vector<uint8_t> y(n);
                     a.wrap_computation(x[r].data(), y.data(), n, bw);
                   }});
  // MSB is expected to cost as much as a comparison of the bw - 1 bits below the top one. Width 1,
  // which sends nothing, has its own check in the Aux tests.
  for (int bw : {2, 32, 64})
    ops.push_back({"MSB", cmp(bw - 1), [&, bw](AuxProtocols& a, int r) {
                     std::vector<uint8_t> y(n);
                     a.MSB(x[r].data(), y.data(), n, bw);
                   }});
  // The cost takes no width: with the top bit already shared, the formula does not depend on bw.
  ops.push_back({"MSB_to_Wrap", msb_to_wrap(), [&](AuxProtocols& a, int r) {
                   std::vector<uint8_t> y(n);
                   a.MSB_to_Wrap(x[r].data(), bits[r].data(), y.data(), n, 32);
                 }});
  for (int bw : {2, 32, 64})
    ops.push_back({"B2A", b2a(bw), [&, bw](AuxProtocols& a, int r) {
                     std::vector<uint64_t> y(n);
                     a.B2A(bits[r].data(), y.data(), n, bw);
                   }});
  ops.push_back({"AND", and_gate(), [&](AuxProtocols& a, int r) {
                   std::vector<uint8_t> z(n);
                   a.AND(bits[r].data(), bits2[r].data(), z.data(), n);
                 }});
  for (int bw : {32, 64})
    ops.push_back({"multiplexer", mux(bw), [&, bw](AuxProtocols& a, int r) {
                     std::vector<uint64_t> y(n);
                     a.multiplexer(bits[r].data(), x[r].data(), y.data(), n, bw, bw);
                   }});
  for (int bw_x : {1, 4, 8})
    ops.push_back({"lookup", lookup(bw_x, 40), [&, bw_x](AuxProtocols& a, int r) {
                     // The count is cast before shifting so that the size is computed in size_t.
                     // The entries are all 0, as only the amount of data matters.
                     std::vector<uint64_t> table(static_cast<size_t>(n) << bw_x), y(n);
                     std::vector<uint64_t*> rows;
                     for (int i = 0; i < n; ++i) rows.push_back(table.data() + (static_cast<size_t>(i) << bw_x));
                     if (r == ALICE) a.lookup_table<uint64_t>(rows.data(), nullptr, nullptr, n, bw_x, 40);
                     else a.lookup_table<uint64_t>(nullptr, x[r].data(), y.data(), n, bw_x, 40);
                   }});
  // One list per role, filled in the order of ops, so index k means the same operation on both
  // sides.
  std::vector<uint64_t> sent[3];
  testing::internal::CaptureStdout();  // the lookups' progress lines
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    AuxProtocols aux(role, io, ot);
    // Both roles walk the same list, which keeps their calls paired; each operation is measured on
    // its own.
    for (auto& op : ops) sent[role].push_back(sent_during(io, [&] { op.run(aux, role); }));
  });
  testing::internal::GetCapturedStdout();
  // Dividing by 1024 is exact in a double, so the average adds no rounding error of its own to the
  // comparison.
  for (size_t k = 0; k < ops.size(); ++k)
    EXPECT_DOUBLE_EQ(static_cast<double>(sent[ALICE][k] + sent[BOB][k]) / n, ops[k].analytic) << ops[k].name << " #" << k;
}

// Roles::Lazy is left out, unlike for Aux, so exact byte counts are demanded only of the other two
// setups.
INSTANTIATE_TEST_SUITE_P(EagerPacks, AuxBytes, testing::Values(Roles::Own, Roles::Swapped), roles_name);
