#pragma once
// Comparison that also yields equality: XOR shares of gt = [x_ALICE > x_BOB] and eq = [x_ALICE =
// x_BOB]. Every tree node computes both bits with two ANDs sharing the operand eq_high, so the node
// uses a pair of correlated triples (one 1-out-of-8 OT) instead of two independent ones.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Millionaire/millionaire.h"

class MillionaireWithEquality {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  TripleGenerator* triple_gen;
  MillionaireProtocol* millionaire;
  int party;
  int bitlength;
  int top_digit_bits;
  int radix_base;
  int digit_range;
  int digit_count;
  int num_triples;
  uint8_t digit_mask;
  uint8_t top_digit_mask;

  MillionaireWithEquality(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, int bitlength = 32,
                          int radix_base = 4)
      : iopack(iopack), otpack(otpack), party(party) {
    millionaire = new MillionaireProtocol(party, iopack, otpack, bitlength, radix_base);
    triple_gen = millionaire->triple_gen;
    configure(bitlength, radix_base);
  }
  MillionaireWithEquality(const MillionaireWithEquality&) = delete;
  MillionaireWithEquality& operator=(const MillionaireWithEquality&) = delete;
  ~MillionaireWithEquality() { delete millionaire; }

  void configure(int bitlength, int radix_base) {
    millionaire->configure(bitlength, radix_base);
    this->bitlength = bitlength;
    this->radix_base = radix_base;
    top_digit_bits = millionaire->top_digit_bits;
    digit_range = millionaire->digit_range;
    digit_count = millionaire->digit_count;
    num_triples = 2 * digit_count - 2;
    digit_mask = millionaire->digit_mask;
    top_digit_mask = millionaire->top_digit_mask;
  }

  // greater_than false gives [x_ALICE < x_BOB] in res_cmp instead.
  void compare_with_eq(uint8_t* res_cmp, uint8_t* res_eq, uint64_t* data, int num_cmps, int bitlength,
                       bool greater_than = true, int radix_base = 4) {
    configure(bitlength, radix_base);
    if (bitlength <= radix_base) compare_short(res_cmp, res_eq, data, num_cmps, greater_than);
    else compare_long(res_cmp, res_eq, data, num_cmps, greater_than);
  }

  void traverse_and_compute_ANDs(int num_cmps, uint8_t* leaf_eq, uint8_t* leaf_cmp) {
    const int n = num_cmps;
    const size_t nb = static_cast<size_t>(n) / 8;
    const int total = num_triples * n;
    Triple triples(total, true, n);
    triple_gen->generate(party, triples.a_bits, triples.b_bits, triples.c_bits, total,
                         TripleGenMethod::Kkot8Correlated, true, n);
    const size_t bytes = static_cast<size_t>(num_triples) * nb;
    std::vector<uint8_t> e_own(bytes), f_own(bytes), e(bytes), f(bytes);
    auto leaf = [&](uint8_t* arr, int digit) { return arr + static_cast<size_t>(digit) * n; };
    auto a = [&](int q) { return triples.a_bits + q * nb; };
    auto b = [&](int q) { return triples.b_bits + q * nb; };
    auto c = [&](int q) { return triples.c_bits + q * nb; };

    int node = 0;
    for (int i = 1; i < digit_count; i *= 2) {
      const int first = node;
      for (int j = 0; j + i < digit_count; j += 2 * i, ++node) {
        const int q = 2 * node;
        millionaire->AND_step_1(&e_own[q * nb], &f_own[q * nb], leaf(leaf_eq, j + i), leaf(leaf_cmp, j), a(q), b(q), n);
        millionaire->AND_step_1(&e_own[(q + 1) * nb], &f_own[(q + 1) * nb], leaf(leaf_eq, j + i), leaf(leaf_eq, j),
                                a(q + 1), b(q + 1), n);
      }
      millionaire->exchange({{2 * first * nb, 2 * (node - first) * nb}}, e_own, f_own, e, f);
      node = first;
      for (int j = 0; j + i < digit_count; j += 2 * i, ++node) {
        const int q = 2 * node;
        millionaire->AND_step_2(leaf(leaf_cmp, j), &e[q * nb], &f[q * nb], a(q), b(q), c(q), n);
        millionaire->AND_step_2(leaf(leaf_eq, j), &e[(q + 1) * nb], &f[(q + 1) * nb], a(q + 1), b(q + 1), c(q + 1), n);
        vesk::xor_bytes(leaf(leaf_cmp, j), leaf(leaf_cmp, j + i), static_cast<size_t>(n));
      }
    }
  }

 private:
  static bool relation(bool gt, int d, int k) { return gt ? d > k : d < k; }

