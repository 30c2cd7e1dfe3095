#include "service_threads.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "attestation_service.h"
#include "report_service.h"
#include "server_settings.h"
#include "socket_utils.h"

pthread_t tid[2];

namespace {

enum class accept_error { retry, pause, fatal };

// Errors of one pending connection pass with it; a lack of descriptors or memory passes after a
// pause; anything else means the listening socket itself is broken.
accept_error classify(int err) {
  switch (err) {
    case ECONNABORTED: case EINTR: case EPROTO: case EAGAIN: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT: case EPERM:
      return accept_error::retry;
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return accept_error::pause;
    default:
      return accept_error::fatal;
  }
}

// Connections in service at once. Shared with the connection threads, which may outlive the
// accept loop.
class connection_slots {
 public:
  // Waits until fewer than the bound are in service, then takes a slot.
  void take() {
    std::unique_lock<std::mutex> g(m_);
    freed_.wait(g, [&] { return busy_ < kMaxConnectionsPerService; });
    ++busy_;
  }
  void give_back() {
    {
      std::lock_guard<std::mutex> g(m_);
      --busy_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable freed_;
  int busy_ = 0;
};

void serve_connection(int conn_fd, bool (*handler)(int), const char* failed) {
  // Small protocol messages go out at once instead of waiting on the peer's delayed ACK.
  const int one = 1;
  ::setsockopt(conn_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (!handler(conn_fd)) std::printf(failed, conn_fd);
  std::fflush(stdout);  // the log of a connection leaves before the client sees the close
  ::close(conn_fd);
}

void serve(int port, bool (*handler)(int), const char* waiting, const char* failed) {
  int listen_fd = -1, conn_fd = -1;
  if (!inet_listen(listen_fd, port)) {
    std::printf("ERROR: Failed to listen on port %d\n", port);
    std::fflush(stdout);
    return;
  }
  const auto slots = std::make_shared<connection_slots>();
  for (;;) {
    // With every slot busy, new connections queue in the backlog, not in this process.
    slots->take();
    std::printf(waiting, port);
    std::fflush(stdout);
    if (!inet_accept(conn_fd, listen_fd)) {
      const accept_error kind = classify(errno);
      slots->give_back();
      std::printf("ERROR: inet_accept has failed (port %d)\n", port);
      if (kind == accept_error::fatal) break;
      if (kind == accept_error::pause) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    try {
      std::thread([slots, conn_fd, handler, failed] {
        serve_connection(conn_fd, handler, failed);
        slots->give_back();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had now: this connection is refused, the service goes on.
      std::printf("ERROR: no thread for connection %d (%s)\n", conn_fd, e.what());
      ::close(conn_fd);
      slots->give_back();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    conn_fd = -1;
  }
  ::close(listen_fd);
  std::fflush(stdout);
}

}  // namespace

void* attestation_service(void*) {
  serve(attestation_service_port, handle_attestation_service_connection,
        "Attestation Service: Waiting for incoming TCP connections on port %d\n",
        " Attestation Service: Attestation for connection %d has failed\n");
  return nullptr;
}

void* certificate_service(void*) {
  serve(report_service_port, handle_certificate_service_connection,
        "Report Service: Waiting for incoming connections on port %d\n",
        " Report Service: Certification for connection %d has failed\n");
  return nullptr;
}
