// Comparison and non-linear protocols over loopback, both parties in this process: elements per
// second and bytes sent per element (both directions, all channels), beside the figure the message
// sequence implies.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "Millionaire/millionaire.h"
#include "NonLinear/argmax.h"
#include "NonLinear/maxpool.h"
#include "NonLinear/relu-field.h"
#include "bench_util.h"
#include "utils/prime_table.h"

using vesk_bench::now_s;
using vesk_bench::report;

namespace {

struct Party {
  std::unique_ptr<vesk::IOPack> io;
  std::unique_ptr<vesk::OTPack> ot;
};

// Opens `threads` bundles and OT packs per party, thread t with role party or 3 - party.
std::vector<Party> open_parties(int party, int port, int threads) {
  std::vector<Party> v(threads);
  for (int t = 0; t < threads; ++t) {
    v[t].io = std::make_unique<vesk::IOPack>(party, port + t, "127.0.0.1");
    v[t].ot = std::make_unique<vesk::OTPack>(v[t].io.get(), t % 2 == 0 ? party : 3 - party, true);
  }
  return v;
}

uint64_t bytes_sent(const std::vector<Party>& v) {
  uint64_t b = 0;
  for (const auto& p : v) b += p.io->get_comm();
  return b;
}

// Runs work(thread, role, parties) on every thread of both parties and reports rate and traffic;
// returns the seconds taken.
template <typename Work>
double measure(const char* name, int threads, double elems, Work work, double analytic_bytes) {
  const vesk_bench::PortLease ports;
  const int port = ports.base();
  double elapsed = 0;
  uint64_t total_bytes[3] = {0, 0, 0};
  vesk_bench::run_two_parties([&](int party) {
    auto parties = open_parties(party, port, threads);
    const uint64_t b0 = bytes_sent(parties);
    uint8_t sync = 0;
    if (party == 1) parties[0].io->io->send_data(&sync, 1), parties[0].io->io->flush();
    else parties[0].io->io->recv_data(&sync, 1);
    const double t0 = now_s();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] { work(t, t % 2 == 0 ? party : 3 - party, parties[t]); });
    for (auto& th : pool) th.join();
    if (party == 1) elapsed = now_s() - t0;
    total_bytes[party] = bytes_sent(parties) - b0 - (party == 1 ? 1 : 0);
  });
  char key[160];
  std::snprintf(key, sizeof key, "%s.rate", name);
  report(key, elems / elapsed, "elem/s");
  std::snprintf(key, sizeof key, "%s.bytes_per_elem", name);
  report(key, (total_bytes[1] + total_bytes[2]) / elems, "B");
  if (analytic_bytes > 0) {
    std::snprintf(key, sizeof key, "%s.bytes_per_elem.analytic", name);
    report(key, analytic_bytes, "B");
  }
  return elapsed;
}

// Bytes of one 1-out-of-N OT of l-bit messages: a 256-bit matrix row one way, N messages back.
double kkot_bytes(int N, int l) { return 32.0 + N * l / 8.0; }
// Bytes of one 1-out-of-2 OT of l-bit messages: a 128-bit row one way, two messages back.
double iknp_bytes(int l) { return 16.0 + 2 * l / 8.0; }

// The millionaires' tree for b-bit values with radix 4: leaf OTs, triple OTs and openings.
double millionaire_bytes(int bits) {
  MillionaireProtocol m(1, nullptr, nullptr, bits, 4);
  return m.digit_count * kkot_bytes(16, 2) + m.num_triples / 2.0 * kkot_bytes(16, 2) + m.num_triples * 2 * 2 / 8.0;
}

// Field ReLU at bit length l: DReLU on l + 1 bits (two comparisons per element sharing 4-bit leaf
// OTs), its 1-out-of-4 selection, then one chosen-message OT of l bits in each direction.
double relu_field_bytes(int l) {
  MillionaireProtocol m(1, nullptr, nullptr, l + 1, 4);
  const double leaves = m.digit_count * kkot_bytes(16, 4);
  const double triples = 2 * m.num_triples / 2.0 * kkot_bytes(16, 2);
  const double openings = 2 * m.num_triples * 2 * 2 / 8.0;
  return leaves + triples + openings + kkot_bytes(4, 1) + 2 * iknp_bytes(l);
}

}  // namespace

int main() {
  std::mt19937_64 rng(1);
  {
    const int n = 1 << 16;
    std::vector<uint64_t> x(n);
    for (auto& v : x) v = rng() & 0xFFFFFFFFULL;
    measure("millionaire.l32", 1, n, [&](int, int role, Party& p) {
      MillionaireProtocol m(role, p.io.get(), p.ot.get());
      std::vector<uint8_t> res(n);
      m.compare(res.data(), x.data(), n, 32, true, false, 4);
    }, millionaire_bytes(32));
  }
  for (int l : {32, 41}) {
    const uint64_t prime = vesk::default_prime_mod.at(l);
    double one_thread = 0;
    for (int threads : {1, 4}) {
      const int n = 1 << 17;
      std::vector<uint64_t> x(n);
      for (auto& v : x) v = rng() % prime;
      char name[64];
      std::snprintf(name, sizeof name, "relu.field.l%d.t%d", l, threads);
      const double s = measure(name, threads, n, [&](int t, int role, Party& p) {
        ReLUFieldProtocol<uint64_t> relu(role, FIELD, p.io.get(), l, 4, prime, p.ot.get());
        const int chunk = n / threads;
        std::vector<uint64_t> out(chunk);
        relu.relu(out.data(), x.data() + t * chunk, chunk, nullptr, false);
      }, relu_field_bytes(l));
      if (threads == 1) {
        one_thread = s;
      } else {
        std::snprintf(name, sizeof name, "relu.field.l%d.t%d.speedup", l, threads);
        report(name, one_thread / s, "x");
      }
    }
  }
  {
    const uint64_t prime = vesk::default_prime_mod.at(41);
    const int rows = 1 << 14, cols = 16;
    std::vector<uint64_t> x(static_cast<size_t>(rows) * cols);
    for (auto& v : x) v = rng() % prime;
    measure("maxpool.field.l41.4x4", 1, rows, [&](int, int role, Party& p) {
      MaxPoolProtocol<uint64_t> mp(role, FIELD, p.io.get(), 41, 4, prime, p.ot.get());
      std::vector<uint64_t> out(rows);
      mp.funcMaxMPC(rows, cols, x.data(), out.data());
    }, (cols - 1) * relu_field_bytes(41));
  }
  {
    const uint64_t prime = vesk::default_prime_mod.at(41);
    const int n = 1000, reps = 20;
    std::vector<uint64_t> x(n);
    for (auto& v : x) v = rng() % prime;
    measure("argmax.field.l41.n1000", 1, static_cast<double>(n) * reps, [&](int, int role, Party& p) {
      ArgMaxProtocol<uint64_t> am(role, FIELD, p.io.get(), 41, 4, prime, p.ot.get());
      uint64_t idx, mx;
      for (int r = 0; r < reps; ++r) am.ArgMaxMPC(n, x.data(), &idx, true, &mx);
    }, 0);
  }
  return 0;
}
