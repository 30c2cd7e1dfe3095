#pragma once
// The channels a party has already connected while it opens its remaining ones. Opening a channel
// waits without limit (BOB until ALICE listens, ALICE until BOB connects), so a peer that has
// gone would leave the wait without end; its closing or resetting a connected channel ends it.
// Once thread 0's channels are up the peer is running, so a later thread's channel it does not
// open within a limit means it runs fewer threads: that wait ends the run too.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "utils/error.h"

namespace vesk {

namespace net_detail {
// How long a channel of a thread after thread 0 may wait for the peer; tests lower it.
inline int later_thread_wait_ms = 10000;

// "60 s", "0.2 s", "11 min".
inline std::string duration_text(long long ms) {
  char text[32];
  if (ms >= 120000 && ms % 60000 == 0) std::snprintf(text, sizeof(text), "%lld min", ms / 60000);
  else if (ms % 1000 == 0) std::snprintf(text, sizeof(text), "%lld s", ms / 1000);
  else std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000);
  return text;
}
}  // namespace net_detail

class StartupWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Called before the channels of the pack on `port` are opened; the first pack is thread 0's,
  // and the packs of the other threads follow it on their ports.
  void begin_pack(int port) {
    if (first_port_ < 0) first_port_ = port;
    thread_ = port - first_port_;
    limit_ms_ = thread_ != 0 ? net_detail::later_thread_wait_ms : -1;
  }

  void add(int fd, int port) {
    // Only a hang-up is asked for: bytes the peer has already sent are no sign of its end.
    fds_.push_back({fd, POLLRDHUP, 0});
    ports_.push_back(port);
  }

  // Between BOB's attempts to connect `port`, begun at `since`: ends the run when the peer has
  // closed or reset a watched channel, or when a later thread's channel has waited too long.
  void check(int port, Clock::time_point since) const {
    poll_until(-1, Clock::now());
    if (limit_ms_ >= 0 && Clock::now() - since >= std::chrono::milliseconds(limit_ms_)) not_opened(port);
  }

  // Blocks until ALICE's listening socket `fd` on `port` has a pending connection, or until `until`
  // (Clock::time_point::max(): never), and then returns false. A peer that closes a watched channel
  // meanwhile, or a later thread's wait begun at `since` that lasts too long, ends the run.
  bool wait_readable(int fd, int port, Clock::time_point since, Clock::time_point until) const {
    const auto limit = limit_ms_ >= 0 ? since + std::chrono::milliseconds(limit_ms_) : Clock::time_point::max();
    if (poll_until(fd, std::min(limit, until))) return true;
    if (Clock::now() >= limit) not_opened(port);
    return false;
  }

 private:
  std::vector<pollfd> fds_;
  std::vector<int> ports_;
  int first_port_ = -1;
  int thread_ = 0;
  int limit_ms_ = -1;  // -1: no limit

  [[noreturn]] void not_opened(int port) const {
    fatal_line(
        "error: the peer has not opened port %d (thread %d) within %s, though thread 0 is connected: both "
        "parties must use the same nt (number of threads)\n",
        port, thread_, net_detail::duration_text(limit_ms_).c_str());
  }

  // False when `end` (Clock::time_point::max(): never) passed before `fd` became readable; a
  // past `end` looks once.
  bool poll_until(int fd, Clock::time_point end) const {
    std::vector<pollfd> p = fds_;
    if (fd >= 0) p.push_back({fd, POLLIN, 0});
    for (;;) {
      int wait_ms = -1;
      if (end != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      const int n = ::poll(p.data(), p.size(), wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;  // the accept or connect that follows reports the failure
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (p[i].revents & (POLLRDHUP | POLLHUP | POLLERR))
          fatal_line("error: connection on port %d closed by the peer during start-up\n", ports_[i]);
        if (p[i].revents & POLLNVAL) p[i].fd = -1;  // closed by its owner: nothing left to watch
      }
      if (fd < 0 || p.back().revents != 0) return true;
      if (wait_ms == 0) return false;
    }
  }
};

}  // namespace vesk
