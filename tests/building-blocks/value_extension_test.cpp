/*
 * Widens shared values from one ring to a larger one, or from shares modulo a prime to a ring, and
 * checks that the recombined output still has the same unsigned or signed value. Values, their
 * shares and the shares of their top bits are prepared before with_roles starts. Both parties then
 * make the same extension calls, store outputs under their role and record the bytes they send.
 * The checks afterwards add the two output shares modulo the output width and compare the traffic
 * with zero or with a cost formula.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_costs.h"
#include "blocks_session.h"
#include "building-blocks/value-extension.h"
#include "utils/prime_table.h"

using namespace vesk_test;
using vesk::ALICE;
using vesk::BOB;

namespace {

class Extension : public testing::TestWithParam<Roles> {};

struct Widths {
  int x, y;
};
// Covers one-bit inputs, where the value is its own sign bit; 17 to 17, which is a plain copy; 0
// to 5, where the value can only be 0; and outputs that fill the 64-bit word.
const Widths kWidths[] = {{8, 16}, {1, 2}, {31, 32}, {32, 64}, {63, 64}, {17, 17}, {0, 5}, {4, 64}, {1, 64}};

// One batch at one pair of widths: shares of the values, bit shares of their MSBs, and the
// outputs of the unsigned and signed extensions without and with the hint.
struct Batch {
  Widths w;
  std::vector<uint64_t> v;
  PerRole<uint64_t> x, z, z_hint, s, s_hint;
  PerRole<uint8_t> msb;
};

Batch make_batch(Widths w, std::mt19937_64& rng) {
  Batch b{w, {}, {}, {}, {}, {}, {}, {}};
  // The shift count w.x - 1 would be -1 for width 0, so half is set to 0 there, and the mask turns
  // the listed values into 0. At 8 bits the list is 0, 255, 128, 127, 1, 254.
  const uint64_t m = mask(w.x), half = w.x == 0 ? 0 : 1ULL << (w.x - 1);
  // 0, the largest value (-1 signed), the most negative, its neighbours, then random ones.
  for (uint64_t v : {uint64_t(0), m, half, half - 1, uint64_t(1), m - 1}) b.v.push_back(v & m);
  for (int i = 0; i < 40; ++i) b.v.push_back(rng() & m);
  // share_ring resizes the share vectors to the length of b.v, so the hand-made pairs must come
  // after it. The top bits are shared last, so that they cover those pairs too.
  share_ring(b.v, w.x, rng, b.x[ALICE], b.x[BOB]);
  // Shares that wrap and shares that do not, for the same value.
  b.v.push_back(0), b.x[ALICE].push_back(m), b.x[BOB].push_back(1 & m);
  // At 8 bits this pair is 255 + 0, which stays below 256, while the pair before it is 255 + 1 =
  // 256 and wraps to 0.
  b.v.push_back(m), b.x[ALICE].push_back(m), b.x[BOB].push_back(0);
  std::vector<uint8_t> msb;
  for (uint64_t v : b.v) msb.push_back(w.x == 0 ? 0 : (v >> (w.x - 1)) & 1);
  share_bits(msb, rng, b.msb[ALICE], b.msb[BOB]);
  return b;
}

int64_t sign_extended(uint64_t v, int bw) { return bw == 0 ? 0 : signed_of(v, bw); }

}  // namespace

TEST_P(Extension, ZeroAndSignExtensionKeepTheValueWithAndWithoutHint) {
  std::mt19937_64 rng(11);
  std::vector<Batch> batches;
  for (Widths w : kWidths) batches.push_back(make_batch(w, rng));
  // The last index is the variant: unsigned, unsigned with hint, signed, signed with hint. Entries
  // start at 0, so the signed runs skipped at width 0 count as no traffic in the check below.
  uint64_t bytes[3][std::size(kWidths)][4] = {};
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    XTProtocol xt(role, io, ot);
    for (size_t k = 0; k < batches.size(); ++k) {
      Batch& b = batches[k];
      const int n = static_cast<int>(b.v.size());
      for (auto* out : {&b.z, &b.z_hint, &b.s, &b.s_hint}) (*out)[role].assign(n, 0);
      const uint64_t* x = b.x[role].data();
      const uint8_t* msb = b.msb[role].data();
      bytes[role][k][0] = sent_during(io, [&] { xt.z_extend(n, x, b.z[role].data(), b.w.x, b.w.y); });
      bytes[role][k][1] = sent_during(io, [&] { xt.z_extend(n, x, b.z_hint[role].data(), b.w.x, b.w.y, msb); });
      if (b.w.x == 0) continue;  // a signed value has a sign bit
      bytes[role][k][2] = sent_during(io, [&] { xt.s_extend(n, x, b.s[role].data(), b.w.x, b.w.y); });
      bytes[role][k][3] = sent_during(io, [&] { xt.s_extend(n, x, b.s_hint[role].data(), b.w.x, b.w.y, msb); });
    }
  });
  for (size_t k = 0; k < batches.size(); ++k) {
    const Batch& b = batches[k];
    const uint64_t my = mask(b.w.y);
    for (size_t i = 0; i < b.v.size(); ++i) {
      const std::string at = "widths " + std::to_string(b.w.x) + "->" + std::to_string(b.w.y) + " item " +
                             std::to_string(i);
      ASSERT_EQ((b.z[ALICE][i] + b.z[BOB][i]) & my, b.v[i]) << at;
      ASSERT_EQ((b.z_hint[ALICE][i] + b.z_hint[BOB][i]) & my, b.v[i]) << at;
      ASSERT_EQ(b.z[ALICE][i] & ~my, 0u) << at << ": outputs are reduced";
      if (b.w.x == 0) continue;
      const uint64_t want = static_cast<uint64_t>(sign_extended(b.v[i], b.w.x)) & my;
      ASSERT_EQ((b.s[ALICE][i] + b.s[BOB][i]) & my, want) << at;
      ASSERT_EQ((b.s_hint[ALICE][i] + b.s_hint[BOB][i]) & my, want) << at;
    }
    if (b.w.x == b.w.y || b.w.x == 0) {
      for (int v = 0; v < 4; ++v) EXPECT_EQ(bytes[ALICE][k][v] + bytes[BOB][k][v], 0u) << "widths " << b.w.x;
    }
  }
}

TEST_P(Extension, CasesOfTheDefinition) {
  // 200 + 100 wraps at 8 bits to 44; -3 as the byte 0xFD, with and without its MSB hint.
  PerRole<uint64_t> z_in, s_in, z_out, s_out, s_hint_out;
  // The plain sum is 300, so the unsigned extension has to take out one wrap: 300 - 256 = 44.
  z_in[ALICE] = {200}, z_in[BOB] = {100};
  // 0x80 + 0x7D = 0xFD does not wrap at 8 bits. Its top bit is 1, which the hint shares 0 and 1
  // give by XOR.
  s_in[ALICE] = {0x80}, s_in[BOB] = {0x7D};
  PerRole<uint8_t> hint;
  hint[ALICE] = {0}, hint[BOB] = {1};
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    XTProtocol xt(role, io, ot);
    z_out[role].resize(1), s_out[role].resize(1), s_hint_out[role].resize(1);
    xt.z_extend(1, z_in[role].data(), z_out[role].data(), 8, 16);
    xt.s_extend(1, s_in[role].data(), s_out[role].data(), 8, 16);
    xt.s_extend(1, s_in[role].data(), s_hint_out[role].data(), 8, 16, hint[role].data());
  });
  EXPECT_EQ((z_out[ALICE][0] + z_out[BOB][0]) & 0xFFFF, 44u);
  EXPECT_EQ((s_out[ALICE][0] + s_out[BOB][0]) & 0xFFFF, 0xFFFDu);
  EXPECT_EQ((s_hint_out[ALICE][0] + s_hint_out[BOB][0]) & 0xFFFF, 0xFFFDu);
}

// The input words have bits above 17 and must come back unchanged, so a caller cannot count on
// reduced outputs when the widths are equal. The signed call uses one buffer as both input and
// output.
TEST_P(Extension, EqualWidthsCopyTheWordsUnreducedAlsoInPlace) {
  PerRole<uint64_t> x, y, same;
  x[ALICE] = {~0ULL, 0x1234}, x[BOB] = {0xFFFF0000FFFFULL, 7};
  uint64_t bytes[3] = {};
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    XTProtocol xt(role, io, ot);
    y[role].resize(2);
    same[role] = x[role];
    bytes[role] = sent_during(io, [&] {
      xt.z_extend(2, x[role].data(), y[role].data(), 17, 17);
      xt.s_extend(2, same[role].data(), same[role].data(), 17, 17);
    });
  });
  for (int r : {ALICE, BOB}) {
    EXPECT_EQ(y[r], x[r]);
    EXPECT_EQ(same[r], x[r]);
  }
  EXPECT_EQ(bytes[ALICE] + bytes[BOB], 0u);
}

TEST_P(Extension, PrimeSharesBecomeRingShares) {
  std::mt19937_64 rng(12);
  struct Case {
    uint64_t Q;
    int bw_y;
    std::vector<uint64_t> v;
    PerRole<uint64_t> x, y;
  };
  std::vector<Case> cases;
  for (const auto& [bits, p] : vesk::default_prime_mod)
    for (int bw_y : {bits, bits + 7, 64}) {
      Case c{p, bw_y, {0, 1, p - 1, p / 2, p / 2 + 1}, {}, {}};
      for (int i = 0; i < 20; ++i) c.v.push_back(rng() % p);
      for (uint64_t v : c.v) {
        const uint64_t a = rng() % p;
        c.x[ALICE].push_back(a);
        // Adding p keeps the difference from dropping below zero before the reduction. With p = 7,
        // v = 2 and a = 5, BOB gets 4; the shares then sum to 9, so the conversion has to take out
        // one 7.
        c.x[BOB].push_back((v + p - a) % p);
      }
      cases.push_back(c);
    }
  // z_prime2ring prints to stdout and the capture holds for the whole process, so it starts before
  // the parties do and ends after both have run.
  testing::internal::CaptureStdout();
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    XTProtocol xt(role, io, ot);
    for (auto& c : cases) {
      c.y[role].resize(c.v.size());
      xt.z_prime2ring(static_cast<int>(c.v.size()), c.x[role].data(), c.y[role].data(), c.Q, c.bw_y);
    }
  });
  const std::string out = testing::internal::GetCapturedStdout();
  for (const auto& c : cases)
    for (size_t i = 0; i < c.v.size(); ++i)
      ASSERT_EQ((c.y[ALICE][i] + c.y[BOB][i]) & mask(c.bw_y), c.v[i]) << "Q " << c.Q << " bw_y " << c.bw_y;
  // Each party prints its line, e.g. "log2Q, bwB:32,32" for the 32-bit prime.
  size_t lines = 0;
  for (size_t at = out.find("log2Q, bwB:"); at != std::string::npos; at = out.find("log2Q, bwB:", at + 1)) ++lines;
  EXPECT_EQ(lines, 2 * cases.size());
  EXPECT_NE(out.find(",64\n"), std::string::npos);
}

TEST_P(Extension, EmptyBatchesCompleteWithoutTraffic) {
  uint64_t bytes[3] = {};
  testing::internal::CaptureStdout();
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    XTProtocol xt(role, io, ot);
    uint64_t w = 0;
    uint8_t b = 0;
    bytes[role] = sent_during(io, [&] {
      xt.z_extend(0, &w, &w, 8, 16);
      xt.z_extend(0, &w, &w, 8, 16, &b);
      xt.s_extend(0, &w, &w, 8, 16);
      // The modulus lies below 2^40, so the ring is large enough and the empty batch is what sets
      // this call apart.
      xt.z_prime2ring(0, &w, &w, 4294967291ULL, 40);
    });
  });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bytes[ALICE] + bytes[BOB], 0u);
}

TEST_P(Extension, SendsItsAnalyticBytes) {
  if (!counts_exactly(GetParam())) GTEST_SKIP() << "base OTs of a lazy pack run inside the first call";
  const int n = 1024;
  std::mt19937_64 rng(13);
  PerRole<uint64_t> x;
  PerRole<uint8_t> msb;
  for (int i = 0; i < n; ++i) {
    x[ALICE].push_back(rng()), x[BOB].push_back(rng());
    msb[ALICE].push_back(rng() & 1), msb[BOB].push_back(rng() & 1);
  }
  struct Op {
    Widths w;
    bool hint, sign;
  };
  const Op ops[] = {{{32, 64}, false, false}, {{32, 64}, true, false}, {{16, 32}, false, true},
                    {{8, 9}, false, false},   {{3, 40}, true, true},   {{63, 64}, false, true}};
  uint64_t bytes[3][std::size(ops)] = {};
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    XTProtocol xt(role, io, ot);
    std::vector<uint64_t> y(n);
    for (size_t k = 0; k < std::size(ops); ++k) {
      const Op& op = ops[k];
      const uint8_t* hint = op.hint ? msb[role].data() : nullptr;
      bytes[role][k] = sent_during(io, [&] {
        if (op.sign) xt.s_extend(n, x[role].data(), y.data(), op.w.x, op.w.y, hint);
        else xt.z_extend(n, x[role].data(), y.data(), op.w.x, op.w.y, hint);
      });
    }
  });
  // The zero-extension formula serves the signed rows as well, so a sign extension must send as
  // many bytes as a zero extension of the same widths and hint. The figure is per element, summed
  // over both parties.
  for (size_t k = 0; k < std::size(ops); ++k)
    EXPECT_DOUBLE_EQ(static_cast<double>(bytes[ALICE][k] + bytes[BOB][k]) / n,
                     block_costs::z_extend(ops[k].w.x, ops[k].w.y, ops[k].hint))
        << "op " << k;
}

INSTANTIATE_TEST_SUITE_P(Roles, Extension, testing::Values(Roles::Own, Roles::Swapped, Roles::Lazy), roles_name);
