/*
 * Checks batched AES-128 key expansion, the rekeying of the MITCCRH<8> hash and the half-gates AND
 * built on that hash. Expected values come from standard AES vectors or from a separate path that
 * expands one key at a time. A garble or eval call takes two keys from a batch of eight, and the
 * hash object carries its base block, counter and consumed count from gate to gate. Garbler and
 * evaluator therefore have to start from the same base and counter and handle the gates in the
 * same order.
 */
#include <gtest/gtest.h>

#include <random>

#include "GC/halfgates.h"
#include "support/hex.h"

using namespace vesk;
using vesk_test::block_from_hex;
using vesk_test::to_hex;

namespace {

// The fixed seed makes runs repeatable, but the tests share this generator, so the values one test
// sees depend on which tests ran before it.
std::mt19937_64 rng(20261216);

block128 random_block() { return make_block128(rng(), rng()); }
// Clears the lowest bit of the second word, then puts bit there; bit must be 0 or 1, since a
// larger value would flip other bits of the label.
block128 with_permute_bit(block128 x, int bit) {
  return xor_block(and_block(x, make_block128(~0ULL, ~1ULL)), make_block128(0, static_cast<uint64_t>(bit)));
}

// A hash whose first batch starts at `counter` from `base`.
MITCCRH<8> fresh_hash(block128 base, uint64_t counter = 0) {
  MITCCRH<8> h;
  h.base_block = base;
  h.gate_counter = counter;
  return h;
}

// Compares 11 blocks because AES-128 has ten rounds plus the initial key addition.
bool same_schedule(const AES_KEY& a, const AES_KEY& b) {
  if (a.rounds != b.rounds) return false;
  for (int r = 0; r < 11; ++r)
    if (!equal_block(a.rd_key[r], b.rd_key[r])) return false;
  return true;
}

// H_k(x) from the one-key expansion and encryption of the AES header.
block128 reference_hash(block128 key, block128 x) {
  AES_KEY k;
  AES_set_encrypt_key(key, &k);
  // Encryption overwrites its buffer, so it gets a copy and x stays intact for the final xor.
  block128 y = x;
  AES_ecb_encrypt_blks(&y, 1, &k);
  return xor_block(y, x);
}

}  // namespace

TEST(KeyExpansion, BatchMatchesStandardAppendixAndOneKeyExpansion) {
  block128 keys[8];
  for (auto& k : keys) k = random_block();
  // The standard key sits in the middle of random ones, so a batch that mixed up its slots would
  // fail here.
  keys[3] = block_from_hex<block128>("2b7e151628aed2a6abf7158809cf4f3c");
  AES_KEY batch[8];
  detail::aes128_expand_batch<8>(keys, batch);
  EXPECT_EQ(to_hex(batch[3].rd_key[10]), "d014f9a8c9ee2589e13f0cc8b6630ca6");
  for (int j = 0; j < 8; ++j) {
    AES_KEY one_key;
    AES_set_encrypt_key(keys[j], &one_key);
    EXPECT_TRUE(same_schedule(batch[j], one_key)) << "key " << j;
  }
}

TEST(KeyExpansion, HashIsEncryptionXorInputOnStandardVector) {
  // With counter 0 the first key of the batch is the base block itself.
  MITCCRH<8> h = fresh_hash(block_from_hex<block128>("000102030405060708090a0b0c0d0e0f"));
  const block128 pt = block_from_hex<block128>("00112233445566778899aabbccddeeff");
  block128 x = pt;
  h.hash<1, 1>(&x);
  EXPECT_TRUE(equal_block(x, xor_block(block_from_hex<block128>("69c4e0d86a7b0430d8cdb78070b4c55a"), pt)));
}

TEST(Rekeying, GateAtEndOfBatchDerivesKeysFromBaseAndCounter) {
  const block128 base = random_block();
  // Keys 0 to 3 use the counters ending in fc to ff, keys 4 to 7 use 0 to 3, and the counter ends
  // at 4.
  const uint64_t counter = 0xfffffffffffffffcULL;  // the counter wraps inside the batch
  MITCCRH<8> h = fresh_hash(base, counter);
  block128 table[2] = {random_block(), random_block()};
  // The labels and table are unrelated random blocks and the result is dropped; the call is made
  // for its effect on the hash state.
  halfgates_eval(random_block(), random_block(), table, &h);
  EXPECT_EQ(h.gate_counter, counter + 8);
  EXPECT_EQ(h.consumed, 2);
  for (int j = 0; j < 8; ++j) {
    const uint64_t c = counter + static_cast<uint64_t>(j);
    EXPECT_TRUE(equal_block(h.key_blocks[j], xor_block(base, make_block128(c, 0)))) << "key " << j;
    AES_KEY expected;
    AES_set_encrypt_key(h.key_blocks[j], &expected);
    EXPECT_TRUE(same_schedule(h.key_schedules[j], expected)) << "key " << j;
  }
}

