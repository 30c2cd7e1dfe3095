#pragma once
// What the mixed-width benchmarks' parties share: the best time of a few synchronised calls with
// the bytes they sent, the figure lines to the parent, and random shares.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_interface.h"
#include "bench_util.h"

namespace mixed_bench {

// Best time of `reps` synchronised calls and the bytes this party sent per call (without the
// synchronisation bytes).
struct Timing {
  double seconds;
  double bytes;
};
inline Timing measure(int reps, const std::function<void()>& call) {
  double best = INFINITY;
  uint64_t bytes = 0;
  for (int r = 0; r < reps; ++r) {
    vesk_bench::sync_parties();
    const uint64_t b0 = vesk_bench::bytes_sent();
    const double t0 = vesk_bench::now_s();
    call();
    best = std::min(best, vesk_bench::now_s() - t0);
    bytes += vesk_bench::bytes_sent() - b0;
  }
  return {best, static_cast<double>(bytes) / reps};
}

inline void put(int fd, const std::string& key, const Timing& t) {
  dprintf(fd, "%s_s %.17g\n%s_bytes %.17g\n", key.c_str(), t.seconds, key.c_str(), t.bytes);
}

// Random bw-bit shares of values in [-2^(range-1), 2^(range-1)).
inline std::vector<uint64_t> shares(size_t n, int bw, int range, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t m = bw >= 64 ? ~0ULL : (1ULL << bw) - 1;
  std::vector<uint64_t> s(n);
  for (auto& x : s) {
    const uint64_t v = (rng() >> (64 - range)) - (1ULL << (range - 1));
    const uint64_t a = rng() & m;
    x = party == ALICE ? a : (v - a) & m;
  }
  return s;
}

}  // namespace mixed_bench
