// The attestation server program against the local fake web service: full registrations one
// host after another and from several hosts at once, retrievals, and for scale a bare TCP connect
// and a bare HTTPS GET.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "attest_bench.h"
#include "enclave_host.h"
#include "server_process.h"

namespace {

constexpr int kRegistrations = 100;
constexpr int kRetrievals = 1000;
constexpr int kConnects = 1000;
constexpr int kHosts = 4;

// Three ports that are free now: the kernel's picks for sockets bound to port 0, held together
// so that they differ.
std::vector<int> free_ports() {
  std::vector<int> fds, ports;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// Connect-and-close to a listener of this process that accepts and closes at once. The listener
// closes first, as the Report Service does, so that the waiting closed ports pile up on the same
// side in both measurements.
double bare_connect_time(int port) {
  int lfd = -1;
  std::atomic<bool> stop{false};
  {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(lfd, 64) != 0) std::abort();
  }
  std::thread acceptor([&] {
    while (!stop) {
      const int c = ::accept(lfd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  const double t0 = vesk_bench::now_s();
  for (int i = 0; i < kConnects; ++i) {
    attest_test::Conn c(port);
    if (!c.ok() || !c.closed_by_peer()) std::abort();
  }
  const double t = (vesk_bench::now_s() - t0) / kConnects;
  stop = true;
  { attest_test::Conn wake(port); }
  acceptor.join();
  ::close(lfd);
  return t;
}

}  // namespace

int main() {
  attest_bench::Setup s;
  const std::vector<int> ports = free_ports();
  const int as_port = ports[0], rs_port = ports[1];
  const std::string& dir = s.dir().path();
  attest_test::write_file(dir + "/server.config",
                          "AS_PORT=" + std::to_string(as_port) + "\nRS_PORT=" + std::to_string(rs_port) + "\n");
  attest_test::write_file(dir + "/attestation.config",
                          "SPID=00112233445566778899aabbccddeeff\nIAS_BASE_URL=" + s.fake().base_url() +
                              "\nIAS_SUBSCRIPTION_KEY=" + s.pki().subscription_key +
                              "\nIAS_SUBSCRIPTION_KEY_2=" + s.pki().subscription_key_2 +
                              "\nIAS_CA_FILE=" + s.pki().ca_file + "\n");
  attest_test::ServerProcess server(ATTESTATION_SERVER_BINARY, dir);
  if (!server.wait_ready()) {
    std::fprintf(stderr, "bench_attestation_server: the server did not start:\n%s", server.log().c_str());
    return 1;
  }

  const double get_time = attest_bench::bare_get_time(s, 100);
  const uint8_t gid[4] = {1, 0, 0, 0};
  const auto keys = [](int i) { return "bench keys " + std::to_string(i); };
  const double t_reg = vesk_bench::now_s();
  for (int i = 0; i < kRegistrations; ++i)
    if (attest_test::register_enclave(as_port, gid, attest_test::make_quote(1116, static_cast<uint32_t>(i)), keys(i))
            .status != 1)
      std::abort();
  const double reg_time = (vesk_bench::now_s() - t_reg) / kRegistrations;

  // The same number of registrations from kHosts hosts at once, which the services serve side by side.
  std::atomic<int> next{0};
  const auto host = [&] {
    for (int i; (i = next++) < kRegistrations;)
      if (attest_test::register_enclave(as_port, gid, attest_test::make_quote(1116, 1000u + static_cast<uint32_t>(i)),
                                        keys(kRegistrations + i))
              .status != 1)
        std::abort();
  };
  const double t_conc = vesk_bench::now_s();
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h) hosts.emplace_back(host);
  for (auto& h : hosts) h.join();
  const double conc_time = (vesk_bench::now_s() - t_conc) / kRegistrations;

  const double t_ret = vesk_bench::now_s();
  for (int i = 0; i < kRetrievals; ++i)
    if (!attest_test::retrieve(rs_port, attest_test::tarvel_id_of(keys(i % kRegistrations))).complete) std::abort();
  const double ret_time = (vesk_bench::now_s() - t_ret) / kRetrievals;
  const double connect_time = bare_connect_time(ports[2]);

  s.report("attest.register.rate", 1 / reg_time, "registrations/s");
  s.report("attest.register.concurrent.rate", 1 / conc_time, "registrations/s");
  s.report("attest.register.concurrent_per_sequential", reg_time / conc_time, "x");
  s.report("attest.report.rate", 1 / ret_time, "retrievals/s");
  s.report("attest.tcp.connect.time", connect_time * 1e6, "us");
  s.report("attest.tls.handshake.time", get_time * 1e3, "ms");
  s.report("attest.register.per_two_bare_gets", reg_time / (2 * get_time), "x");
  s.report("attest.report.per_bare_connect", ret_time / connect_time, "x");
  return 0;
}
