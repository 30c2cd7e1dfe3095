/*
 * Decides whether a shared field element lies in the upper half of the field by comparing ALICE's
 * two thresholds with one shifted share of BOB. The first comparison tells whether the sum of
 * shares wraps past p, the second whether the reduced sum exceeds p_2 under the wrap that ALICE's
 * share suggests. Because BOB's operand is common to both, one OT per digit serves the two leaves,
 * and the tree then treats them as neighbouring items. Shares must be below p, and l must have
 * room for p + p_2 - 1, the largest operand.
 */
#pragma once
// Sign bit of values shared modulo a prime p: XOR shares of 1 when (x + y) mod p > (p - 1)/2.
// Two comparisons per value on (bits of p) + 1 bits share one leaf OT per digit and one AND tree;
// a final 1-out-of-4 OT turns their results into the sign bit.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Millionaire/millionaire.h"
#include "utils/array_size.h"
#include "utils/check.h"

class DReLUFieldProtocol {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  TripleGenerator* triple_gen;
  MillionaireProtocol* millionaire;
  int party;
  int l;
  int top_digit_bits;
  int beta;
  int digit_range;
  int digit_count;
  uint8_t digit_mask;
  uint8_t top_digit_mask;
  uint64_t p;
  uint64_t p_2;

  DReLUFieldProtocol(int party, int l, int beta, uint64_t p, vesk::IOPack* iopack, vesk::OTPack* otpack)
      : iopack(iopack), otpack(otpack), party(party), l(l), beta(beta), p(p), p_2((p - 1) / 2) {
    millionaire = new MillionaireProtocol(party, iopack, otpack, l, beta);
    triple_gen = millionaire->triple_gen;
    top_digit_bits = millionaire->top_digit_bits;
    digit_range = millionaire->digit_range;
    digit_count = millionaire->digit_count;
    digit_mask = millionaire->digit_mask;
    top_digit_mask = millionaire->top_digit_mask;
  }
  DReLUFieldProtocol(const DReLUFieldProtocol&) = delete;
  DReLUFieldProtocol& operator=(const DReLUFieldProtocol&) = delete;
  ~DReLUFieldProtocol() { delete millionaire; }

