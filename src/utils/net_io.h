#pragma once
// One TCP connection to the peer, used as a raw byte stream without framing. ALICE (no address)
// listens and accepts one peer; BOB connects, retrying every millisecond until ALICE listens.
// ALICE takes the first connection on its port for BOB: the parties trust their network.
// A wait for the peer that lasts long (a receive, ALICE's accept, BOB's retries) says so on
// standard error and goes on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/error.h"
#include "utils/io_channel.h"
#include "utils/startup_watch.h"

namespace vesk {

namespace net_detail {

// A wait for the peer that lasts this long warns, and again every ten times as long while it
// goes on: a receive without a byte, ALICE's accept without a connection, BOB's retries without a
// listener; 0 or less: never. Read when a channel is opened and when it is connected; tests lower it.
inline int silent_peer_warning_ms = 60000;

// The intervals of silent_peer_warning_ms that one wait for the peer has lasted: a warning is due
// after the first and then after every tenth.
class WaitIntervals {
 public:
  using Clock = StartupWatch::Clock;

  explicit WaitIntervals(int interval_ms) : interval_ms_(interval_ms) {}

  // One more interval has passed: whether it calls for a warning.
  bool passed() { return ++passed_ % 10 == 1; }
  void restart() { passed_ = 0; }
  // The time waited, as a warning gives it.
  std::string waited() const { return duration_text(static_cast<long long>(passed_) * interval_ms_); }
  // For a wait begun at `since`, the end of the interval now running; max() without warnings.
  Clock::time_point next_end(Clock::time_point since) const {
    if (interval_ms_ <= 0) return Clock::time_point::max();
    return since + std::chrono::milliseconds(static_cast<long long>(passed_ + 1) * interval_ms_);
  }

 private:
  int interval_ms_;
  int passed_ = 0;
};

// Whether the connected socket's two ends are one. A client that connects to a port of its own
// machine on which nothing listens may be handed that port as its own, if it lies in the
// kernel's ephemeral range, and is then connected to itself.
inline bool connected_to_itself(int fd) {
  sockaddr_in mine{}, peer{};
  socklen_t ml = sizeof(mine), pl = sizeof(peer);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &ml) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  return mine.sin_family == AF_INET && peer.sin_family == AF_INET && mine.sin_port == peer.sin_port &&
         mine.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// Closes with a reset rather than an orderly end, so that the socket leaves no TIME_WAIT entry
// behind on its port.
inline void close_at_once(int fd) {
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
  ::close(fd);
}

}  // namespace net_detail

class NetIO : public IOChannel<NetIO> {
 public:
  static constexpr int kBufferSize = 16384;

  bool is_server = false;
  int listen_fd = -1;
  int fd = -1;
  FILE* stream = nullptr;
  char* buffer = nullptr;
  bool has_sent = false;
  std::string addr;
  int port = 0;
  uint64_t bytes_sent = 0;
  uint64_t num_rounds = 0;
  bool full_buffer = false;
  int last_call = 0;  // 0 none yet, 1 send, 2 receive
  uint64_t io_calls = 0;  // read, recv and write system calls of the unbuffered stream

