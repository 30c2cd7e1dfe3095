/*
 * Produces shares of an order bit and an equality bit from one pass over the digits of both
 * inputs. Inputs that fit in one digit take a single OT per item; longer ones get masked leaf bits
 * from ALICE's OT tables and are merged pairwise until digit 0 holds both results. The digit
 * settings live here and in the owned MillionaireProtocol, whose helpers read their own copy, so
 * each comparison reconfigures both before it touches any digit.
 */
#pragma once
// Comparison that also yields equality: XOR shares of gt = [x_ALICE > x_BOB] and eq = [x_ALICE =
// x_BOB]. Every tree node computes both bits with two ANDs sharing the operand eq_high, so the node
// uses a pair of correlated triples (one 1-out-of-8 OT) instead of two independent ones.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Millionaire/millionaire.h"

class MillionaireWithEquality : public DigitTreeComparison {
 public:
  MillionaireWithEquality(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, int bitlength = 32,
                          int radix_base = 4)
      : DigitTreeComparison(party, iopack, otpack, bitlength, radix_base) {
    // The base constructor leaves this object's digit fields unset; this call fills them in.
    configure(bitlength, radix_base);
  }

  void configure(int bitlength, int radix_base) {
    // D digits need D - 1 tree nodes with two ANDs each: 32 bits in radix 4 give 8 digits, 7 nodes
    // and 14 triples per item.
    configure_digits(bitlength, radix_base, 2 * ((bitlength + radix_base - 1) / radix_base) - 2);
  }

  // greater_than false gives [x_ALICE < x_BOB] in res_cmp instead.
  void compare_with_eq(uint8_t* res_cmp, uint8_t* res_eq, uint64_t* data, int64_t num_cmps, int bitlength,
                       bool greater_than = true, int radix_base = 4) {
    configure(bitlength, radix_base);
    if (bitlength <= radix_base) compare_short(res_cmp, res_eq, data, num_cmps, greater_than);
    else compare_long(res_cmp, res_eq, data, num_cmps, greater_than);
  }

  // Works in place on digit-major arrays and leaves the results in the first num_cmps entries of
  // each. num_cmps must be a multiple of 8, because openings and triples are packed eight to a
  // byte.
  void traverse_and_compute_ANDs(int64_t num_cmps, uint8_t* leaf_eq, uint8_t* leaf_cmp) {
    const int64_t n = num_cmps;
    const size_t nb = static_cast<size_t>(n) / 8;
    const int64_t total = num_triples * n;
    Triple triples(total, true, n);
    triple_gen->generate(party, triples.a_bits, triples.b_bits, triples.c_bits, total,
                         TripleGenMethod::Kkot8Correlated, true, n);
    const size_t bytes = static_cast<size_t>(num_triples) * nb;
    std::vector<uint8_t> e_own(bytes), f_own(bytes), e(bytes), f(bytes);
    auto leaf = [&](uint8_t* arr, int digit) { return arr + static_cast<size_t>(digit) * n; };
    auto a = [&](int q) { return triples.a_bits + q * nb; };
    auto b = [&](int q) { return triples.b_bits + q * nb; };
    auto c = [&](int q) { return triples.c_bits + q * nb; };

    // Node p owns positions and triple blocks 2p and 2p + 1; both ANDs take eq_high as operand x.
    int node = 0;
    // With 5 digits the levels merge (0,1) and (2,3), then (0,2), then (0,4). A digit without a
    // partner waits unchanged for a later level.
    for (int i = 1; i < digit_count; i *= 2) {
      const int first = node;
      for (int j = 0; j + i < digit_count; j += 2 * i, ++node) {
        const int q = 2 * node;
        millionaire->AND_step_1(e_own.data() + q * nb, f_own.data() + q * nb, leaf(leaf_eq, j + i), leaf(leaf_cmp, j), a(q), b(q), n);
        millionaire->AND_step_1(e_own.data() + (q + 1) * nb, f_own.data() + (q + 1) * nb, leaf(leaf_eq, j + i), leaf(leaf_eq, j),
                                a(q + 1), b(q + 1), n);
      }
      millionaire->exchange({{2 * first * nb, 2 * (node - first) * nb}}, e_own, f_own, e, f);
      // Rewinding makes the second pass visit the same nodes, so each opening meets the triple
      // block it was masked with.
      node = first;
      for (int j = 0; j + i < digit_count; j += 2 * i, ++node) {
        const int q = 2 * node;
        millionaire->AND_step_2(leaf(leaf_cmp, j), e.data() + q * nb, f.data() + q * nb, a(q), b(q), c(q), n);
        millionaire->AND_step_2(leaf(leaf_eq, j), e.data() + (q + 1) * nb, f.data() + (q + 1) * nb, a(q + 1), b(q + 1), c(q + 1), n);
        // XOR can stand in for OR: a high part that decides the order is not equal, so at most one
        // of the two terms is 1.
        vesk::xor_bytes(leaf(leaf_cmp, j), leaf(leaf_cmp, j + i), static_cast<size_t>(n));
      }
    }
  }

