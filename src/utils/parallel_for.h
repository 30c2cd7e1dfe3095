#pragma once
// An OpenMP loop whose iterations may throw. An exception must not leave a parallel region: the
// runtime would call terminate on a thread of the team, which is in no layer's scope. The first one
// is kept, the iterations not yet begun are skipped, and it is rethrown on the calling thread after
// the region, where the layer's scope (utils/error.h) or the caller sees it.
#include <atomic>
#include <exception>
#include <mutex>

namespace vesk {

// body(i) for i in [0, n) on a team of `threads`, statically scheduled in contiguous blocks.
template <typename F>
void parallel_for(int n, int threads, F&& body) {
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  std::mutex m;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < n; i++) {
    if (failed.load(std::memory_order_relaxed)) continue;
    try {
      body(i);
    } catch (...) {
      std::lock_guard<std::mutex> g(m);
      if (!error) error = std::current_exception();
      failed = true;
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace vesk