  // `watch`, when given, holds the channels this party has connected so far: while this one is
  // being opened, the peer's closing any of them ends the run instead of waiting for ever, and
  // so does a wait beyond its limit for a channel of a thread after thread 0.
  NetIO(const char* address, int port, bool full_buffer = false, bool quiet = false,
        const StartupWatch* watch = nullptr)
      : port(port), full_buffer(full_buffer) {
    (void)quiet;
    // A write to a peer that has gone must end in our own error report, not in SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    is_server = (address == nullptr);
    if (is_server) {
      open_server(watch);
    } else {
      addr = address;
      open_client(watch);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A receive timeout costs nothing while bytes arrive; a read that meets it counts the wait.
    warning_ms_ = net_detail::silent_peer_warning_ms;
    if (warning_ms_ > 0) {
      const timeval tv{warning_ms_ / 1000, static_cast<suseconds_t>(warning_ms_ % 1000) * 1000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    stream = fdopen(fd, "wb+");
    if (stream == nullptr) system_failed("error: fdopen on the connected socket");
    buffer = static_cast<char*>(std::calloc(kBufferSize, 1));
    if (buffer == nullptr) fatal_line("error: out of memory for the buffer of the channel on port %d\n", port);
    setvbuf(stream, buffer, full_buffer ? _IOFBF : _IONBF, kBufferSize);
  }

  NetIO(const NetIO&) = delete;
  NetIO& operator=(const NetIO&) = delete;

  ~NetIO() {
    if (stream != nullptr) std::fclose(stream);  // flushes, closes fd
    else if (fd >= 0) ::close(fd);
    if (listen_fd >= 0) ::close(listen_fd);
    std::free(buffer);
  }

  // The unbuffered stream holds no bytes of its own, so its reads and writes go straight to the
  // socket, each system call counted; the buffered one goes through stdio.
  void send_data(const void* data, size_t len) {
    if (last_call != 1) {
      ++num_rounds;
      last_call = 1;
    }
    bytes_sent += len;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
      if (full_buffer) {
        const size_t res = std::fwrite(p + done, 1, len - done, stream);
        if (res == 0) transfer_failed(res);
        done += res;
        continue;
      }
      ++io_calls;
      const ssize_t res = ::write(fd, p + done, len - done);
      if (res < 0 && errno == EINTR) continue;
      if (res <= 0) transfer_failed(0, true);
      done += static_cast<size_t>(res);
    }
    has_sent = true;
  }

  // A wait for the peer's bytes never ends by itself: the peer may compute for long.
  void recv_data(void* data, size_t len) {
    begin_recv();
    char* p = static_cast<char*>(data);
    size_t done = 0;
    net_detail::WaitIntervals silent(warning_ms_);  // receive timeouts met since the last byte
    while (done < len) {
      if (full_buffer) {
        const size_t res = std::fread(p + done, 1, len - done, stream);
        done += res;
        if (res > 0) silent.restart();
        if (done < len && std::ferror(stream) && timed_out()) {
          std::clearerr(stream);
          waited(silent);
          continue;
        }
        if (res == 0) transfer_failed(res);
        continue;
      }
      ++io_calls;
      const ssize_t res = ::read(fd, p + done, len - done);
      if (res > 0) {
        done += static_cast<size_t>(res);
        silent.restart();
        continue;
      }
      if (res < 0 && errno == EINTR) continue;
      if (res < 0 && timed_out()) {
        waited(silent);
        continue;
      }
      transfer_failed(0, res < 0);
    }
  }

  // Up to `max` of the bytes that have arrived, waiting for at least one, left in place for the
  // next read: for messages whose length shows only in their bytes. 0 from the buffered stream,
  // whose bytes may sit in stdio.
  size_t peek_data(void* data, size_t max) {
    if (full_buffer) return 0;
    begin_recv();
    net_detail::WaitIntervals silent(warning_ms_);
    while (true) {
      ++io_calls;
      const ssize_t res = ::recv(fd, data, max, MSG_PEEK);
      if (res > 0) return static_cast<size_t>(res);
      if (res < 0 && errno == EINTR) continue;
      if (res < 0 && timed_out()) {
        waited(silent);
        continue;
      }
      transfer_failed(0, res < 0);
    }
  }

  void flush() { std::fflush(stream); }

 private:
  int warning_ms_ = 0;  // the receive timeout, 0 for none

  static bool timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK; }

  // One more receive timeout without a byte.
  __attribute__((noinline, cold)) void waited(net_detail::WaitIntervals& silent) {
    if (!silent.passed()) return;
    std::fprintf(stderr,
                 "warning: no data from the peer on port %d for %s: it is still computing, or the two parties "
                 "run different programs or settings\n",
                 port, silent.waited().c_str());
  }

  void begin_recv() {
    if (last_call != 2) {
      ++num_rounds;
      last_call = 2;
    }
    if (has_sent) flush();
    has_sent = false;
  }

  // The peer has closed the connection or it broke: no byte can move any more. One line, the
  // call's result first, then the port and what happened to it, so that a peer that went away
  // (memory refused there, say) leaves nothing here but its cause.
  [[noreturn]] void transfer_failed(size_t res) { transfer_failed(res, std::ferror(stream) != 0); }
  [[noreturn]] void transfer_failed(size_t res, bool failed) {
    if (failed)
      fatal_line("error: net_send_data %d: connection on port %d failed: %s\n", static_cast<int>(res), port,
                 std::strerror(errno));
    fatal_line("error: net_send_data %d: connection on port %d closed by the peer\n", static_cast<int>(res), port);
  }

  // A failed system call, in perror's form with the port after it.
  [[noreturn]] void system_failed(const char* what) {
    fatal_line("%s: %s (port %d)\n", what, std::strerror(errno), port);
  }

  void open_server(const StartupWatch* watch) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd < 0) system_failed("error: socket");
    const int reuse = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) system_failed("error: bind");
    if (::listen(listen_fd, 1) < 0) system_failed("error: listen");
    const StartupWatch unwatched;  // nothing to watch but the listening socket
    const StartupWatch& w = watch != nullptr ? *watch : unwatched;
    const auto since = StartupWatch::Clock::now();
    net_detail::WaitIntervals waiting(net_detail::silent_peer_warning_ms);
    while (!w.wait_readable(listen_fd, port, since, waiting.next_end(since))) {
      if (waiting.passed())
        std::fprintf(stderr,
                     "warning: no peer has connected on port %d for %s: is the other party started, with the same "
                     "port?\n",
                     port, waiting.waited().c_str());
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    do {
      fd = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) system_failed("error: accept");
    ::close(listen_fd);
    listen_fd = -1;
  }

