// A peer that goes away while the channels are being opened ends the survivor's start-up at once.
#include <gtest/gtest.h>

#include <chrono>

#include "support/connect_warnings.h"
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

// A peer that has connected thread 0 but does not open a later thread's channels runs fewer
// threads: the survivor's wait for them is limited and ends the run, naming the port and thread.
// A warning interval shorter than the limit warns on the way and does not stretch the limit.
TEST(StartupThreadCount, APeerWithoutTheLaterThreadsChannelsEndsTheSurvivorWithStatusOne) {
  struct Case {
    const char* name;
    int survivor;
    int channels;  // opened by the peer, which then stays
    int packs;     // the survivor's
    int port_offset, thread;  // of the channel the survivor waits for
    int warning_ms = 0;  // for the survivor's last pack; 0: the 60 s, which this run never reaches
  } cases[] = {
      {"ALICE waits for BOB's thread 1", ALICE, 3, 2, 1, 1},
      {"BOB waits for ALICE's thread 1", BOB, 3, 2, 1, 1},
      {"BOB waits for ALICE's thread 2", BOB, 6, 3, 2, 2},
      {"ALICE waits for thread 1's second channel", ALICE, 4, 2, 51, 1},
      // A warning after 0.1 s, none due at 0.2 s, the end at 0.3 s.
      {"ALICE warns and still ends at the limit", ALICE, 3, 2, 1, 1, 100},
      {"BOB warns and still ends at the limit", BOB, 3, 2, 1, 1, 100},
  };
  const int saved = net_detail::later_thread_wait_ms;
  net_detail::later_thread_wait_ms = 300;
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto res = vesk_test::run_processes(
        [&](int party, int port) {
          if (party != c.survivor) return vesk_test::stand_in_opens_and_stays(party, port, c.channels);
          StartupWatch watch;
          for (int t = 0; t < c.packs; ++t) {
            if (t == c.packs - 1 && c.warning_ms > 0) net_detail::silent_peer_warning_ms = c.warning_ms;
            new IOPack(party, port + t, "127.0.0.1", &watch);
          }
          return 0;
        },
        std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - t0;
    const auto& survivor = c.survivor == ALICE ? res.alice : res.bob;
    const auto& stayer = c.survivor == ALICE ? res.bob : res.alice;
    EXPECT_TRUE(stayer.exited(0)) << c.name << ": " << stayer.err;
    EXPECT_TRUE(survivor.exited(1)) << c.name << ": status " << survivor.exit_status << " err " << survivor.err;
    const int waited_on = res.port + c.port_offset;
    const std::string warned =
        c.warning_ms > 0
            ? vesk_test::no_connection_warning(c.survivor, waited_on, net_detail::duration_text(c.warning_ms))
            : "";
    EXPECT_EQ(survivor.err, warned + "error: the peer has not opened port " + std::to_string(waited_on) +
                                " (thread " + std::to_string(c.thread) +
                                ") within 0.3 s, though thread 0 is connected: both parties must use the same nt "
                                "(number of threads)\n")
        << c.name;
    EXPECT_GE(took, std::chrono::milliseconds(300)) << c.name;
  }
  net_detail::later_thread_wait_ms = saved;
}