TEST(Rekeying, FiveGatesRekeyBeforeTheFirstAndTheFifth) {
  MITCCRH<8> h = fresh_hash(random_block(), 40);
  const block128 delta = with_permute_bit(random_block(), 1);
  // Rekeying waits until a gate needs keys: the fourth gate uses up the batch (consumed 8) yet
  // leaves the counter at 48, and the fifth moves it to 56 and consumes 2.
  const uint64_t counter_after[5] = {48, 48, 48, 48, 56};
  const int consumed_after[5] = {2, 4, 6, 8, 2};
  for (int g = 0; g < 5; ++g) {
    const block128 A0 = random_block(), B0 = random_block();
    block128 table[2];
    halfgates_garble(A0, xor_block(A0, delta), B0, xor_block(B0, delta), delta, table, &h);
    EXPECT_EQ(h.gate_counter, counter_after[g]) << "gate " << g;
    EXPECT_EQ(h.consumed, consumed_after[g]) << "gate " << g;
  }
}

TEST(HalfGates, TableAndOutputMatchTheHashComputedIndependently) {
  const block128 base = random_block();
  MITCCRH<8> h = fresh_hash(base, 16);
  // With permute bit 1 in delta, the two labels of a wire have opposite permute bits.
  const block128 delta = with_permute_bit(random_block(), 1);
  // Gate g uses key blocks 2g and 2g+1 of the batch that starts at counter 16.
  for (int g = 0; g < 4; ++g) {
    const int pa = g & 1, pb = g >> 1;
    const block128 A0 = with_permute_bit(random_block(), pa), B0 = with_permute_bit(random_block(), pb);
    const block128 A1 = xor_block(A0, delta), B1 = xor_block(B0, delta);
    block128 table[2];
    const block128 W0 = halfgates_garble(A0, A1, B0, B1, delta, table, &h);

    const block128 k = xor_block(base, make_block128(16 + 2 * g, 0));
    const block128 k2 = xor_block(base, make_block128(16 + 2 * g + 1, 0));
    const block128 hA0 = reference_hash(k, A0), hA1 = reference_hash(k, A1);
    const block128 hB0 = reference_hash(k2, B0), hB1 = reference_hash(k2, B1);
    const block128 t0 = xor_block(xor_block(hA0, hA1), pb ? delta : zero_block());
    const block128 t1 = xor_block(xor_block(hB0, hB1), A0);
    block128 w = xor_block(hA0, hB0);
    if (pa) w = xor_block(w, t0);
    // Xoring A0 out of t1 leaves hB0 ^ hB1, which turns hB0 in w into hB1. For gate 3, with both
    // bits set, w ends as hA1 ^ hB1 ^ delta.
    if (pb) w = xor_block(w, xor_block(t1, A0));
    EXPECT_TRUE(equal_block(table[0], t0)) << "gate " << g;
    EXPECT_TRUE(equal_block(table[1], t1)) << "gate " << g;
    EXPECT_TRUE(equal_block(W0, w)) << "gate " << g;
  }
}

// Gates in sequence over both permute bits of each input and all four inputs: the hashes of the
// two sides stay in step and every output label is the zero-label, or the one-label for 1 AND 1.
TEST(HalfGates, EvaluationDecodesToAndOverManyGates) {
  const block128 base = random_block();
  MITCCRH<8> garbler = fresh_hash(base, 1000), evaluator = fresh_hash(base, 1000);
  const block128 delta = with_permute_bit(random_block(), 1);
  int failures = 0;
  for (int g = 0; g < 10000; ++g) {
    // The low four bits of g run through the 16 combinations of permute bits and inputs, so 10000
    // gates cover each one 625 times.
    const int pa = g & 1, pb = (g >> 1) & 1, a = (g >> 2) & 1, b = (g >> 3) & 1;
    const block128 A0 = with_permute_bit(random_block(), pa), B0 = with_permute_bit(random_block(), pb);
    const block128 A1 = xor_block(A0, delta), B1 = xor_block(B0, delta);
    block128 table[2];
    const block128 W0 = halfgates_garble(A0, A1, B0, B1, delta, table, &garbler);
    const block128 W = halfgates_eval(a ? A1 : A0, b ? B1 : B0, table, &evaluator);
    const block128 expected = (a & b) ? xor_block(W0, delta) : W0;
    // The count goes up on a mismatch even when the message is held back, which keeps the log
    // short while the final check still sees it.
    if (!equal_block(W, expected) && ++failures <= 5)
      ADD_FAILURE() << "gate " << g << ": pa " << pa << " pb " << pb << " a " << a << " b " << b;
    // The other label of the output wire is never the one the evaluator holds.
    if (equal_block(W, (a & b) ? W0 : xor_block(W0, delta))) ++failures;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(garbler.gate_counter, evaluator.gate_counter);
  EXPECT_EQ(garbler.consumed, evaluator.consumed);
  // Four gates use one batch of eight keys, so 10000 gates take 2500 batches and move the counter
  // from 1000 to 21000.
  EXPECT_EQ(garbler.gate_counter, 1000u + 10000 / 4 * 8);
}
