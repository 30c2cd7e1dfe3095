#include "service_threads.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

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

// One of a service's connection workers: each takes the next connection from the listening socket
// itself and serves it, so that a connection is served by the thread the kernel wakes for it.
// With every worker busy, new connections wait in the backlog.
void work(int listen_fd, int port, bool (*handler)(int), const char* waiting, const char* failed) {
  for (int conn_fd;;) {
    if (!inet_accept(conn_fd, listen_fd)) {
      const accept_error kind = classify(errno);
      std::printf("ERROR: inet_accept has failed (port %d)\n", port);
      std::fflush(stdout);
      if (kind == accept_error::fatal) return;
      if (kind == accept_error::pause) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Small protocol messages go out at once instead of waiting on the peer's delayed ACK.
    const int one = 1;
    ::setsockopt(conn_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!handler(conn_fd)) std::printf(failed, conn_fd);
    std::printf(waiting, port);
    std::fflush(stdout);  // the log of a connection leaves before the client sees the close
    ::close(conn_fd);
  }
}

void serve(int port, bool (*handler)(int), const char* waiting, const char* failed) {
  int listen_fd = -1;
  if (!inet_listen(listen_fd, port)) {
    std::printf("ERROR: Failed to listen on port %d\n", port);
    std::fflush(stdout);
    return;
  }
  std::printf(waiting, port);
  std::fflush(stdout);
  std::vector<std::thread> workers;
  for (int i = 0; i < kMaxConnectionsPerService; ++i) {
    try {
      workers.emplace_back(work, listen_fd, port, handler, waiting, failed);
    } catch (const std::system_error& e) {
      std::printf("ERROR: started %d of %d connection workers on port %d (%s)\n", i, kMaxConnectionsPerService, port,
                  e.what());
      std::fflush(stdout);
      break;
    }
  }
  // The workers end only when the listening socket is broken.
  for (auto& w : workers) w.join();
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
