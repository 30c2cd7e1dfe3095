/*
 * Turns additive shares modulo p into fresh shares of the same value, or of 0 when it is negative.
 * relu gets XOR shares z of the sign from drelu_field, then each party builds a message pair
 * ordered by its z and picks with that z from the peer's pair. Both parties must call it with the
 * same num_relu.
 */
#pragma once
// ReLU on shares modulo a prime p: the sign bit from DReLU, then one chosen-message OT per value in
// each direction at once selects either the masked share or the bare mask.
#include <cstdint>
#include <vector>

#include "NonLinear/drelu-field.h"
#include "NonLinear/relu-interface.h"
#include "NonLinear/selection.h"

template <typename type>
class ReLUFieldProtocol : public ReLUProtocol<type> {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  TripleGenerator* triple_gen;
  DReLUFieldProtocol* drelu_field;
  int party;
  int algeb;
  int l;
  int beta;
  uint64_t p;

  ReLUFieldProtocol(int party, int algeb, vesk::IOPack* iopack, int l, int beta, uint64_t p, vesk::OTPack* otpack)
      : iopack(iopack), otpack(otpack), party(party), algeb(algeb), l(l), beta(beta), p(p) {
    triple_gen = new TripleGenerator(iopack, otpack);
    drelu_field = new DReLUFieldProtocol(party, l + 1, beta, p, iopack, otpack);
  }
  ReLUFieldProtocol(const ReLUFieldProtocol&) = delete;
  ReLUFieldProtocol& operator=(const ReLUFieldProtocol&) = delete;
  ~ReLUFieldProtocol() override {
    delete triple_gen;
    delete drelu_field;
  }

  void relu(type* result, type* share, int num_relu, uint8_t* drelu_res = nullptr, bool skip_ot = false) override {
    const size_t n = static_cast<size_t>(num_relu);
    std::vector<uint8_t> z(n);
    drelu_field->compute_drelu(z.data(), share, num_relu);
    if (drelu_res != nullptr) std::copy(z.begin(), z.end(), drelu_res);
    if (skip_ot) return;

    std::vector<uint64_t> r(n);
    triple_gen->prg->random_mod_p<uint64_t>(r.data(), n, p);
    std::vector<uint64_t> msg(2 * n), received(n);
    for (size_t j = 0; j < n; ++j) {
      const uint64_t a = (share[j] % p + p - r[j]) % p;
      const uint64_t c = (p - r[j]) % p;
      // The peer's bit hits this slot only when both z agree, meaning not negative. With p = 17,
      // shares 9 and 13 (value 5) and masks 4 and 2, the messages are 5 and 11.
      msg[2 * j + z[j]] = a;
      msg[2 * j + (1 - z[j])] = c;
    }
    select_both_directions(party, otpack, msg.data(), z.data(), received.data(), num_relu, l);
    // Adding the own mask cancels it in the peer's result: 11 + 4 = 15 and 5 + 2 = 7 sum to 5
    // modulo 17.
    for (size_t j = 0; j < n; ++j) result[j] = static_cast<type>((received[j] + r[j]) % p);
  }
};