  // Counted in 64 bits: the leaves (2 digit_count a value) and the tree's triples pass INT_MAX for
  // batches of more than 2^26 values at 41 bits.
  void compute_drelu(uint8_t* drelu_res, uint64_t* share, int num_relu) {
    // Two comparisons per value make a multiple of 4 here a multiple of 8 in the tree, which it
    // requires: 5 values become 8, hence 16 comparisons. The added zero shares are computed and
    // dropped.
    const int64_t size = vesk::round_up(num_relu, 4);
    std::vector<uint64_t> x(static_cast<size_t>(size), 0);
    if (num_relu > 0) std::memcpy(x.data(), share, sizeof(uint64_t) * static_cast<size_t>(num_relu));
    std::vector<uint8_t> out(static_cast<size_t>(size));
    VESK_ASSERT((beta <= 8) && "Base beta > 8 is not implemented");
    // The digit helpers and the tree read the settings of millionaire, which its other entry
    // points may change, so they are restored to match the copies held here.
    millionaire->configure(l, beta);

    const size_t cmps = 2 * static_cast<size_t>(size);
    const size_t leaves = static_cast<size_t>(digit_count) * cmps;
    const size_t ots = static_cast<size_t>(digit_count) * size;
    std::vector<uint8_t> lt(leaves), eq(leaves);
    auto* leaf_ot = otpack->kkot[beta - 1];

    if (party == ALICE) {
      std::vector<uint8_t> digits(leaves);
      for (int64_t j = 0; j < size; ++j) {
        // BOB compares against y + p_2, so a0 < b reduces to p - 1 - x < y, that is x + y >= p.
        const uint64_t a0 = p + p_2 - 1 - x[j];
        // For x > p_2 the test becomes x + y - p > p_2, otherwise x + y > p_2. Both use p - 1 -
        // p_2 = p_2, which holds for odd p.
        const uint64_t a1 = x[j] > p_2 ? (2 * p - 1) - x[j] : (p - 1) - x[j];
        for (int k = 0; k < digit_count; ++k) {
          const size_t q = static_cast<size_t>(k) * cmps + 2 * static_cast<size_t>(j);
          digits[q] = millionaire->digit_of(a0, k);
          digits[q + 1] = millionaire->digit_of(a1, k);
        }
      }
      vesk::random_bits(triple_gen->prg, lt.data(), leaves);
      vesk::random_bits(triple_gen->prg, eq.data(), leaves);
      vesk::MessageTables tables(ots, digit_range);
      for (int k = 0; k < digit_count; ++k) {
        for (int64_t j = 0; j < size; ++j) {
          const size_t ot = static_cast<size_t>(k) * size + j;
          const size_t q = static_cast<size_t>(k) * cmps + 2 * static_cast<size_t>(j);
          uint8_t* t = tables.rows[ot];
          const int d0 = digits[q], d1 = digits[q + 1];
          for (int m = 0; m < digit_range; ++m) {
            const int lt0 = (d0 < m) ^ lt[q], lt1 = (d1 < m) ^ lt[q + 1];
            // The tree never reads equality at digit 0, so its message carries two bits; it still
            // travels in the common 4-bit length.
            if (k == 0) {
              t[m] = static_cast<uint8_t>(lt0 * 2 + lt1);
            } else {
              const int eq0 = (d0 == m) ^ eq[q], eq1 = (d1 == m) ^ eq[q + 1];
              // Bits from high to low are lt0, lt1, eq0, eq1, the order BOB unpacks: masked bits
              // 1, 0, 0, 1 give 8 + 1 = 9.
              t[m] = static_cast<uint8_t>(lt0 * 8 + lt1 * 4 + eq0 * 2 + eq1);
            }
          }
        }
      }
      leaf_ot->send_impl(tables.rows.data(), static_cast<int64_t>(ots), 4);
    } else {
      std::vector<uint8_t> digits(ots), got(ots);
      for (int64_t j = 0; j < size; ++j) {
        const uint64_t b = x[j] + p_2;
        for (int k = 0; k < digit_count; ++k) digits[static_cast<size_t>(k) * size + j] = millionaire->digit_of(b, k);
      }
      leaf_ot->recv_impl(got.data(), digits.data(), static_cast<int64_t>(ots), 4);
      for (int k = 0; k < digit_count; ++k) {
        for (int64_t j = 0; j < size; ++j) {
          const uint8_t c = got[static_cast<size_t>(k) * size + j];
          const size_t q = static_cast<size_t>(k) * cmps + 2 * static_cast<size_t>(j);
          if (k == 0) {
            lt[q] = (c >> 1) & 1;
            lt[q + 1] = c & 1;
          } else {
            lt[q] = (c >> 3) & 1;
            lt[q + 1] = (c >> 2) & 1;
            eq[q] = (c >> 1) & 1;
            eq[q + 1] = c & 1;
          }
        }
      }
    }

    // lt[2j] = [A0 < B] = [x + y >= p], lt[2j+1] = [A1 < B].
    millionaire->traverse_and_compute_ANDs(static_cast<int64_t>(cmps), eq.data(), lt.data());

    auto* select_ot = otpack->kkot[1];
    if (party == ALICE) {
      vesk::random_bits(triple_gen->prg, out.data(), static_cast<size_t>(size));
      vesk::MessageTables tables(static_cast<size_t>(size), 4);
      for (int64_t j = 0; j < size; ++j) {
        uint8_t* t = tables.rows[j];
        const int a = lt[2 * j], e = lt[2 * j + 1];
        const bool low = x[j] <= p_2;
        for (int i = 0; i < 4; ++i) {
          // Entry i assumes BOB's shares are i & 1 and i >> 1, the same order as his choice below,
          // so the entry he picks holds the true bits.
          const int c0 = a ^ (i & 1), c1 = e ^ (i >> 1);
          // A low x that wraps lands below x, so it is not negative; a high x without a wrap is
          // already above p_2. For p = 7, x = 5, y = 4: a0 = 4, a1 = 8, b = 7, so c0 = 1, c1 = 0
          // and the sign is 0, as 9 mod 7 = 2. For x = 2, y = 3 the bits are 0 and 1 and the sign
          // is 1, as 5 > 3.
          const int sign = low ? (c1 & !c0) : !(c0 & !c1);
          t[i] = static_cast<uint8_t>(out[j] ^ sign);
        }
      }
      select_ot->send_impl(tables.rows.data(), size, 1);
    } else {
      std::vector<uint8_t> choice(static_cast<size_t>(size));
      for (int64_t j = 0; j < size; ++j) choice[j] = static_cast<uint8_t>(2 * lt[2 * j + 1] + lt[2 * j]);
      select_ot->recv_impl(out.data(), choice.data(), size, 1);
    }
    if (num_relu > 0) std::memcpy(drelu_res, out.data(), static_cast<size_t>(num_relu));
  }
};