  void open_client(const StartupWatch* watch) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
      fatal_line("error: \"%s\" is not an IPv4 address in dotted-quad form (port %d)\n", addr.c_str(), port);
    const auto since = StartupWatch::Clock::now();
    net_detail::WaitIntervals waiting(net_detail::silent_peer_warning_ms);
    while (true) {
      const auto next = waiting.next_end(since);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) system_failed("error: socket");
      // Our connection may hold, as its own end, a port ALICE binds later (the ports of the
      // channels still to come, or this one when it is connected to itself); both sides' reuse
      // lets her bind it all the same.
      const int reuse = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
      if (connect_until(sa, next)) {
        if (!net_detail::connected_to_itself(fd)) return;
        net_detail::close_at_once(fd);
      } else {
        ::close(fd);
      }
      fd = -1;
      if (watch != nullptr) watch->check(port, since);
      if (StartupWatch::Clock::now() >= next && waiting.passed())
        std::fprintf(stderr,
                     "warning: nothing listens at %s port %d after %s; still trying (is ALICE started, with the "
                     "same port?)\n",
                     addr.c_str(), port, waiting.waited().c_str());
      usleep(1000);
    }
  }

  // One attempt, given up at `until`: to an address that drops packets a blocking connect lasts
  // about two minutes, which would hold back the warning. The send timeout bounds the connect
  // only and is cleared after it, or it would end later sends.
  bool connect_until(const sockaddr_in& sa, StartupWatch::Clock::time_point until) {
    const bool bounded = until != StartupWatch::Clock::time_point::max();
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(until - StartupWatch::Clock::now()).count();
      const long long us = std::max<long long>(left, 1000);  // a zero timeout is none
      const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return false;
    if (bounded) {
      const timeval none{0, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    }
    return true;
  }
};

}  // namespace vesk
