// A peer that goes away while the channels are being opened ends the survivor's start-up at once.
#include <gtest/gtest.h>

#include "support/stand_in.h"
#include "utils/io_pack.h"

using namespace vesk;

TEST(StartupPeerGone, ClosingOrResettingAConnectedChannelEndsTheSurvivorWithStatusOne) {
  struct Case {
    const char* name;
    int leaver;
    int channels;  // opened by the leaver before it goes
    bool reset;
    int packs;  // the survivor's, opened with one watch
  } cases[] = {
      {"ALICE accepts the first channel and closes", ALICE, 1, false, 1},
      {"BOB connects the first channel and closes", BOB, 1, false, 1},
      {"ALICE resets the first channel", ALICE, 1, true, 1},
      {"BOB resets the first two channels", BOB, 2, true, 1},
      // The survivor waits for thread 1's first channel; thread 0's pack is the one that closes.
      {"ALICE leaves after a whole pack", ALICE, 3, false, 2},
      {"BOB leaves after a whole pack", BOB, 3, true, 2},
  };
  for (const auto& c : cases) {
    const auto res = vesk_test::run_against_stand_in(c.leaver, c.channels, c.reset, [&](int party, int port) {
      StartupWatch watch;
      for (int t = 0; t < c.packs; ++t) new IOPack(party, port + t, "127.0.0.1", &watch);
    });
    EXPECT_TRUE(vesk_test::survivor_reported_close(res, c.leaver, c.channels)) << c.name;
  }
}
