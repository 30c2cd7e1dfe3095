#pragma once
// The channels a party has already connected while it opens its remaining ones. Opening a channel
// waits without limit (BOB until ALICE listens, ALICE until BOB connects), so a peer that has
// gone would leave the wait without end; its closing or resetting a connected channel ends it.
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "utils/error.h"

namespace vesk {

class StartupWatch {
 public:
  void add(int fd, int port) {
    // Only a hang-up is asked for: bytes the peer has already sent are no sign of its end.
    fds_.push_back({fd, POLLRDHUP, 0});
    ports_.push_back(port);
  }

  // Ends the run when the peer has closed or reset a watched channel.
  void check() const { poll_until(-1, 0); }

  // Blocks until `fd` is readable (a pending connection on a listening socket); a peer that
  // closes a watched channel meanwhile ends the run.
  void wait_readable(int fd) const { poll_until(fd, -1); }

 private:
  std::vector<pollfd> fds_;
  std::vector<int> ports_;

  void poll_until(int fd, int timeout_ms) const {
    std::vector<pollfd> p = fds_;
    if (fd >= 0) p.push_back({fd, POLLIN, 0});
    for (;;) {
      const int n = ::poll(p.data(), p.size(), timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // the accept or connect that follows reports the failure
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          std::fprintf(stderr, "error: connection on port %d closed by the peer during start-up\n", ports_[i]);
          fatal_exit(1);
        }
        if (p[i].revents & POLLNVAL) p[i].fd = -1;  // closed by its owner: nothing left to watch
      }
      if (fd < 0 || p.back().revents != 0) return;
    }
  }
};

}  // namespace vesk
