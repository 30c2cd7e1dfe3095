#pragma once
// A worker thread's OT instances: kkot[k-1] is the 1-out-of-2^k extension (k = 1..8) and
// iknp_straight the 1-out-of-2 extension, all with the pack's party on the first channel, and
// iknp_reversed the 1-out-of-2 extension with the opposite party on the second channel.
#include <cstdio>

#include "OT/split-iknp.h"
#include "OT/split-kkot.h"
#include "utils/constants.h"
#include "utils/io_pack.h"
#include "utils/net_io.h"

namespace vesk {

// Eager packs run all base OTs in the constructor; lazy packs announce themselves and leave every
// instance to set itself up at its first use.
enum class OTPackSetup { Eager, Lazy };

class OTPack {
 public:
  SplitKKOT<NetIO>* kkot[8] = {};
  SplitIKNP<NetIO>* iknp_straight = nullptr;
  SplitIKNP<NetIO>* iknp_reversed = nullptr;
  IOPack* iopack = nullptr;
  int party;
  bool do_setup;

  OTPack(IOPack* iopack, int party, bool do_setup = true, OTPackSetup mode = OTPackSetup::Eager)
      : iopack(iopack), party(party), do_setup(do_setup) {
    for (int k = 1; k <= 8; ++k) kkot[k - 1] = new SplitKKOT<NetIO>(party, iopack->io, 1 << k);
    iknp_straight = new SplitIKNP<NetIO>(party, iopack->io);
    iknp_reversed = new SplitIKNP<NetIO>(3 - party, iopack->io_rev);

    if (mode == OTPackSetup::Lazy) {
      this->do_setup = true;
      std::printf("do_base_ot:%d\n", static_cast<int>(this->do_setup));
      std::fflush(stdout);
      return;
    }
    if (!do_setup) return;
    // The order pairs each set-up with its counterpart in the peer's pack.
    if (party == ALICE) {
      kkot[0]->setup_send();
      iknp_straight->setup_send();
      iknp_reversed->setup_recv();
      for (int k = 1; k < 8; ++k) kkot[k]->setup_send();
    } else {
      kkot[0]->setup_recv();
      iknp_straight->setup_recv();
      iknp_reversed->setup_send();
      for (int k = 1; k < 8; ++k) kkot[k]->setup_recv();
    }
  }

  OTPack(const OTPack&) = delete;
  OTPack& operator=(const OTPack&) = delete;

  ~OTPack() {
    for (auto* k : kkot) delete k;
    delete iknp_straight;
    delete iknp_reversed;
  }
};

}  // namespace vesk
