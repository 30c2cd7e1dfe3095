#pragma once
// The selection step shared by ReLU and argmax: each party offers, per element, the message pair
// msg[2j], msg[2j+1] and chooses with its own sign-bit share z[j]. ALICE sends on the straight OT
// instance (first channel) while BOB sends on the reversed one (second channel).
#include <cstdint>
#include <vector>

#include "OT/ot-pack.h"
#include "utils/constants.h"
#include "utils/two_directions.h"

inline void select_both_directions(int party, vesk::OTPack* otpack, uint64_t* msg, uint8_t* z,
                                   uint64_t* received, int n, int l) {
  std::vector<uint64_t*> pairs(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) pairs[j] = msg + 2 * static_cast<size_t>(j);
  auto send = [&](auto* ot) { ot->send_impl(pairs.data(), n, l); };
  auto recv = [&](auto* ot) { ot->recv_impl(received, z, n, l); };
  vesk::run_both_directions(
      [&] { party == ALICE ? send(otpack->iknp_straight) : recv(otpack->iknp_straight); },
      [&] { party == ALICE ? recv(otpack->iknp_reversed) : send(otpack->iknp_reversed); });
}
