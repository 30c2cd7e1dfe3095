/*
 * Splits known values into two additive shares, lets both parties run digit decomposition or the
 * search for the top set bit, and compares the recombined output shares with the answer computed
 * in the clear. A test prepares its inputs and sizes its result vectors first, then hands with_aux
 * a body that both parties run with the same sequence of calls. A party writes into the slot of
 * its own role, 1 or 2, and the comparison starts after with_aux has returned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "OT/ot-pack.h"
#include "building-blocks/aux-protocols.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/io_pack.h"

using vesk_test::run_parties;

namespace {

uint64_t mask_bits(int bw) { return bw >= 64 ? ~uint64_t{0} : (uint64_t{1} << bw) - 1; }

// Zero shares the answer 0 with the value 1, and is caught first because __builtin_clzll is
// undefined for 0.
int msnzb_of(uint64_t x) { return x == 0 ? 0 : 63 - __builtin_clzll(x); }

int ceil_log2(int v) {
  int o = 0;
  while ((1 << o) < v) ++o;
  return o;
}

// Both parties with an AuxProtocols; `swapped` gives each side the opposite role, as on odd threads.
// The body also gets the party's channel bundle, to count bytes.
void with_aux(bool swapped, const std::function<void(int role, AuxProtocols& aux, vesk::IOPack& io)>& body) {
  run_parties([&](int party, int port) {
    // Roles are 1 and 2, so 3 - party exchanges them. The channels open by party, while the OT
    // pack and the protocols take the role, so both ends have to swap together.
    const int role = swapped ? 3 - party : party;
    vesk::IOPack iopack(party, port, "127.0.0.1");
    vesk::OTPack otpack(&iopack, role, true);
    AuxProtocols aux(role, &iopack, &otpack);
    body(role, aux, iopack);
  });
}

// Inputs of one width: 0, 1, the top bit alone, all ones, then random values.
struct Input {
  int bw;
  std::vector<uint64_t> x, s[3];
};

// The shares satisfy s[1] + s[2] = x mod 2^bw; s[0] stays empty so that a role can serve as the
// index. With bw 8, x = 1 and a = 200, the second share is (1 - 200) mod 256 = 57.
Input make_input(int bw, int random_count, uint64_t seed) {
  Input in{bw, {0, 1, uint64_t{1} << (bw - 1), mask_bits(bw)}, {}};
  std::mt19937_64 rng(seed);
  for (int i = 0; i < random_count; ++i) in.x.push_back(rng() & mask_bits(bw));
  for (uint64_t v : in.x) {
    const uint64_t a = rng() & mask_bits(bw);
    in.s[1].push_back(a);
    in.s[2].push_back((v - a) & mask_bits(bw));
  }
  return in;
}

struct Config {
  int bw, d;
};

// A digit size above the width is kept: bw 2 with d 8 is a single digit of 2 bits. bw 37 with d 5
// gives 41 / 5 = 8 digits, the top one 37 - 35 = 2 bits wide.
std::vector<Config> configs(int max_d) {
  std::vector<Config> c;
  for (int bw : {2, 7, 8, 12, 32, 37, 64})
    for (int d : {1, 3, 4, 5, 8})
      if (d <= max_d) c.push_back({bw, d});
  return c;
}

std::string name(const Config& c) { return "bw " + std::to_string(c.bw) + " d " + std::to_string(c.d); }

TEST(DigitDecomposition, CarryPassesThroughADigitOfAllOnes) {
  // 0x0F1 + 0x00F = 0x100: digit 0 generates a carry, digit 1 (0xF + 0x0) passes it on.
  uint64_t out[3][3] = {};
  with_aux(false, [&](int role, AuxProtocols& aux, vesk::IOPack&) {
    const uint64_t x = role == ALICE ? 0x0F1 : 0x00F;
    aux.digit_decomposition_vesk(1, &x, out[role], 12, 4, false);
  });
  for (int k = 0; k < 3; ++k) EXPECT_EQ((out[1][k] + out[2][k]) & 0xF, k == 2 ? 1u : 0u) << "digit " << k;
}

// The output is grouped by digit, lowest first: digit k of element i sits at k * n + i. The flag
// `all` decides whether the top digit's shares are reduced to d bits or to the bits that remain.
void check_digits(bool swapped) {
  const std::vector<Config> cs = configs(8);
  std::vector<Input> ins;
  std::vector<std::vector<uint64_t>> got[2][3];
  for (size_t c = 0; c < cs.size(); ++c) ins.push_back(make_input(cs[c].bw, 12, 40 + c));
  for (int all = 0; all < 2; ++all)
    for (int r = 1; r <= 2; ++r) got[all][r].resize(cs.size());
  with_aux(swapped, [&](int role, AuxProtocols& aux, vesk::IOPack&) {
    for (size_t c = 0; c < cs.size(); ++c)
      for (int all = 0; all < 2; ++all) {
        const int n = static_cast<int>(ins[c].x.size()), nd = (cs[c].bw + cs[c].d - 1) / cs[c].d;
        // The filler 0xdead is wider than the largest digit tested, so an entry left unwritten
        // fails the width check below.
        got[all][role][c].assign(size_t(n) * nd, 0xdead);
        aux.digit_decomposition_vesk(n, ins[c].s[role].data(), got[all][role][c].data(), cs[c].bw, cs[c].d, all == 1);
      }
  });
  for (size_t c = 0; c < cs.size(); ++c)
    for (int all = 0; all < 2; ++all) {
      const int bw = cs[c].bw, d = cs[c].d, nd = (bw + d - 1) / d, last = bw - (nd - 1) * d;
      const size_t n = ins[c].x.size();
      for (int k = 0; k < nd; ++k) {
        const int w = k < nd - 1 || all ? d : last;
        for (size_t i = 0; i < n; ++i) {
          const uint64_t a = got[all][1][c][k * n + i], b = got[all][2][c][k * n + i];
          ASSERT_EQ((a | b) & ~mask_bits(w), 0u) << name(cs[c]) << ": shares reduced to the digit width";
          // With `all` set, the top digit is summed mod 2^d but must still equal the remaining
          // bits of x, so a carry out of the top of x may not show up in it. For bw 7 and d 3 the
          // one-bit top digit must come out as 0 or 1 mod 8.
          ASSERT_EQ((a + b) & mask_bits(w), (ins[c].x[i] >> (k * d)) & mask_bits(k < nd - 1 ? d : last))
              << name(cs[c]) << " all " << all << " digit " << k << " of " << std::hex << ins[c].x[i];
        }
      }
    }
}

// The offered form by repeated truncation gives the same digits (the last one mod 2^last).
TEST(DigitDecomposition, ByTruncationGivesTheSameDigits) {
  const std::vector<Config> cs = {{7, 3}, {12, 4}, {32, 8}, {37, 5}, {64, 8}, {8, 8}};
  std::vector<Input> ins;
  std::vector<std::vector<uint64_t>> got[3];
  for (size_t c = 0; c < cs.size(); ++c) ins.push_back(make_input(cs[c].bw, 12, 60 + c));
  for (int r = 1; r <= 2; ++r) got[r].resize(cs.size());
  with_aux(false, [&](int role, AuxProtocols& aux, vesk::IOPack&) {
    for (size_t c = 0; c < cs.size(); ++c) {
      const int n = static_cast<int>(ins[c].x.size()), nd = (cs[c].bw + cs[c].d - 1) / cs[c].d;
      got[role][c].assign(size_t(n) * nd, 0xdead);
      aux.digit_decomposition(n, ins[c].s[role].data(), got[role][c].data(), cs[c].bw, cs[c].d);
    }
  });
  for (size_t c = 0; c < cs.size(); ++c) {
    const int bw = cs[c].bw, d = cs[c].d, nd = (bw + d - 1) / d, last = bw - (nd - 1) * d;
    const size_t n = ins[c].x.size();
    for (int k = 0; k < nd; ++k) {
      // The top digit is compared mod 2^last, and higher bits in the shares are left unchecked,
      // unlike in check_digits.
      const int w = k < nd - 1 ? d : last;
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ((got[1][c][k * n + i] + got[2][c][k * n + i]) & mask_bits(w), (ins[c].x[i] >> (k * d)) & mask_bits(w))
            << name(cs[c]) << " digit " << k << " of " << std::hex << ins[c].x[i];
    }
  }
}

TEST(DigitDecomposition, EveryWidthAndDigitSize) { check_digits(false); }
TEST(DigitDecomposition, RolesSwapped) { check_digits(true); }

void check_msnzb(bool one_hot) {
  const std::vector<Config> cs = configs(8);
  std::vector<Input> ins;
  std::vector<std::vector<uint64_t>> idx[3];
  std::vector<std::vector<uint8_t>> hot[3];
  for (size_t c = 0; c < cs.size(); ++c) ins.push_back(make_input(cs[c].bw, 12, 90 + c));
  for (int r = 1; r <= 2; ++r) idx[r].resize(cs.size()), hot[r].resize(cs.size());
  with_aux(false, [&](int role, AuxProtocols& aux, vesk::IOPack&) {
    for (size_t c = 0; c < cs.size(); ++c) {
      const int n = static_cast<int>(ins[c].x.size());
      if (one_hot) {
        // Flags are grouped by element, bit j of element i at i * bw + j, the reverse of the digit
        // layout. The filler 7 is no valid bit share, so an unwritten flag fails the check on a |
        // b.
        hot[role][c].assign(size_t(n) * cs[c].bw, 7);
        aux.msnzb_one_hot(ins[c].s[role].data(), hot[role][c].data(), cs[c].bw, n, cs[c].d);
      } else {
        idx[role][c].assign(n, 0xdead);
        aux.msnzb_vesk(ins[c].s[role].data(), idx[role][c].data(), cs[c].bw, n, cs[c].d);
      }
    }
  });
  for (size_t c = 0; c < cs.size(); ++c) {
    const int bw = cs[c].bw, o = ceil_log2(bw);
    for (size_t i = 0; i < ins[c].x.size(); ++i) {
      const int want = msnzb_of(ins[c].x[i]);
      if (!one_hot) {
        ASSERT_EQ((idx[1][c][i] + idx[2][c][i]) & mask_bits(o), uint64_t(want)) << name(cs[c]) << " x " << ins[c].x[i];
        continue;
      }
      int set = 0;
      for (int j = 0; j < bw; ++j) {
        const uint8_t a = hot[1][c][i * bw + j], b = hot[2][c][i * bw + j];
        ASSERT_LE(a | b, 1) << "bit shares are 0 or 1";
        set += a ^ b;
        ASSERT_EQ(a ^ b, j == want ? 1 : 0) << name(cs[c]) << " x " << ins[c].x[i] << " bit " << j;
      }
      ASSERT_EQ(set, 1);
    }
  }
}

TEST(Msnzb, IndexOfTheTopSetBitZeroForZero) { check_msnzb(false); }
TEST(Msnzb, OneHotSetsExactlyOneBit) { check_msnzb(true); }

// The expected entry is twice the index of the top set bit, plus 1 when the input is 0: 255 gives
// 2 * 7 = 14, and 0 gives 2 * 0 + 1 = 1.
TEST(Msnzb, ClearTableEntry) {
  const std::pair<uint64_t, uint64_t> rows[] = {{0, 1}, {1, 0}, {2, 2}, {3, 2}, {255, 14}, {uint64_t{1} << 63, 126}};
  for (auto r : rows) EXPECT_EQ(lookup_msnzb(r.first), r.second) << r.first;
}

TEST(Msnzb, ProgressLines) {
  testing::internal::CaptureStdout();
  with_aux(false, [&](int role, AuxProtocols& aux, vesk::IOPack&) {
    uint64_t x = role == ALICE ? 5 : 0;
    uint8_t hot[8];
    aux.msnzb_one_hot(&x, hot, 8, 1, 4);
  });
  const std::string out = testing::internal::GetCapturedStdout();
  // The newline belongs to the search text, so that the line ending in 1.1 cannot stand in for the
  // one ending in 1.
  for (const char* line : {"msnzb_vesk1\n", "msnzb_vesk1.1\n", "look up 1\n", "look up 1.1\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

// Bytes on the wire, both parties: d = 1 (bw 8) has seven 1-bit comparisons with equality (one
// IKNP OT of two 2-bit messages each) and seven ANDs per element, its carries need no B2A; a
// single digit needs only the B2A of its zero carry.
TEST(DigitDecomposition, DigitSizeOneAndSingleDigitSendTheAnalyticBytes) {
  const int n = 1024;
  struct Row {
    int bw, d;
    // Counts both parties' bytes. The first row comes to 115.5 + 126 = 241.5; the other two are
    // 17, at bw 5 as well, because the B2A term follows d and not bw.
    double per_elem;
  } rows[] = {{8, 1, 7 * (16 + 4 / 8.0) + 7 * 18.0}, {8, 8, 16 + 8 / 8.0}, {5, 8, 16 + 8 / 8.0}};
  for (const Row& r : rows) {
    uint64_t bytes[3] = {};
    with_aux(false, [&](int role, AuxProtocols& aux, vesk::IOPack& io) {
      std::vector<uint64_t> x(n, role == ALICE ? 3 : 250), out(size_t(n) * r.bw);
      const uint64_t before = io.get_comm();
      aux.digit_decomposition_vesk(n, x.data(), out.data(), r.bw, r.d, false);
      bytes[role] = io.get_comm() - before;
    });
    EXPECT_EQ(static_cast<double>(bytes[1] + bytes[2]) / n, r.per_elem) << "bw " << r.bw << " d " << r.d;
  }
}

}  // namespace