 private:
  // ALICE's message k for her digit d: (relation bit << 1) | equality bit, masked by her shares.
  static uint8_t leaf_message(bool gt, int d, int k, uint8_t s_cmp, uint8_t s_eq) {
    // With gt, d = 5, k = 3, s_cmp = 1 and s_eq = 0 the message is 0. BOB's two zero shares XORed
    // with hers give cmp = 1 and eq = 0.
    return static_cast<uint8_t>((((gt ? d > k : d < k) ^ s_cmp) << 1) | ((d == k) ^ s_eq));
  }

  void compare_short(uint8_t* res_cmp, uint8_t* res_eq, const uint64_t* data, int64_t num_cmps, bool gt) {
    const int N = 1 << bitlength;
    const uint64_t mask = static_cast<uint64_t>(N - 1);
    if (party == ALICE) {
      vesk::PRG128 prg;
      vesk::random_bits(&prg, res_cmp, num_cmps);
      vesk::random_bits(&prg, res_eq, num_cmps);
      vesk::MessageTables tables(static_cast<size_t>(num_cmps), N);
      for (int64_t i = 0; i < num_cmps; ++i)
        for (int k = 0; k < N; ++k)
          tables.rows[i][k] = leaf_message(gt, static_cast<int>(data[i] & mask), k, res_cmp[i], res_eq[i]);
      millionaire->send_digit_ots(bitlength, tables.rows.data(), num_cmps, 2);
    } else {
      std::vector<uint8_t> choice(static_cast<size_t>(num_cmps));
      for (int64_t i = 0; i < num_cmps; ++i) choice[i] = static_cast<uint8_t>(data[i] & mask);
      millionaire->recv_digit_ots(bitlength, res_cmp, choice.data(), num_cmps, 2);
      for (int64_t i = 0; i < num_cmps; ++i) {
        // The equality bit has to be read before the shift below drops it.
        res_eq[i] = res_cmp[i] & 1;
        res_cmp[i] >>= 1;
      }
    }
  }

  void compare_long(uint8_t* res_cmp, uint8_t* res_eq, const uint64_t* data, int64_t num_cmps, bool gt) {
    const int64_t n = vesk::round_up(num_cmps, 8);
    const size_t leaves = static_cast<size_t>(digit_count) * n;
    std::vector<uint8_t> digits = millionaire->digit_matrix(data, num_cmps, n), leaf_cmp(leaves), leaf_eq(leaves);
    if (party == ALICE) {
      vesk::random_bits(triple_gen->prg, leaf_cmp.data(), leaves);
      vesk::random_bits(triple_gen->prg, leaf_eq.data(), leaves);
      vesk::MessageTables tables(leaves, digit_range);
      // Digit 0 needs its equality bit too, since eq is the AND over all digits. For 10 bits in
      // radix 4 the top digit has 2 bits, so its rows fill 4 messages instead of 16, matching the
      // narrower OT in send_leaves.
      for (size_t m = 0; m < leaves; ++m)
        for (int k = 0; k < leaf_range(m, n); ++k) tables.rows[m][k] = leaf_message(gt, digits[m], k, leaf_cmp[m], leaf_eq[m]);
      send_leaves(tables.rows.data(), n, 2);
    } else {
      recv_leaves(leaf_cmp.data(), digits.data(), n, 2);
      for (size_t m = 0; m < leaves; ++m) {
        leaf_eq[m] = leaf_cmp[m] & 1;
        leaf_cmp[m] >>= 1;
      }
    }
    traverse_and_compute_ANDs(n, leaf_eq.data(), leaf_cmp.data());
    if (num_cmps > 0) {
      std::memcpy(res_cmp, leaf_cmp.data(), static_cast<size_t>(num_cmps));
      std::memcpy(res_eq, leaf_eq.data(), static_cast<size_t>(num_cmps));
    }
  }
};
