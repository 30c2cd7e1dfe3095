#pragma once
// Runs the straight and the reversed direction of a worker's channels at the same time: an OpenMP
// team of exactly two threads, thread 0 driving the first channel and thread 1 the second. Where
// the runtime grants no second thread (nested regions, thread limits) the second direction runs
// on a plain thread instead, since a single thread doing both would deadlock against the peer.
#include <omp.h>

#include <thread>

namespace vesk {

template <typename F0, typename F1>
inline void run_both_directions(F0&& straight, F1&& reversed) {
#pragma omp parallel num_threads(2)
  {
    if (omp_get_num_threads() < 2) {
      std::thread t([&] { reversed(); });
      straight();
      t.join();
    } else if (omp_get_thread_num() == 0) {
      straight();
    } else {
      reversed();
    }
  }
}

}  // namespace vesk