  // Leaf message k for ALICE's digit d: (relation bit << 1) | equality bit, both masked by her shares.
  static uint8_t leaf_message(bool gt, int d, int k, uint8_t s_cmp, uint8_t s_eq) {
    return static_cast<uint8_t>(((relation(gt, d, k) ^ s_cmp) << 1) | ((d == k) ^ s_eq));
  }

  void compare_short(uint8_t* res_cmp, uint8_t* res_eq, const uint64_t* data, int num_cmps, bool gt) {
    const int N = 1 << bitlength;
    const uint64_t mask = static_cast<uint64_t>(N - 1);
    if (party == ALICE) {
      vesk::PRG128 prg;
      prg.random_data(res_cmp, num_cmps);
      vesk::low_bits_inplace(res_cmp, static_cast<size_t>(num_cmps));
      prg.random_data(res_eq, num_cmps);
      vesk::low_bits_inplace(res_eq, static_cast<size_t>(num_cmps));
      std::vector<uint8_t> flat(static_cast<size_t>(num_cmps) * N);
      std::vector<uint8_t*> tables(static_cast<size_t>(num_cmps));
      for (int i = 0; i < num_cmps; ++i) {
        tables[i] = flat.data() + static_cast<size_t>(i) * N;
        for (int k = 0; k < N; ++k) tables[i][k] = leaf_message(gt, static_cast<int>(data[i] & mask), k, res_cmp[i], res_eq[i]);
      }
      send_leaves(bitlength, tables.data(), num_cmps);
    } else {
      std::vector<uint8_t> choice(static_cast<size_t>(num_cmps));
      for (int i = 0; i < num_cmps; ++i) choice[i] = static_cast<uint8_t>(data[i] & mask);
      recv_leaves(bitlength, res_cmp, choice.data(), num_cmps);
      for (int i = 0; i < num_cmps; ++i) {
        res_eq[i] = res_cmp[i] & 1;
        res_cmp[i] >>= 1;
      }
    }
  }

  // OTs of 2-bit messages over a digit of `bits` bits: 1-out-of-2 IKNP for one bit, else KKOT.
  void send_leaves(int bits, uint8_t** tables, int n) {
    if (bits == 1) otpack->iknp_straight->send_impl(tables, n, 2);
    else otpack->kkot[bits - 1]->send_impl(tables, n, 2);
  }
  void recv_leaves(int bits, uint8_t* out, uint8_t* choices, int n) {
    if (bits == 1) otpack->iknp_straight->recv_impl(out, choices, n, 2);
    else otpack->kkot[bits - 1]->recv_impl(out, choices, n, 2);
  }

  void compare_long(uint8_t* res_cmp, uint8_t* res_eq, const uint64_t* data_in, int num_cmps, bool gt) {
    const int n = ((num_cmps + 7) / 8) * 8;
    std::vector<uint64_t> data(static_cast<size_t>(n), 0);
    if (num_cmps > 0) std::memcpy(data.data(), data_in, sizeof(uint64_t) * static_cast<size_t>(num_cmps));
    const size_t leaves = static_cast<size_t>(digit_count) * n;
    const size_t low_leaves = top_digit_bits == 0 ? leaves : leaves - static_cast<size_t>(n);
    std::vector<uint8_t> digits(leaves), leaf_cmp(leaves), leaf_eq(leaves);
    for (int j = 0; j < digit_count; ++j)
      for (int i = 0; i < n; ++i) digits[static_cast<size_t>(j) * n + i] = millionaire->digit_of(data[i], j);

    if (party == ALICE) {
      triple_gen->prg->random_data(leaf_cmp.data(), static_cast<int>(leaves));
      vesk::low_bits_inplace(leaf_cmp.data(), leaves);
      triple_gen->prg->random_data(leaf_eq.data(), static_cast<int>(leaves));
      vesk::low_bits_inplace(leaf_eq.data(), leaves);
      std::vector<uint8_t> flat(leaves * digit_range);
      std::vector<uint8_t*> tables(leaves);
      for (size_t m = 0; m < leaves; ++m) {
        tables[m] = flat.data() + m * digit_range;
        const int range = m < low_leaves ? digit_range : (1 << top_digit_bits);
        for (int k = 0; k < range; ++k) tables[m][k] = leaf_message(gt, digits[m], k, leaf_cmp[m], leaf_eq[m]);
      }
      send_leaves(radix_base, tables.data(), static_cast<int>(low_leaves));
      if (low_leaves < leaves) send_leaves(top_digit_bits, tables.data() + low_leaves, n);
    } else {
      recv_leaves(radix_base, leaf_cmp.data(), digits.data(), static_cast<int>(low_leaves));
      if (low_leaves < leaves) recv_leaves(top_digit_bits, leaf_cmp.data() + low_leaves, digits.data() + low_leaves, n);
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
