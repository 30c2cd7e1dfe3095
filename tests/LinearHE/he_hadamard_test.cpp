/*
 * These tests run both parties of ElemWiseProdField against each other and check that the two
 * output shares add up, modulo prime_mod, to the model entry times the sum of the input shares.
 * run_cases draws the inputs, lets both parties work through them over one channel, then compares
 * every slot with plain field arithmetic. The remaining tests look at the verification messages
 * printed by the server side and at the empty vector.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "LinearHE/he_hadamard.h"
#include "he_test_util.h"
#include "support/two_party.h"

using namespace he_test;
using vesk_test::run_parties;

namespace {

// field_model switches off the special entries, so zero_second_chunk has no effect beside it, nor
// for n up to 8192.
struct ProdCase {
  int n;
  bool zero_second_chunk;  // model entries 8192 .. 16383 all zero
  bool negative_shares;    // BOB's share holds small negative words
  bool field_model = false;  // model entries anywhere in the field: ALICE's products pass 64 bits
};

// Inputs come from a fixed seed and are complete before the parties start, so both only read them.
// One prod object per party serves all cases in order, so a call that left the channel out of step
// would spoil the next one.
void run_cases(const std::vector<ProdCase>& cases, int repeat, std::chrono::seconds timeout) {
  std::mt19937_64 rng(11);
  std::vector<std::vector<uint64_t>> model, xa, xb;
  for (const auto& c : cases) {
    auto m = c.field_model ? random_field(c.n, rng) : random_small(c.n, 1000, rng);
    for (int k = 0; k < c.n && !c.field_model; k++) {
      if (k % 7 == 3) m[k] = prime_mod - 1;  // centred to -1
      // This overrides the -1 entries set just above: k = 8193 has k % 7 == 3 but ends as 0, while
      // k = 8192 holds prime_mod.
      if (c.zero_second_chunk && k >= 8192 && k < 16384) m[k] = (k % 2) ? 0 : prime_mod;  // both are 0 mod p
    }
    model.push_back(m);
    xa.push_back(random_field(c.n, rng));
    xb.push_back(c.negative_shares ? random_small(c.n, 50, rng) : random_field(c.n, rng));
  }
  const size_t runs = cases.size() * repeat;
  std::vector<std::vector<std::vector<uint64_t>>> out(2, std::vector<std::vector<uint64_t>>(runs));

  run_parties(
      [&](int party, int port) {
        std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
        ElemWiseProdField prod(party, io.get());
        for (size_t ci = 0; ci < cases.size(); ci++) {
          for (int r = 0; r < repeat; r++) {
            std::vector<uint64_t> in = party == ALICE ? xa[ci] : xb[ci];
            std::vector<uint64_t> m = party == ALICE ? model[ci] : std::vector<uint64_t>(cases[ci].n);
            std::vector<uint64_t> o(cases[ci].n);
            prod.elemwise_product(cases[ci].n, in, m, o);
            // Each party writes only its own half of out, and each run its own slot, so nothing
            // here needs a lock.
            out[party - 1][ci * repeat + r] = o;
          }
        }
      },
      timeout);

  for (size_t ci = 0; ci < cases.size(); ci++) {
    for (int r = 0; r < repeat; r++) {
      const auto& ya = out[0][ci * repeat + r];
      const auto& yb = out[1][ci * repeat + r];
      int bad = 0;
      for (int k = 0; k < cases[ci].n; k++) {
        // BOB's words may be negative and model entries may equal prime_mod, so both pass through
        // to_field before the field arithmetic.
        const uint64_t x = add_mod(xa[ci][k], to_field(xb[ci][k]));
        // The range is checked per share, since an unreduced share could still give the right sum.
        if (ya[k] >= prime_mod || yb[k] >= prime_mod || add_mod(ya[k], yb[k]) != mul_mod(x, to_field(model[ci][k]))) bad++;
      }
      EXPECT_EQ(bad, 0) << "n " << cases[ci].n << " run " << r;
    }
  }
}

}  // namespace

TEST(ElemWiseProdField, ProductsOverOneAndSeveralChunks) {
  // 8192 fills one chunk, 8193 spills a single entry into a second, and 20000 takes three (8192 +
  // 8192 + 3616) with the middle one zero.
  run_cases({{1, false, false}, {8192, false, true}, {8193, false, false}, {20000, true, true}, {300, false, false, true}}, 1,
            std::chrono::seconds(120));
}

// The flooding noise must never push a coefficient past the decryption bound.
TEST(ElemWiseProdField, RepeatedRunsAllDecryptCorrectly) {
  // Four full chunks repeated 20 times compare 655360 slots.
  run_cases({{8192 * 4, false, false}}, 20, std::chrono::seconds(180));
}

TEST(ElemWiseProdField, VerificationPrintsTheGreenLineOnlyAtAlice) {
  std::mt19937_64 rng(5);
  const int n = 100;
  auto model = random_small(n, 100, rng), xa = random_field(n, rng), xb = random_field(n, rng);
  testing::internal::CaptureStdout();
  run_parties([&](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    ElemWiseProdField prod(party, io.get());
    std::vector<uint64_t> in = party == ALICE ? xa : xb, m = model, o(n);
    prod.elemwise_product(n, in, m, o, true, false);
  });
  // Both parties print into the same capture, so exact equality also shows that BOB prints
  // nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[32m[Server] Successful Operation\033[0m\n");
}

TEST(ElemWiseProdField, VerificationOfAWrongShareWarns) {
  std::mt19937_64 rng(6);
  const int n = 10;
  auto model = random_small(n, 100, rng), xa = random_field(n, rng), xb = random_field(n, rng);
  testing::internal::CaptureStdout();
  run_parties([&](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    ElemWiseProdField prod(party, io.get());
    std::vector<uint64_t> in = party == ALICE ? xa : xb, m = model, o(n);
    prod.elemwise_product(n, in, m, o);
    // One share moves by one, so the sum at slot 4 is wrong while the share stays in range.
    if (party == BOB) o[4] = (o[4] + 1) % prime_mod;
    std::vector<uint64_t> centred(n);
    for (int k = 0; k < n; k++) centred[k] = centred_mod_p(model[k], prime_mod);
    // verify is called separately because the share is altered only after the product is done.
    prod.verify(in, party == ALICE ? &centred : nullptr, o);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\033[31m[Server] Failed Operation\033[0m\n"
            "\033[31mWARNING: The implementation assumes that the computation\n"
            "performed locally by the server (on the model and its input share)\n"
            "fits in a 64-bit integer. The failed operation could be a result\n"
            "of overflowing the bound.\033[0m\n");
}

// An empty vector costs nothing and exchanges nothing.
TEST(ElemWiseProdField, EmptyVectorExchangesNothing) {
  run_parties([&](int party, int port) {
    std::unique_ptr<vesk::NetIO> io(open_channel(party, port));
    ElemWiseProdField prod(party, io.get());
    // Counted after the constructor, so setup traffic is not charged to the empty call.
    const uint64_t before = io->bytes_sent;
    std::vector<uint64_t> in, m, o;
    prod.elemwise_product(0, in, m, o);
    EXPECT_EQ(io->bytes_sent, before);
    // The channel is still in step.
    std::vector<uint64_t> one{3}, model{5}, out(1);
    prod.elemwise_product(1, one, model, out);
    // The shares stand for (3 + 3) * 5 = 30, but each party sees only its own, so only the range
    // is checked.
    EXPECT_LT(out[0], prime_mod);
  });
}
