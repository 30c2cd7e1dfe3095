// HE linear layers, ALICE and BOB as two threads of this process over loopback. Each layer
// object (and its key exchange) is made before the clock starts; a figure is the fastest of a
// few calls, timed per party from a common start to that party's return.
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LinearHE/he_convolution.h"
#include "LinearHE/he_dense.h"
#include "LinearHE/he_hadamard.h"
#include "bench_util.h"
#include "utils/constants.h"
#include "utils/prime_table.h"

// Measures key exchange, a matrix-vector product, an element-wise product and a convolution
// between two parties that hold separate input shares. main fills the inputs from one seeded
// generator and hands two_party a factory and a call. two_party runs both parties in lock step and
// fills a Figures, which report_figures prints. A barrier orders the two threads' access to the
// shared times. num_threads is process-wide and is set only while no party thread runs.
int bitlength = 41;
int num_threads = 1;
uint64_t prime_mod = 2198100901889ULL;

using vesk_bench::Barrier;
using vesk_bench::now_s;
using vesk_bench::report;

namespace {


struct Figures {
  // Each minimum is taken on its own, so the three times may come from different rounds: ends of 5
  // and 9, then 8 and 6, give 5, 6 and a wall of 8.
  double seconds[2] = {1e30, 1e30};  // ALICE, BOB: fastest call each
  double wall = 1e30;                // fastest call, start to the later party's end
  uint64_t bytes[2] = {0, 0};        // sent by ALICE, by BOB, in one call
};

// make(party, io) builds the layer object; call(party) runs one layer call.
template <typename Layer>
Figures two_party(int reps, const std::function<Layer*(int, vesk::NetIO*)>& make,
                  const std::function<void(int, Layer&)>& call) {
  const vesk_bench::PortLease ports;
  const int port = ports.base();
  Barrier bar;
  Figures fig;
  double start = 0, end[2] = {0, 0};
  auto party_fn = [&](int party) {
    vesk::NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    Layer* layer = make(party, &io);
    for (int r = 0; r < reps; r++) {
      // Four waits make a round. After the first, ALICE alone writes start; the second releases
      // both with it set; the third comes after both ends are written, so ALICE can read them.
      bar.wait();
      const uint64_t b0 = io.bytes_sent;
      if (party == ALICE) start = now_s();
      bar.wait();
      call(party, *layer);
      // Buffered output goes out before the end time is taken, so the figure covers the last send.
      io.flush();
      end[party - 1] = now_s();
      const uint64_t sent = io.bytes_sent - b0;
      bar.wait();
      if (party == ALICE) {
        for (int p = 0; p < 2; p++) fig.seconds[p] = std::min(fig.seconds[p], end[p] - start);
        fig.wall = std::min(fig.wall, std::max(end[0], end[1]) - start);
      }
      // Overwritten each round, so the last round's count is the one kept.
      fig.bytes[party - 1] = sent;
      bar.wait();
    }
    // The layer was given a pointer to io, so it goes first; io is destroyed as the lambda
    // returns.
    delete layer;
  };
  // BOB gets the new thread and ALICE uses the caller's. The join must precede the return because
  // party_fn works on this frame's locals by reference.
  std::thread bob(party_fn, BOB);
  party_fn(ALICE);
  bob.join();
  return fig;
}

void report_figures(const std::string& name, const Figures& f) {
  report((name + ".alice.time").c_str(), f.seconds[0] * 1e3, "ms");
  report((name + ".bob.time").c_str(), f.seconds[1] * 1e3, "ms");
  report((name + ".wall").c_str(), f.wall * 1e3, "ms");
  report((name + ".alice_to_bob").c_str(), static_cast<double>(f.bytes[0]), "B");
  report((name + ".bob_to_alice").c_str(), static_cast<double>(f.bytes[1]), "B");
}

// One key exchange per call, released at once.
struct KeyExchange {
  int party;
  vesk::NetIO* io;
  // The work sits here and not in construction, so that key generation falls inside the timed
  // call.
  void run(int slots) {
    HEKeySet keys;
    keys.generate(party, io, slots);
    keys.release(party);
  }
};

using Matrix = std::vector<std::vector<uint64_t>>;
using Tensor4 = std::vector<std::vector<std::vector<std::vector<uint64_t>>>>;

}  // namespace

