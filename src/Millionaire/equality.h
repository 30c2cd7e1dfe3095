/*
 * Compares two private values by splitting them into digits, getting a shared equality bit per
 * digit from an OT, and joining these bits with AND gates that consume packed triples. Inputs that
 * fit in one digit skip the tree and need a single OT per comparison. Both parties must make the
 * same calls with the same sizes, and each call to check_equality reconfigures the object's tree
 * first.
 */
#pragma once
// Equality test: XOR shares of [x_ALICE = x_BOB] on the low `bitlength` bits, one leaf bit per
// digit and an AND tree with one AND per node.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Millionaire/millionaire.h"

class Equality : public DigitTreeComparison {
 public:
  Equality(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, int bitlength = 32, int radix_base = 4)
      : DigitTreeComparison(party, iopack, otpack, bitlength, radix_base) {
    configure(bitlength, radix_base);
  }

  void configure(int bitlength, int radix_base) {
    // The last argument is the number of AND nodes, one less than the digits: 32 bits in digits of
    // 4 give 8 digits and 7 nodes, and a single digit gives 0.
    configure_digits(bitlength, radix_base, (bitlength + radix_base - 1) / radix_base - 1);
  }

  void check_equality(uint8_t* res_eq, uint64_t* data, int64_t num_cmps, int bitlength, int radix_base = 4) {
    configure(bitlength, radix_base);
    if (bitlength <= radix_base) check_short(res_eq, data, num_cmps);
    else check_long(res_eq, data, num_cmps);
  }

  // Node p owns position and triple block p.
  void traverse_and_compute_ANDs(int64_t num_cmps, uint8_t* leaf_eq) {
    const int64_t n = num_cmps;
    // num_cmps must be a multiple of 8 here, as each node's packed block takes exactly n / 8
    // bytes; check_long rounds up for this.
    const size_t nb = static_cast<size_t>(n) / 8;
    const int64_t total = num_triples * n;
    Triple triples(total, true, 0);
    triple_gen->generate(party, triples.a_bits, triples.b_bits, triples.c_bits, total,
                         TripleGenMethod::Kkot16Independent, true, 0);
    const size_t bytes = static_cast<size_t>(num_triples) * nb;
    std::vector<uint8_t> e_own(bytes), f_own(bytes), e(bytes), f(bytes);
    auto leaf = [&](int digit) { return leaf_eq + static_cast<size_t>(digit) * n; };

    int node = 0;
    // Each pass halves the subtrees and opens all its nodes in one exchange. With 3 digits, node 0
    // joins leaves 0 and 1, leaf 2 waits, and node 1 joins leaves 0 and 2; the result ends in leaf
    // 0.
    for (int i = 1; i < digit_count; i *= 2) {
      const int first = node;
      for (int j = 0; j + i < digit_count; j += 2 * i, ++node)
        millionaire->AND_step_1(e_own.data() + node * nb, f_own.data() + node * nb, leaf(j), leaf(j + i),
                                triples.a_bits + node * nb, triples.b_bits + node * nb, n);
      millionaire->exchange({{first * nb, (node - first) * nb}}, e_own, f_own, e, f);
      // Rewinds so that step 2 meets the same triples and openings as step 1.
      node = first;
      for (int j = 0; j + i < digit_count; j += 2 * i, ++node)
        millionaire->AND_step_2(leaf(j), e.data() + node * nb, f.data() + node * nb, triples.a_bits + node * nb,
                                triples.b_bits + node * nb, triples.c_bits + node * nb, n);
    }
  }

 private:
  void check_short(uint8_t* res_eq, const uint64_t* data, int64_t num_cmps) {
    const int N = 1 << bitlength;
    const uint64_t mask = static_cast<uint64_t>(N - 1);
    if (party == ALICE) {
      vesk::PRG128 prg;
      vesk::random_bits(&prg, res_eq, num_cmps);
      vesk::MessageTables tables(static_cast<size_t>(num_cmps), N);
      // Entry k is [x = k] masked by ALICE's random share. With x = 5 and share 1, BOB choosing 5
      // receives 1 ^ 1 = 0, and the shares 1 and 0 join to 1.
      for (int64_t i = 0; i < num_cmps; ++i)
        for (int k = 0; k < N; ++k)
          tables.rows[i][k] = static_cast<uint8_t>((static_cast<int>(data[i] & mask) == k) ^ res_eq[i]);
      millionaire->send_digit_ots(bitlength, tables.rows.data(), num_cmps, 1);
    } else {
      std::vector<uint8_t> choice(static_cast<size_t>(num_cmps));
      for (int64_t i = 0; i < num_cmps; ++i) choice[i] = static_cast<uint8_t>(data[i] & mask);
      millionaire->recv_digit_ots(bitlength, res_eq, choice.data(), num_cmps, 1);
      vesk::low_bits_inplace(res_eq, static_cast<size_t>(num_cmps));
    }
  }

  void check_long(uint8_t* res_eq, const uint64_t* data, int64_t num_cmps) {
    const int64_t n = vesk::round_up(num_cmps, 8);
    const size_t leaves = static_cast<size_t>(digit_count) * n;
    std::vector<uint8_t> digits = millionaire->digit_matrix(data, num_cmps, n), leaf_eq(leaves);
    if (party == ALICE) {
      vesk::random_bits(triple_gen->prg, leaf_eq.data(), leaves);
      vesk::MessageTables tables(leaves, digit_range);
      // Leaf m is digit m / n of comparison m % n; only the values that its digit can take are
      // filled in.
      for (size_t m = 0; m < leaves; ++m)
        for (int k = 0; k < leaf_range(m, n); ++k) tables.rows[m][k] = static_cast<uint8_t>((digits[m] == k) ^ leaf_eq[m]);
      send_leaves(tables.rows.data(), n, 1);
    } else {
      recv_leaves(leaf_eq.data(), digits.data(), n, 1);
      vesk::low_bits_inplace(leaf_eq.data(), leaves);
    }
    traverse_and_compute_ANDs(n, leaf_eq.data());
    // Leaf 0 holds the root after the tree; the padding comparisons beyond num_cmps are dropped.
    if (num_cmps > 0) std::memcpy(res_eq, leaf_eq.data(), static_cast<size_t>(num_cmps));
  }
};
