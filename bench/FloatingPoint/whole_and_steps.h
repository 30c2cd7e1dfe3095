#pragma once
// The measurement of the floating-point function benchmarks: a function's whole call beside its
// steps run one by one, at one party of one thread pair, every call between two waits on a barrier
// that all parties of the run share, so one clock reading spans every side's work.
#include <cstdint>
#include <functional>
#include <vector>

#include "bench_util.h"
#include "utils/io_pack.h"

namespace vesk_bench {

struct WholeAndSteps {
  double whole_s = 0, steps_s = 0;          // the fastest round's, by this thread's clock
  uint64_t whole_bytes = 0, steps_bytes = 0;  // this party's sends in the last round
};

inline WholeAndSteps time_whole_and_steps(Barrier& barrier, vesk::IOPack& iopack, int reps,
                                          const std::function<void()>& whole,
                                          const std::vector<std::function<void()>>& steps) {
  WholeAndSteps r;
  auto timed = [&](const std::function<void()>& c, uint64_t& bytes) {
    barrier.wait();
    const uint64_t b0 = iopack.get_comm();
    const double t0 = now_s();
    c();
    barrier.wait();
    bytes += iopack.get_comm() - b0;
    return now_s() - t0;
  };
  for (int rep = 0; rep < reps; ++rep) {
    uint64_t bw = 0, bs = 0;
    const double tw = timed(whole, bw);
    double ts = 0;
    for (const auto& c : steps) ts += timed(c, bs);
    if (rep == 0 || tw < r.whole_s) r.whole_s = tw;
    if (rep == 0 || ts < r.steps_s) r.steps_s = ts;
    r.whole_bytes = bw, r.steps_bytes = bs;
  }
  return r;
}

}  // namespace vesk_bench
