// Channel throughput over loopback with 1 MiB sends: one direction on io, then both directions at
// once (ALICE on io, BOB on io_rev). Both parties run in this process as two threads.
#include <thread>
#include <vector>

#include "bench_util.h"
#include "utils/io_pack.h"

using namespace vesk;
using vesk_bench::now_s;
using vesk_bench::report;

namespace {
constexpr size_t kMsg = 1 << 20;
constexpr int kCount = 2048;  // 2 GiB per direction

void pump(NetIO* io, bool sender, std::vector<uint8_t>& buf) {
  uint8_t ack = 0;
  for (int i = 0; i < kCount; ++i) {
    if (sender) io->send_data(buf.data(), kMsg);
    else io->recv_data(buf.data(), kMsg);
  }
  if (sender) io->recv_data(&ack, 1);
  else io->send_data(&ack, 1), io->flush();
}
}  // namespace

int main() {
  const vesk_bench::PortLease ports;
  const int port = ports.base();
  double one_way = 0, both = 0;
  auto party_body = [&](int party) {
    IOPack pack(party, port, "127.0.0.1");
    std::vector<uint8_t> a(kMsg, 1), b(kMsg, 2);
    double t0 = now_s();
    pump(pack.io, party == ALICE, a);
    if (party == ALICE) one_way = now_s() - t0;

    t0 = now_s();
    std::thread rev([&] { pump(pack.io_rev, party == BOB, b); });
    pump(pack.io, party == ALICE, a);
    rev.join();
    if (party == ALICE) both = now_s() - t0;
  };
  std::thread alice(party_body, ALICE), bob(party_body, BOB);
  alice.join();
  bob.join();
  const double bytes = static_cast<double>(kMsg) * kCount;
  report("netio.loopback.one_way.throughput", bytes / one_way / 1e9, "GB/s");
  report("netio.loopback.both_ways.throughput", 2 * bytes / both / 1e9, "GB/s");
  return 0;
}
