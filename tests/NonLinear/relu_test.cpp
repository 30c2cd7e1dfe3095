/*
 * Runs ReLU on shared values over prime fields and rings, and checks the sign bits and the results
 * after reconstruction. make_batch prepares elements and shares, run_relu lets one party fill its
 * own slots during the session, and check_relu combines both parties' slots once the session is
 * over. Sign bits are combined by XOR, results by addition in the algebra. The last test checks
 * that a ring protocol given the field algebra aborts in both processes.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "NonLinear/relu-field.h"
#include "NonLinear/relu-ring.h"
#include "shares.h"
#include "support/ot_session.h"
#include "utils/prime_table.h"

using vesk_test::Algebra;
using vesk_test::with_ot_packs;

namespace {

// Values around 0 and around the edges of the signed half-range, then random ones.
std::vector<int64_t> test_values(const Algebra& alg, int random_count, uint64_t seed) {
  // The largest positive value: (p - 1) / 2 in a field, 2^(l-1) - 1 in a ring, so 127 for l = 8,
  // where the most negative value added below is -128. Width 64 is handled apart and gives
  // INT64_MAX.
  const int64_t half = alg.field ? static_cast<int64_t>((alg.p - 1) / 2)
                                 : (alg.l >= 64 ? INT64_MAX : static_cast<int64_t>((1ULL << (alg.l - 1)) - 1));
  std::vector<int64_t> v = {0, 1, -1, 2, -2, half, -half, half - 1, -(half - 1)};
  if (!alg.field) v.push_back(-half - 1);  // the most negative ring value
  std::mt19937_64 rng(seed);
  for (int i = 0; i < random_count; ++i) {
    const uint64_t r = rng();
    // The magnitude stays below half, so either sign remains in the signed range.
    const int64_t mag = static_cast<int64_t>(r % static_cast<uint64_t>(half));
    v.push_back(r & 1 ? mag : -mag);
  }
  return v;
}

// Elements with the shares, results and sign bits of each party; sign_only comes from the run with
// skip_ot set. Entry i of every filled vector belongs to element i.
struct Batch {
  Algebra alg;
  std::vector<uint64_t> elems, share[3], result[3], sign[3], sign_only[3];
};

// Builds shares; ALICE's shares also hit (p-1)/2 and (p+1)/2 exactly, the two sides of DReLU's split.
Batch make_batch(const Algebra& alg, int random_count, uint64_t seed) {
  Batch b{alg, {}, {}, {}, {}, {}};
  for (int64_t v : test_values(alg, random_count, seed)) b.elems.push_back(alg.encode(v));
  std::mt19937_64 rng(seed + 1);
  vesk_test::share(alg, b.elems, rng, b.share[ALICE], b.share[BOB]);
  if (alg.field) {
    const uint64_t p2 = (alg.p - 1) / 2;
    // ALICE's share is fixed and BOB's makes up the value: for v = 0 and a = p - 1, BOB gets 1.
    // This adds 12 elements to a field batch.
    for (uint64_t a : {p2, p2 + 1, uint64_t{0}, alg.p - 1})
      for (int64_t v : {int64_t{0}, int64_t{5}, int64_t{-5}}) {
        b.elems.push_back(alg.encode(v));
        b.share[ALICE].push_back(a);
        b.share[BOB].push_back(alg.sub(alg.encode(v), a));
      }
  }
  return b;
}

// Runs the batch twice, first in full and then for the sign alone. Both parties must make the two
// calls in this order.
template <typename Proto>
void run_relu(Proto& relu, int party, Batch& b) {
  const int n = static_cast<int>(b.elems.size());
  std::vector<uint8_t> z(n, 9), z_only(n, 9);
  b.result[party].assign(n, 0);
  relu.relu(b.result[party].data(), b.share[party].data(), n, z.data(), false);
  std::vector<uint64_t> untouched(n, 12345);
  relu.relu(untouched.data(), b.share[party].data(), n, z_only.data(), true);
  for (uint64_t u : untouched) ASSERT_EQ(u, 12345u) << "skip_ot must leave the result alone";
  b.sign[party].assign(z.begin(), z.end());
  b.sign_only[party].assign(z_only.begin(), z_only.end());
}

void check_relu(const Batch& b) {
  for (size_t i = 0; i < b.elems.size(); ++i) {
    const int64_t v = b.alg.decode(b.elems[i]);
    const uint64_t sign = b.sign[ALICE][i] ^ b.sign[BOB][i];
    // With ALICE's share at most 1 and the XOR equal to 0 or 1, BOB's share must be a single bit
    // too.
    ASSERT_LE(b.sign[ALICE][i], 1u);
    ASSERT_EQ(sign, v < 0 ? 1u : 0u) << "l " << b.alg.l << " value " << v;
    ASSERT_EQ(b.sign_only[ALICE][i] ^ b.sign_only[BOB][i], sign);
    const uint64_t relu = b.alg.add(b.result[ALICE][i], b.result[BOB][i]);
    // Zero counts as non-negative: its sign is 0 and its result is 0.
    ASSERT_EQ(relu, v < 0 ? 0 : b.alg.encode(v)) << "l " << b.alg.l << " value " << v;
  }
}

}  // namespace

TEST(ReLUFieldProtocol, SignAndReluOverEveryPrimeOfTheTable) {
  std::vector<Batch> batches;
  for (const auto& [bits, p] : vesk::default_prime_mod) batches.push_back(make_batch({true, p, bits}, 30, bits));
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    for (auto& b : batches) {
      ReLUFieldProtocol<uint64_t> relu(party, FIELD, io, b.alg.l, 4, b.alg.p, ot);
      run_relu(relu, party, b);
    }
  });
  for (const auto& b : batches) check_relu(b);
}

TEST(ReLUFieldProtocol, BatchSizesAroundThePaddingAndEmpty) {
  const uint64_t p = vesk::default_prime_mod.at(41);
  std::vector<Batch> batches;
  for (int n : {1, 3, 4, 5, 7, 8}) {
    Batch b = make_batch({true, p, 41}, 0, n);
    // The batch starts with 21 elements and is cut to its first n. Elements and both share vectors
    // are cut alike to stay aligned.
    for (auto* v : {&b.elems, &b.share[ALICE], &b.share[BOB]}) v->resize(n);
    batches.push_back(b);
  }
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    ReLUFieldProtocol<uint64_t> relu(party, FIELD, io, 41, 4, p, ot);
    for (auto& b : batches) run_relu(relu, party, b);
    relu.relu(nullptr, nullptr, 0, nullptr, false);  // both sides complete an empty batch
    // The shares 3 and 0 stand for the value 3, which ReLU keeps. Had the empty batch left the
    // parties out of step, this call would not give 3.
    uint64_t one = party == ALICE ? 3 : 0, out = 0;   // and stay in step afterwards
    relu.relu(&out, &one, 1, nullptr, false);
    uint64_t peer = 0;
    // BOB sends his result share, and ALICE adds it to hers modulo p.
    if (party == ALICE) {
      io->io->recv_data(&peer, 8);
      EXPECT_EQ((out + peer) % p, 3u);
    } else {
      io->io->send_data(&out, 8);
    }
  });
  for (const auto& b : batches) check_relu(b);
}

TEST(ReLURingProtocol, SignAndReluOverRingWidths) {
  std::vector<Batch> batches;
  // For l = 64 the edge values include INT64_MIN, formed as -half - 1 without overflow.
  for (int l : {8, 31, 32, 33, 41, 64}) batches.push_back(make_batch({false, 0, l}, 30, l));
  with_ot_packs([&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
    for (auto& b : batches) {
      ReLURingProtocol<uint64_t> relu(party, RING, io, b.alg.l, 4, ot);
      run_relu(relu, party, b);
    }
  });
  for (const auto& b : batches) check_relu(b);
}

TEST(ReLURingProtocolDeathTest, WrongAlgebraStops) {
  // Each party runs in a process of its own, so an abort ends that process and not the test
  // runner.
  auto res = vesk_test::run_processes([](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    vesk::OTPack ot(&io, party, true);
    ReLURingProtocol<uint64_t> relu(party, FIELD, &io, 32, 4, &ot);
    uint64_t x = 0, y = 0;
    relu.relu(&y, &x, 1, nullptr, false);
    return 0;
  });
  // Both sides must abort by themselves, so that neither is left waiting for its peer.
  EXPECT_EQ(res.alice.signal, SIGABRT);
  EXPECT_EQ(res.bob.signal, SIGABRT);
}
