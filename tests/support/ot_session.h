#pragma once
// Two parties with their channel bundle and an eagerly set-up OT pack, as a worker thread has them.
#include <functional>

#include "OT/ot-pack.h"
#include "support/two_party.h"
#include "utils/io_pack.h"

namespace vesk_test {

inline void with_ot_packs(const std::function<void(int party, vesk::IOPack* io, vesk::OTPack* ot)>& body,
                          seconds timeout = seconds(120)) {
  run_parties(
      [&](int party, int port) {
        vesk::IOPack iopack(party, port, "127.0.0.1");
        vesk::OTPack otpack(&iopack, party, true);
        body(party, &iopack, &otpack);
      },
      timeout);
}

}  // namespace vesk_test
