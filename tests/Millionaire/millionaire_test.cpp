/*
 * Runs the comparison and equality protocols between two parties and checks the XOR of their
 * output bits against the plain relation on the masked inputs. The protocol tests build their
 * batches before the session, and inside it each party reads its own column and writes to its own
 * slot of the shared batches. The checks come after with_ot_packs returns, when both slots are
 * filled. Both parties must walk the batches in the same order, because each call needs its
 * counterpart on the other side.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Millionaire/equality.h"
#include "Millionaire/millionaire.h"
#include "Millionaire/millionaire_with_equality.h"
#include "comparison_cases.h"
#include "support/ot_session.h"

using vesk_test::comparison_pairs;
using vesk_test::width_mask;
using vesk_test::with_ot_packs;

namespace {

// Widths across digit boundaries for radix 4, including the short cases (<= 4 bits).
const int kWidths[] = {1, 2, 4, 5, 8, 31, 32, 33, 34, 41, 42, 64};

// One batch of pairs at one width. The arrays have three slots so that the party number is the
// index, and the two sides write to separate vectors.
struct CmpBatch {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  // The second slot holds greater-or-equal in the MillionaireProtocol test and equality in the
  // other two.
  std::vector<uint8_t> out[3][2];  // [party][gt or lt, eq]
};

// Values go out unmasked, so the bits above the width reach the protocol, which has to ignore
// them.
std::vector<uint64_t> column(const CmpBatch& r, int party) {
  std::vector<uint64_t> v;
  for (const auto& [x, y] : r.pairs) v.push_back(party == ALICE ? x : y);
  return v;
}

std::vector<CmpBatch> make_runs() {
  std::vector<CmpBatch> runs;
  for (int bits : kWidths) {
    // The width is also the seed, so a failure repeats. A batch has 51 pairs below width 64 and 50
    // at 64, never a multiple of 8.
    runs.push_back({comparison_pairs(bits, 37, bits), {}});
  }
  return runs;
}

}  // namespace

TEST(MillionaireProtocol, ComparesAcrossWidthsAndRelations) {
  std::vector<CmpBatch> runs = make_runs();
  std::vector<uint8_t> empty_res[3];
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    MillionaireProtocol mill(party, io, ot);
    for (size_t k = 0; k < runs.size(); ++k) {
      auto data = column(runs[k], party);
      const int n = static_cast<int>(data.size());
      for (int rel = 0; rel < 2; ++rel) {  // strict greater-than, then greater-or-equal
        auto& out = runs[k].out[party][rel];
        // 9 is no valid bit: where one side leaves an entry unwritten, the XOR with the other's 0
        // or 1 gives 9 or 8 and the check fails.
        out.assign(data.size(), 9);
        mill.compare(out.data(), data.data(), n, kWidths[k], true, rel == 1, 4);
      }
    }
    uint8_t none = 7;
    mill.compare(&none, nullptr, 0, 32, true, false, 4);  // empty batch completes on both sides
    empty_res[party].push_back(none);
  });
  for (size_t k = 0; k < runs.size(); ++k) {
    const uint64_t m = width_mask(kWidths[k]);
    for (size_t i = 0; i < runs[k].pairs.size(); ++i) {
      // The expected relation uses masked values: at width 4 the pair (19, 3) becomes (3, 3), so
      // gt is 0 and ge is 1.
      const uint64_t x = runs[k].pairs[i].first & m, y = runs[k].pairs[i].second & m;
      const int gt = runs[k].out[ALICE][0][i] ^ runs[k].out[BOB][0][i];
      const int ge = runs[k].out[ALICE][1][i] ^ runs[k].out[BOB][1][i];
      ASSERT_EQ(gt, x > y ? 1 : 0) << "bits " << kWidths[k] << " x " << x << " y " << y;
      ASSERT_EQ(ge, x >= y ? 1 : 0) << "bits " << kWidths[k] << " x " << x << " y " << y;
    }
  }
  EXPECT_EQ(empty_res[ALICE][0], 7);
}

TEST(MillionaireProtocol, ConfigurationMatchesTheTreeShape) {
  // In each row triples equals paired plus depth. For 33 bits in 4-bit digits: 9 digits, the top
  // one holding 1 bit, depth 4 as 8 < 9 <= 16, and 8 + 4 = 12 triples. A top_bits of 0 means that
  // the digits divide the width evenly.
  struct Case {
    int bits, digits, top_bits, depth, paired, triples;
  } cases[] = {{32, 8, 0, 3, 8, 11}, {33, 9, 1, 4, 8, 12}, {42, 11, 2, 4, 12, 16}, {5, 2, 1, 1, 0, 1}};
  // Null channels suffice here, since configure only works out the shape.
  MillionaireProtocol m(ALICE, nullptr, nullptr);
  for (const auto& c : cases) {
    m.configure(c.bits, 4);
    EXPECT_EQ(m.digit_count, c.digits) << c.bits;
    EXPECT_EQ(m.top_digit_bits, c.top_bits) << c.bits;
    EXPECT_EQ(m.tree_depth, c.depth) << c.bits;
    EXPECT_EQ(m.paired_ands, c.paired) << c.bits;
    EXPECT_EQ(m.num_triples, c.triples) << c.bits;
  }
  m.configure(64, 8);
  EXPECT_EQ(m.digit_mask, 0xFF);
}

TEST(MillionaireWithEquality, GivesGreaterAndEqualAcrossWidths) {
  std::vector<CmpBatch> runs = make_runs();
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    MillionaireWithEquality mill(party, io, ot);
    for (size_t k = 0; k < runs.size(); ++k) {
      auto data = column(runs[k], party);
      auto& gt = runs[k].out[party][0];
      auto& eq = runs[k].out[party][1];
      gt.assign(data.size(), 9);
      eq.assign(data.size(), 9);
      mill.compare_with_eq(gt.data(), eq.data(), data.data(), static_cast<int>(data.size()), kWidths[k], true, 4);
    }
    // The empty batch has to return on both sides despite the null input.
    uint8_t g = 7, e = 7;
    mill.compare_with_eq(&g, &e, nullptr, 0, 33, true, 4);
  });
  for (size_t k = 0; k < runs.size(); ++k) {
    const uint64_t m = width_mask(kWidths[k]);
    for (size_t i = 0; i < runs[k].pairs.size(); ++i) {
      const uint64_t x = runs[k].pairs[i].first & m, y = runs[k].pairs[i].second & m;
      ASSERT_EQ(runs[k].out[ALICE][0][i] ^ runs[k].out[BOB][0][i], x > y ? 1 : 0) << kWidths[k] << ": " << x << " " << y;
      ASSERT_EQ(runs[k].out[ALICE][1][i] ^ runs[k].out[BOB][1][i], x == y ? 1 : 0) << kWidths[k] << ": " << x << " " << y;
    }
  }
}

TEST(Equality, TestsEqualityAcrossWidths) {
  std::vector<CmpBatch> runs = make_runs();
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    Equality eqp(party, io, ot);
    for (size_t k = 0; k < runs.size(); ++k) {
      auto data = column(runs[k], party);
      // Only the second slot is filled here, so the check below must not read the first.
      auto& eq = runs[k].out[party][1];
      eq.assign(data.size(), 9);
      eqp.check_equality(eq.data(), data.data(), static_cast<int>(data.size()), kWidths[k], 4);
    }
    uint8_t e = 7;
    eqp.check_equality(&e, nullptr, 0, 32, 4);
  });
  for (size_t k = 0; k < runs.size(); ++k) {
    const uint64_t m = width_mask(kWidths[k]);
    for (size_t i = 0; i < runs[k].pairs.size(); ++i) {
      const uint64_t x = runs[k].pairs[i].first & m, y = runs[k].pairs[i].second & m;
      ASSERT_EQ(runs[k].out[ALICE][1][i] ^ runs[k].out[BOB][1][i], x == y ? 1 : 0) << kWidths[k] << ": " << x << " " << y;
    }
  }
}
