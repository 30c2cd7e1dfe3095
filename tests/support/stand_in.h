#pragma once
// A stand-in for one party at start-up, for runs whose peer goes away while the channels are being
// opened: it opens the first channels of the start-up order (thread 0's io, io_rev and io_GC on
// port, port + 50 and port + 100, then thread 1's, ...) and leaves, closing them or resetting them,
// or stays without a word, as a peer that runs fewer threads does.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/net_io.h"

namespace vesk_test {

inline int stand_in_opens_and_leaves(int party, int port, int channels, bool reset = false) {
  std::vector<std::unique_ptr<vesk::NetIO>> open;
  for (int k = 0; k < channels; ++k) {
    const int p = port + k / 3 + 50 * (k % 3);
    open.emplace_back(new vesk::NetIO(party == vesk::ALICE ? nullptr : "127.0.0.1", p, k % 3 == 2));
  }
  if (reset)
    for (auto& io : open) {
      const linger abort_on_close{1, 0};  // close sends a reset instead of an orderly end
      setsockopt(io->fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    }
  return 0;
}

// A stand-in that opens the first channels and stays silent until the other party leaves.
inline int stand_in_opens_and_stays(int party, int port, int channels) {
  std::vector<std::unique_ptr<vesk::NetIO>> open;
  for (int k = 0; k < channels; ++k) {
    const int p = port + k / 3 + 50 * (k % 3);
    open.emplace_back(new vesk::NetIO(party == vesk::ALICE ? nullptr : "127.0.0.1", p, k % 3 == 2));
  }
  for (;;) {
    char byte;
    const ssize_t n = ::recv(open[0]->fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return 0;
  }
}

// The survivor's report, for the channel on `port`.
inline std::string closed_during_startup(int port) {
  return "error: connection on port " + std::to_string(port) + " closed by the peer during start-up\n";
}

// `leaver` opens `channels` channels and leaves; the other party runs `start`, which does not
// return, since its peer never opens the last channel. A survivor that waits for ever shows as a
// time-out.
inline ProcessPair run_against_stand_in(int leaver, int channels, bool reset,
                                        const std::function<void(int party, int port)>& start) {
  return run_processes(
      [&](int party, int port) {
        if (party == leaver) return stand_in_opens_and_leaves(party, port, channels, reset);
        start(party, port);
        return 0;
      },
      std::chrono::seconds(10));
}

// The leaver left cleanly and the survivor ended with status 1 and the one-line report naming one
// of the channels the leaver had opened (all of them are gone).
inline ::testing::AssertionResult survivor_reported_close(const ProcessPair& res, int leaver, int channels) {
  const ProcessResult& gone = leaver == vesk::ALICE ? res.alice : res.bob;
  const ProcessResult& left = leaver == vesk::ALICE ? res.bob : res.alice;
  if (!gone.exited(0)) return ::testing::AssertionFailure() << "the stand-in failed: " << gone.err;
  if (!left.exited(1))
    return ::testing::AssertionFailure() << "survivor: status " << left.exit_status << " signal " << left.signal
                                         << (left.timed_out ? " timed out" : "") << " err " << left.err;
  for (int k = 0; k < channels; ++k)
    if (left.err == closed_during_startup(res.port + k / 3 + 50 * (k % 3))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "survivor's report: " << left.err;
}

// ALICE ran `alice_nt` threads and BOB `bob_nt`, a later thread's channel waiting at most `window`
// ("1 s"): both ended with status 1, one of them naming a later thread and one of its ports that
// its peer had not opened and saying that both must use the same nt, the other reporting the connection its peer's
// end closed or reset, or naming such a port too. Unloaded, the party with more threads names
// thread min(nt) and its first port, the first its peer never opens; under load a peer still busy
// with an earlier thread can outlast the window, and then either party names that thread instead.
inline ::testing::AssertionResult both_ended_over_thread_counts(const ProcessPair& res, int alice_nt, int bob_nt,
                                                                const std::string& window) {
  for (const ProcessResult* r : {&res.alice, &res.bob})
    if (!r->exited(1))
      return ::testing::AssertionFailure() << (r == &res.alice ? "ALICE" : "BOB") << ": status " << r->exit_status
                                           << " signal " << r->signal << (r->timed_out ? " timed out" : "") << " err "
                                           << r->err;
  auto names_a_thread = [&](const ProcessResult& r) {
    for (int t = 1; t <= std::min(alice_nt, bob_nt); ++t)
      for (int channel = 0; channel < 3; ++channel)
        if (r.err.find("error: the peer has not opened port " + std::to_string(res.port + t + 50 * channel) +
                       " (thread " + std::to_string(t) + ") within " + window + ", ") != std::string::npos &&
            r.err.find("same nt") != std::string::npos)
          return true;
    return false;
  };
  const bool alice_named = names_a_thread(res.alice), bob_named = names_a_thread(res.bob);
  if (!alice_named && !bob_named)
    return ::testing::AssertionFailure() << "neither party named a thread (base port " << res.port << "); ALICE: " << res.alice.err
                                         << " BOB: " << res.bob.err;
  const ProcessResult& other = alice_named ? res.bob : res.alice;
  if (!(alice_named && bob_named) && other.err.find("connection on port ") == std::string::npos)
    return ::testing::AssertionFailure() << "the party that named no thread: " << other.err;
  return ::testing::AssertionSuccess();
}

// ALICE with `alice_nt` threads against BOB with `bob_nt`, the wait for a later thread's channel
// limited to `limit_ms` (0: the programs' own 10 s).
struct ThreadCounts {
  int alice_nt, bob_nt;
  int limit_ms = 1000;
};

// For each case, `start(party, port, nt)` runs an interface's start-up and a first exchange as two
// processes; both must end with status 1 within 30 s, as both_ended_over_thread_counts says.
inline void expect_thread_count_mismatch_ends(const std::vector<ThreadCounts>& cases,
                                              const std::function<void(int party, int port, int nt)>& start) {
  for (const ThreadCounts& c : cases) {
    const ProcessPair res = run_processes(
        [&](int role, int base_port) {
          if (c.limit_ms > 0) vesk::net_detail::later_thread_wait_ms = c.limit_ms;
          start(role, base_port, role == vesk::ALICE ? c.alice_nt : c.bob_nt);
          return 0;
        },
        seconds(30));
    const std::string window = vesk::net_detail::duration_text(c.limit_ms > 0 ? c.limit_ms : vesk::net_detail::later_thread_wait_ms);
    EXPECT_TRUE(both_ended_over_thread_counts(res, c.alice_nt, c.bob_nt, window))
        << "ALICE nt " << c.alice_nt << ", BOB nt " << c.bob_nt;
  }
}

// For both parties as the leaver: `start` runs an interface's start-up as the survivor, which the
// leaver's going after `channels` channels must end.
inline void expect_startup_ends_when_the_peer_leaves(int channels,
                                                     const std::function<void(int party, int port)>& start) {
  for (int leaver : {vesk::ALICE, vesk::BOB})
    EXPECT_TRUE(survivor_reported_close(run_against_stand_in(leaver, channels, false, start), leaver, channels))
        << "leaver " << leaver;
}

}  // namespace vesk_test
