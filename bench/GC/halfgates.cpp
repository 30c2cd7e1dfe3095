// Half-gates AND gates: garbling and evaluation on one core, gates in sequence, and a garbler
// thread streaming each batch of tables over loopback to an evaluator thread.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "GC/halfgates.h"
#include "bench_util.h"
#include "utils/net_io.h"

using vesk::block128;
using vesk_bench::best_of;
using vesk_bench::report;

namespace {

constexpr int kLabels = 1 << 16;      // distinct input pairs, reused round robin
constexpr int kGates = 1 << 22;       // gates per timed run
constexpr int kBatch = 8192;          // gates per write in the two-party run
constexpr double kRowBytes = 2 * 16;  // two 128-bit rows per AND gate

struct Labels {
  std::vector<block128> A0, B0, A, B;  // zero-labels and the evaluator's labels
  block128 delta;
};

Labels make_labels() {
  std::mt19937_64 rng(7);
  Labels l;
  l.delta = vesk::make_block128(rng(), rng() | 1);
  for (int i = 0; i < kLabels; ++i) {
    l.A0.push_back(vesk::make_block128(rng(), rng()));
    l.B0.push_back(vesk::make_block128(rng(), rng()));
    l.A.push_back((i & 1) ? vesk::xor_block(l.A0[i], l.delta) : l.A0[i]);
    l.B.push_back((i & 2) ? vesk::xor_block(l.B0[i], l.delta) : l.B0[i]);
  }
  return l;
}

vesk::MITCCRH<8> start_hash() {
  vesk::MITCCRH<8> h;
  h.base_block = vesk::make_block128(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  return h;
}

// Garbles gates [first, first + n) of the round robin into table (2n rows) and out.
void garble(const Labels& l, int first, int n, block128* table, block128* out, vesk::MITCCRH<8>* h) {
  for (int g = 0; g < n; ++g) {
    const int i = (first + g) % kLabels;
    out[g] = vesk::halfgates_garble(l.A0[i], vesk::xor_block(l.A0[i], l.delta), l.B0[i],
                                    vesk::xor_block(l.B0[i], l.delta), l.delta, table + 2 * g, h);
  }
}

void evaluate(const Labels& l, int first, int n, const block128* table, block128* out, vesk::MITCCRH<8>* h) {
  for (int g = 0; g < n; ++g) {
    const int i = (first + g) % kLabels;
    out[g] = vesk::halfgates_eval(l.A[i], l.B[i], table + 2 * g, h);
  }
}

// Checks the last batch the evaluator decoded against the garbler's zero-labels.
bool decodes(const Labels& l, int first, int n, const block128* zero, const block128* got) {
  for (int g = 0; g < n; ++g) {
    const int i = (first + g) % kLabels;
    const block128 want = (i & 3) == 3 ? vesk::xor_block(zero[g], l.delta) : zero[g];
    if (!vesk::equal_block(want, got[g])) return false;
  }
  return true;
}

}  // namespace

int main() {
  const vesk_bench::PortLease ports;
  const int port = ports.base();
  const Labels l = make_labels();
  std::vector<block128> table(2 * static_cast<size_t>(kLabels)), zero(kLabels), got(kLabels);

  // One core: kLabels gates per pass, kGates / kLabels passes per run.
  const double t_garble = best_of(5, [&] {
    vesk::MITCCRH<8> h = start_hash();
    for (int p = 0; p < kGates / kLabels; ++p) garble(l, 0, kLabels, table.data(), zero.data(), &h);
  });
  report("gc.halfgates.garble.rate", kGates / t_garble, "gates/s");
  // The tables of the last garbling pass belong to the hash state at the start of that pass.
  const uint64_t last_pass = kGates / kLabels - 1;
  const double t_eval = best_of(5, [&] {
    vesk::MITCCRH<8> h = start_hash();
    for (int p = 0; p < kGates / kLabels; ++p) evaluate(l, 0, kLabels, table.data(), got.data(), &h);
  });
  report("gc.halfgates.eval.rate", kGates / t_eval, "gates/s");
  {
    vesk::MITCCRH<8> h = start_hash();
    h.gate_counter = last_pass * kLabels * 2;
    evaluate(l, 0, kLabels, table.data(), got.data(), &h);
    if (!decodes(l, 0, kLabels, zero.data(), got.data())) {
      std::fprintf(stderr, "error: evaluated labels do not decode to AND\n");
      return 1;
    }
  }

  // Two parties: the garbler sends each batch of tables as one write. Each run starts when the
  // evaluator's go byte reaches the garbler; the fastest of three runs counts.
  constexpr int kRuns = 3;
  double t_two = 0;
  uint64_t bytes = 0;
  bool ok = true;
  std::thread garbler([&] {
    vesk::NetIO io(nullptr, port);
    std::vector<block128> rows(2 * kBatch), w(kBatch);
    vesk::MITCCRH<8> h = start_hash();
    for (int run = 0; run < kRuns; ++run) {
      uint8_t go = 0;
      io.recv_data(&go, 1);
      const uint64_t b0 = io.bytes_sent;
      for (int g = 0; g < kGates; g += kBatch) {
        garble(l, g, kBatch, rows.data(), w.data(), &h);
        io.send_data(rows.data(), rows.size() * sizeof(block128));
      }
      io.flush();
      bytes = io.bytes_sent - b0;
    }
    // The evaluator checks its last batch against these zero-labels.
    io.send_data(w.data(), w.size() * sizeof(block128));
    io.flush();
  });
  std::thread evaluator([&] {
    vesk::NetIO io("127.0.0.1", port);
    std::vector<block128> rows(2 * kBatch), w(kBatch), zero_last(kBatch);
    vesk::MITCCRH<8> h = start_hash();
    t_two = 1e300;
    for (int run = 0; run < kRuns; ++run) {
      const uint8_t go = 1;
      io.send_data(&go, 1);
      io.flush();
      const double t0 = vesk_bench::now_s();
      for (int g = 0; g < kGates; g += kBatch) {
        io.recv_data(rows.data(), rows.size() * sizeof(block128));
        evaluate(l, g, kBatch, rows.data(), w.data(), &h);
      }
      t_two = std::min(t_two, vesk_bench::now_s() - t0);
    }
    io.recv_data(zero_last.data(), zero_last.size() * sizeof(block128));
    ok = decodes(l, kGates - kBatch, kBatch, zero_last.data(), w.data());
  });
  garbler.join();
  evaluator.join();
  if (!ok) {
    std::fprintf(stderr, "error: streamed gates do not decode to AND\n");
    return 1;
  }
  report("gc.halfgates.two_party.rate", kGates / t_two, "gates/s");
  report("gc.halfgates.bytes_per_gate", static_cast<double>(bytes) / kGates, "B");
  report("gc.halfgates.bytes_per_gate.analytic", kRowBytes, "B");
  return 0;
}
