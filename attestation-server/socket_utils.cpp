#include "socket_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

using clock_type = std::chrono::steady_clock;

bool valid_port(int port) {
  if (port >= 1 && port <= 65535) return true;
  std::printf("ERROR: port %d is outside 1..65535\n", port);
  return false;
}

bool fail(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
  return false;
}

// Milliseconds for poll, rounded up so that a wait never ends before the budget does.
int poll_ms(clock_type::duration left) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::milliseconds(1) -
                                                                         std::chrono::nanoseconds(1));
  return ms.count() > 1000000 ? 1000000 : static_cast<int>(ms.count());
}

// Waits until fd is ready for `events` within the budget. Once the budget is spent, only what is
// ready at once counts.
bool wait_ready(int fd, short events, wait_budget& budget) {
  for (;;) {
    const int ms = budget.spent() ? 0 : poll_ms(budget.left);
    pollfd p{fd, events, 0};
    const auto t0 = clock_type::now();
    const int r = ::poll(&p, 1, ms);
    budget.left -= clock_type::now() - t0;
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read or write that follows reports the error
    if (r == 0 && ms == 0) return false;
  }
}

// The loop shared by the four read and write forms; `budget` null waits without a limit. With a
// budget the call is tried first and the wait comes only when the socket is not ready.
template <bool Reading, typename Byte>
bool transfer_all(int fd, Byte* buf, size_t n, wait_budget* budget) {
  size_t left = n;
  while (left > 0) {
    ssize_t r;
    if constexpr (Reading)
      r = budget ? ::recv(fd, buf, left, MSG_DONTWAIT) : ::read(fd, buf, left);
    else
      r = budget ? ::send(fd, buf, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, buf, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (budget && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait_ready(fd, Reading ? POLLIN : POLLOUT, *budget)) continue;
        std::printf(Reading ? "Error: Read timed out while left %lu bytes\n"
                            : "Error: Write timed out while left %lu bytes\n",
                    static_cast<unsigned long>(left));
        return false;
      }
      std::printf(Reading ? "Error: Read failed. Errno = %d\n" : "Error: Write failed. Errno = %d\n", errno);
      return false;
    }
    if (r == 0) {
      std::printf(Reading ? "Reading 0 while left %lu bytes (EOF)\n" : "Writing 0 while left %lu bytes (EOF)\n",
                  static_cast<unsigned long>(left));
      return false;
    }
    buf += r;
    left -= static_cast<size_t>(r);
    if constexpr (Reading) {
      // A peer that sends each step in small writes waits, under Nagle's rule, for our ACK;
      // the kernel would delay it by up to 40 ms. (Not a TCP socket: the call fails, harmlessly.)
      if (budget) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
      }
    }
  }
  return true;
}

}  // namespace

bool read_all(int fd, uint8_t* buf, size_t n) { return transfer_all<true>(fd, buf, n, nullptr); }
bool write_all(int fd, const uint8_t* buf, size_t n) { return transfer_all<false>(fd, buf, n, nullptr); }
bool read_all(int fd, uint8_t* buf, size_t n, wait_budget& budget) { return transfer_all<true>(fd, buf, n, &budget); }
bool write_all(int fd, const uint8_t* buf, size_t n, wait_budget& budget) {
  return transfer_all<false>(fd, buf, n, &budget);
}

bool inet_listen(int& fd, int port) {
  fd = -1;
  if (!valid_port(port)) return false;
  errno = 0;
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    std::printf("ERROR: setsockopt(SO_REUSEADDR) failed");
  if (fd < 0) {
    std::printf("ERROR: Could not create socket. errno = %d\n", errno);
    return fail(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::printf("ERROR: bind error occured. errno = %d\n", errno);
    return fail(fd);
  }
  if (::listen(fd, 10) != 0) {
    std::printf("ERROR: listen error occured. errno = %d\n", errno);
    return fail(fd);
  }
  std::printf("Listening on port %d\n", port);
  return true;
}

bool inet_connect(int& fd, const char* address, int port) {
  fd = -1;
  if (!valid_port(port)) return false;
  errno = 0;
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    std::printf("ERROR: Could not create socket. errno = %d\n", errno);
    return fail(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address, &addr.sin_addr) <= 0) {
    std::printf("ERROR: inet_pton error occured. errno = %d\n", errno);
    return fail(fd);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    std::printf("ERROR: Connect Failed. errno = %d\n", errno);
    return fail(fd);
  }
  std::printf("Connected to %s on port %d\n", address, port);
  return true;
}

bool inet_accept(int& fd, int listen_fd) {
  fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) {
    const int err = errno;  // the accept loop decides by it whether to try again
    std::printf("ERROR: accept eeror occured. errno = %d\n", err);
    fd = -1;
    errno = err;
    return false;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    std::printf("ERROR: getpeername eeror occured. errno = %d\n", errno);
  } else {
    // Each service accepts on its own thread, so the text goes to a buffer of this call.
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    std::printf("Connection from %s\n", text);
  }
  return true;
}

void print_buffer(const uint8_t* data, int len) {
  for (int i = 0; i < len; ++i) std::printf("0x%x ", data[i]);
  std::printf("\n");
}
