#pragma once
// The share exchange behind the array reveals: ALICE's shares travel on the first channel, BOB's
// on the second. A reveal to both parties runs the two directions at once, so neither party waits
// for the other's send before it receives.
#include <cstddef>

#include "utils/constants.h"
#include "utils/io_pack.h"
#include "utils/two_directions.h"

namespace vesk::arrays {

// Whether `party` learns the values of a reveal to party_out (ALICE, BOB or PUBLIC).
inline bool receives_reveal(int party, int party_out) { return party_out == PUBLIC || party_out == party; }

// Sends this party's `bytes` bytes of shares where party_out (ALICE, BOB or PUBLIC) asks for
// them, and receives the peer's into `received` where this party is a receiver. Returns whether
// it received.
inline bool exchange_shares(IOPack* iopack, int party, int party_out, const void* mine, void* received,
                            size_t bytes) {
  const bool to_bob = party_out != ALICE, to_alice = party_out != BOB;
  const bool receives = receives_reveal(party, party_out);
  if (bytes == 0) return receives;
  auto straight = [&] {
    if (party == ALICE) iopack->io->send_data(mine, bytes), iopack->io->flush();
    else iopack->io->recv_data(received, bytes);
  };
  auto reversed = [&] {
    if (party == BOB) iopack->io_rev->send_data(mine, bytes), iopack->io_rev->flush();
    else iopack->io_rev->recv_data(received, bytes);
  };
  if (to_bob && to_alice) run_both_directions(straight, reversed);
  else if (to_bob) straight();
  else reversed();
  return receives;
}

}  // namespace vesk::arrays
