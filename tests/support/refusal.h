#pragma once
// A refusal seen from both parties: each runs the call in a process of its own, with no channel set
// up, so that a call that reached a layer's frame or sent a byte would crash on the missing channel
// instead of exiting with its line. Both must end with status 1, the line on standard error and
// nothing on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/two_party.h"
#include "utils/constants.h"

namespace vesk_test {

// call(role) sets the process-wide party to role, and whatever else the interface reads, and calls
// the function that should refuse.
inline void expect_refused_by_both(const std::function<void(int role)>& call, const std::string& line) {
  for (int role : {vesk::ALICE, vesk::BOB}) {
    const auto res = run_process(
        [&] {
          call(role);
          return 0;
        },
        seconds(20));
    EXPECT_TRUE(res.exited(1)) << "party " << role << ": status " << res.exit_status << ", signal " << res.signal
                               << "\n" << res.err;
    EXPECT_NE(res.err.find(line + "\n"), std::string::npos) << "party " << role << ": " << res.err;
    EXPECT_EQ(res.out, "") << "party " << role;
  }
}

// Memory refused at one party alone: it ends with `line` and status 1, and its peer, left on a
// closed channel, with status 1 and one line naming the port, however many of its workers met the
// closed channel.
inline void expect_refused_alone(const ProcessResult& refused, const ProcessResult& peer, const std::string& line) {
  EXPECT_TRUE(refused.exited(1)) << "status " << refused.exit_status << ", signal " << refused.signal << "\n"
                                 << refused.err;
  EXPECT_NE(refused.err.find(line + "\n"), std::string::npos) << refused.err;
  EXPECT_TRUE(peer.exited(1)) << "peer: status " << peer.exit_status << ", signal " << peer.signal << "\n" << peer.err;
  EXPECT_NE(peer.err.find("on port "), std::string::npos) << peer.err;
  EXPECT_EQ(std::count(peer.err.begin(), peer.err.end(), '\n'), 1) << "peer: " << peer.err;
}

}  // namespace vesk_test
