/*
 * Computes ReLU on additive ring shares in two interactive stages that both parties must enter
 * with equal sizes. One comparison on the low bits, XORed with the local top bits, leaves each
 * party a share z of the sign; a two-way OT steered by z then yields fresh shares of the value or
 * of 0.
 */
#pragma once
// ReLU on shares modulo 2^l: the sign bit is the top bit of x_A + x_B, i.e. the XOR of both top
// bits and the carry out of the low l - 1 bits, which one millionaires' comparison gives.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Millionaire/millionaire.h"
#include "NonLinear/relu-interface.h"
#include "NonLinear/selection.h"

template <typename type>
class ReLURingProtocol : public ReLUProtocol<type> {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  TripleGenerator* triple_gen;
  MillionaireProtocol* millionaire;
  int party;
  int algeb;
  int l;
  int beta;
  int num_cmps = 0;
  uint64_t mask_l;
  uint64_t mask_low;

  ReLURingProtocol(int party, int algeb, vesk::IOPack* iopack, int l, int beta, vesk::OTPack* otpack)
      : iopack(iopack), otpack(otpack), party(party), algeb(algeb), l(l), beta(beta),
        mask_l(relu_mask_l(l)), mask_low((1ULL << (l - 1)) - 1) {
    millionaire = new MillionaireProtocol(party, iopack, otpack, 32, 4);
    // Borrowed from millionaire, so the destructor must not delete it separately.
    triple_gen = millionaire->triple_gen;
  }
  ReLURingProtocol(const ReLURingProtocol&) = delete;
  ReLURingProtocol& operator=(const ReLURingProtocol&) = delete;
  ~ReLURingProtocol() override { delete millionaire; }

  void relu(type* result, type* share, int num_relu, uint8_t* drelu_res = nullptr, bool skip_ot = false) override {
    if (algeb != RING) std::abort();
    num_cmps = num_relu;
    const size_t n = static_cast<size_t>(num_relu);
    std::vector<uint64_t> low(n);
    std::vector<uint8_t> z(n);
    for (size_t j = 0; j < n; ++j) {
      const uint64_t lo = share[j] & mask_low;
      // The low parts carry exactly when lo_A > mask_low - lo_B. For l = 4, lows 5 and 4 give 5 >
      // 3, a carry: 5 + 4 = 9 has its top bit set.
      low[j] = party == ALICE ? lo : mask_low - lo;
    }
    millionaire->compare(z.data(), low.data(), num_cmps, l - 1, true, false, beta);
    for (size_t j = 0; j < n; ++j) z[j] ^= static_cast<uint8_t>((share[j] >> (l - 1)) & 1);
    if (drelu_res != nullptr) std::copy(z.begin(), z.end(), drelu_res);
    if (skip_ot) return;

    std::vector<uint64_t> t(n), msg(2 * n), received(n);
    triple_gen->prg->random_data(t.data(), sizeof(uint64_t) * n);
    for (size_t j = 0; j < n; ++j) {
      // Differences may wrap modulo 2^64; this is harmless because 2^l divides 2^64.
      msg[2 * j + z[j]] = share[j] - t[j];
      msg[2 * j + (1 - z[j])] = 0 - t[j];
    }
    select_both_directions(party, otpack, msg.data(), z.data(), received.data(), num_relu, l);
    // t was subtracted from both offered messages, so adding it here cancels it across the two
    // results whichever message the peer chose.
    for (size_t j = 0; j < n; ++j) result[j] = static_cast<type>((received[j] + t[j]) & mask_l);
  }
};