int main() {
  // The fixed seed repeats the inputs on each run; adding or moving a draw changes those that
  // follow.
  std::mt19937_64 rng(1);

  for (int slots : {8192, 65536}) {
    auto f = two_party<KeyExchange>(
        slots == 8192 ? 3 : 1, [](int party, vesk::NetIO* io) { return new KeyExchange{party, io}; },
        [&](int, KeyExchange& k) { k.run(slots); });
    report_figures("he.keys.n" + std::to_string(slots), f);
  }

  {
    const int rows = 1000, cols = 512;
    Matrix model(rows, std::vector<uint64_t>(cols)), share[2];
    for (auto& r : model)
      for (auto& v : r) v = rng() % 256;
    for (auto& s : share) {
      s.assign(cols, std::vector<uint64_t>(1));
      for (auto& v : s) v[0] = rng() % prime_mod;
    }
    auto f = two_party<FCField>(
        3, [](int party, vesk::NetIO* io) { return new FCField(party, io); },
        [&](int party, FCField& fc) {
          Matrix out(rows, std::vector<uint64_t>(1));
          // Only ALICE supplies the matrix. This copy and out are made inside the timed call.
          Matrix a = party == ALICE ? model : Matrix();
          fc.matrix_multiplication(rows, cols, 1, a, share[party - 1], out);
        });
    report_figures("he.fc.r1000_k512", f);
  }

  {
    const int n = 32768;
    std::vector<uint64_t> model(n), share[2];
    for (auto& v : model) v = rng() % 256;
    for (auto& s : share) {
      s.resize(n);
      for (auto& v : s) v = rng() % prime_mod;
    }
    auto f = two_party<ElemWiseProdField>(
        3, [](int party, vesk::NetIO* io) { return new ElemWiseProdField(party, io); },
        [&](int party, ElemWiseProdField& prod) {
          // Here both parties pass the model, each as its own copy.
          std::vector<uint64_t> in = share[party - 1], m = model, out(n);
          prod.elemwise_product(n, in, m, out);
        });
    report_figures("he.elemwise.n32768", f);
  }

  {
    const int H = 32, W = 32, CI = 64, CO = 64, F = 3;
    Tensor4 in[2], filters(F, std::vector<std::vector<std::vector<uint64_t>>>(
                                   F, std::vector<std::vector<uint64_t>>(CI, std::vector<uint64_t>(CO))));
    for (auto& u : filters)
      for (auto& v : u)
        for (auto& c : v)
          for (auto& x : c) x = rng() % 256;
    for (auto& s : in) {
      s.assign(1, std::vector<std::vector<std::vector<uint64_t>>>(
                      H, std::vector<std::vector<uint64_t>>(W, std::vector<uint64_t>(CI))));
      for (auto& r : s[0])
        for (auto& p : r)
          for (auto& x : p) x = rng() % prime_mod;
    }
    for (int threads : {1, 8}) {
      num_threads = threads;
      auto f = two_party<ConvField>(
          threads == 1 ? 1 : 3, [](int party, vesk::NetIO* io) { return new ConvField(party, io); },
          [&](int party, ConvField& conv) {
            Tensor4 out(1, std::vector<std::vector<std::vector<uint64_t>>>(
                               H, std::vector<std::vector<uint64_t>>(W, std::vector<uint64_t>(CO))));
            Tensor4 none;
            // A 3-wide filter with one cell of padding per side and stride 1 keeps the size, 32 +
            // 2 - 3 + 1 = 32, so out is H by W.
            conv.convolution(1, H, W, CI, F, F, CO, 1, 1, 1, 1, 1, 1, in[party - 1], party == ALICE ? filters : none,
                             out);
          });
      report_figures("he.conv.h32_w32_ci64_co64_f3.threads" + std::to_string(threads), f);
    }
  }
  return 0;
}
