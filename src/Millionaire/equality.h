#pragma once
// Equality test: XOR shares of [x_ALICE = x_BOB] on the low `bitlength` bits, one leaf bit per
// digit and an AND tree with one AND per node.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Millionaire/millionaire.h"

class Equality {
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

  Equality(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, int bitlength = 32, int radix_base = 4)
      : iopack(iopack), otpack(otpack), party(party) {
    millionaire = new MillionaireProtocol(party, iopack, otpack, bitlength, radix_base);
    triple_gen = millionaire->triple_gen;
    configure(bitlength, radix_base);
  }
  Equality(const Equality&) = delete;
  Equality& operator=(const Equality&) = delete;
  ~Equality() { delete millionaire; }

  void configure(int bitlength, int radix_base) {
    millionaire->configure(bitlength, radix_base);
    this->bitlength = bitlength;
    this->radix_base = radix_base;
    top_digit_bits = millionaire->top_digit_bits;
    digit_range = millionaire->digit_range;
    digit_count = millionaire->digit_count;
    num_triples = digit_count - 1;
    digit_mask = millionaire->digit_mask;
    top_digit_mask = millionaire->top_digit_mask;
  }

  void check_equality(uint8_t* res_eq, uint64_t* data, int num_cmps, int bitlength, int radix_base = 4) {
    configure(bitlength, radix_base);
    if (bitlength <= radix_base) check_short(res_eq, data, num_cmps);
    else check_long(res_eq, data, num_cmps);
  }

  void traverse_and_compute_ANDs(int num_cmps, uint8_t* leaf_eq) {
    const int n = num_cmps;
    const size_t nb = static_cast<size_t>(n) / 8;
    const int total = num_triples * n;
    Triple triples(total, true, 0);
    triple_gen->generate(party, triples.a_bits, triples.b_bits, triples.c_bits, total,
                         TripleGenMethod::Kkot16Independent, true, 0);
    const size_t bytes = static_cast<size_t>(num_triples) * nb;
    std::vector<uint8_t> e_own(bytes), f_own(bytes), e(bytes), f(bytes);
    auto leaf = [&](int digit) { return leaf_eq + static_cast<size_t>(digit) * n; };

    int node = 0;
    for (int i = 1; i < digit_count; i *= 2) {
      const int first = node;
      for (int j = 0; j + i < digit_count; j += 2 * i, ++node)
        millionaire->AND_step_1(&e_own[node * nb], &f_own[node * nb], leaf(j), leaf(j + i),
                                triples.a_bits + node * nb, triples.b_bits + node * nb, n);
      millionaire->exchange({{first * nb, (node - first) * nb}}, e_own, f_own, e, f);
      node = first;
      for (int j = 0; j + i < digit_count; j += 2 * i, ++node)
        millionaire->AND_step_2(leaf(j), &e[node * nb], &f[node * nb], triples.a_bits + node * nb,
                                triples.b_bits + node * nb, triples.c_bits + node * nb, n);
    }
  }

 private:
  void send_leaves(int bits, uint8_t** tables, int n) {
    if (bits == 1) otpack->iknp_straight->send_impl(tables, n, 1);
    else otpack->kkot[bits - 1]->send_impl(tables, n, 1);
  }
  void recv_leaves(int bits, uint8_t* out, uint8_t* choices, int n) {
    if (bits == 1) otpack->iknp_straight->recv_impl(out, choices, n, 1);
    else otpack->kkot[bits - 1]->recv_impl(out, choices, n, 1);
  }

  void check_short(uint8_t* res_eq, const uint64_t* data, int num_cmps) {
    const int N = 1 << bitlength;
    const uint64_t mask = static_cast<uint64_t>(N - 1);
    if (party == ALICE) {
      vesk::PRG128 prg;
      prg.random_data(res_eq, num_cmps);
      vesk::low_bits_inplace(res_eq, static_cast<size_t>(num_cmps));
      std::vector<uint8_t> flat(static_cast<size_t>(num_cmps) * N);
      std::vector<uint8_t*> tables(static_cast<size_t>(num_cmps));
      for (int i = 0; i < num_cmps; ++i) {
        tables[i] = flat.data() + static_cast<size_t>(i) * N;
        for (int k = 0; k < N; ++k)
          tables[i][k] = static_cast<uint8_t>((static_cast<int>(data[i] & mask) == k) ^ res_eq[i]);
      }
      send_leaves(bitlength, tables.data(), num_cmps);
    } else {
      std::vector<uint8_t> choice(static_cast<size_t>(num_cmps));
      for (int i = 0; i < num_cmps; ++i) choice[i] = static_cast<uint8_t>(data[i] & mask);
      recv_leaves(bitlength, res_eq, choice.data(), num_cmps);
      vesk::low_bits_inplace(res_eq, static_cast<size_t>(num_cmps));
    }
  }

  void check_long(uint8_t* res_eq, const uint64_t* data_in, int num_cmps) {
    const int n = ((num_cmps + 7) / 8) * 8;
    std::vector<uint64_t> data(static_cast<size_t>(n), 0);
    if (num_cmps > 0) std::memcpy(data.data(), data_in, sizeof(uint64_t) * static_cast<size_t>(num_cmps));
    const size_t leaves = static_cast<size_t>(digit_count) * n;
    const size_t low_leaves = top_digit_bits == 0 ? leaves : leaves - static_cast<size_t>(n);
    std::vector<uint8_t> digits(leaves), leaf_eq(leaves);
    for (int j = 0; j < digit_count; ++j)
      for (int i = 0; i < n; ++i) digits[static_cast<size_t>(j) * n + i] = millionaire->digit_of(data[i], j);

    if (party == ALICE) {
      triple_gen->prg->random_data(leaf_eq.data(), static_cast<int>(leaves));
      vesk::low_bits_inplace(leaf_eq.data(), leaves);
      std::vector<uint8_t> flat(leaves * digit_range);
      std::vector<uint8_t*> tables(leaves);
      for (size_t m = 0; m < leaves; ++m) {
        tables[m] = flat.data() + m * digit_range;
        const int range = m < low_leaves ? digit_range : (1 << top_digit_bits);
        for (int k = 0; k < range; ++k) tables[m][k] = static_cast<uint8_t>((digits[m] == k) ^ leaf_eq[m]);
      }
      send_leaves(radix_base, tables.data(), static_cast<int>(low_leaves));
      if (low_leaves < leaves) send_leaves(top_digit_bits, tables.data() + low_leaves, n);
    } else {
      recv_leaves(radix_base, leaf_eq.data(), digits.data(), static_cast<int>(low_leaves));
      if (low_leaves < leaves) recv_leaves(top_digit_bits, leaf_eq.data() + low_leaves, digits.data() + low_leaves, n);
      vesk::low_bits_inplace(leaf_eq.data(), leaves);
    }
    traverse_and_compute_ANDs(n, leaf_eq.data());
    if (num_cmps > 0) std::memcpy(res_eq, leaf_eq.data(), static_cast<size_t>(num_cmps));
  }
};
