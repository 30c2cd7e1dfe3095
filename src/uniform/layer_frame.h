#pragma once
// What every layer function of the uniform interface shares: the snapshot of first-channel bytes
// and the clock, the line for memory refused, the signed reduction into the field, and the split of
// elements over the threads.
#include <chrono>
#include <cstdint>
#include <vector>

#include "uniform/uniform_api.h"
#include "utils/error.h"
#include "utils/kept_thread.h"

namespace uniform_detail {

// A layer's accounting, and while it lives memory refused inside the layer ends the run with
// "error: <function>: out of memory" and status 1 (vesk::RefusingMemory).
class LayerFrame {
 public:
  explicit LayerFrame(const char* function) : memory_(function), t0_(std::chrono::system_clock::now()) {
    for (int i = 0; i < num_threads; ++i) bytes_[i] = ioArr[i]->bytes_sent;
  }
  uint64_t elapsed_ms() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t0_).count());
  }
  uint64_t bytes_sent() const {
    uint64_t b = 0;
    for (int i = 0; i < num_threads; ++i) b += ioArr[i]->bytes_sent - bytes_[i];
    return b;
  }
  // Adds this frame's time and bytes to a layer's counters; returns the milliseconds.
  uint64_t charge(uint64_t& time_ms, uint64_t& comm) const {
    const uint64_t ms = elapsed_ms();
    time_ms += ms;
    comm += bytes_sent();
    return ms;
  }

 private:
  vesk::RefusingMemory memory_;
  std::chrono::time_point<std::chrono::system_clock> t0_;
  uint64_t bytes_[MAX_THREADS] = {};
};

// The word read as a signed 64-bit integer, reduced to [0, p).
inline uint64_t signed_reduce(uint64_t w) {
  const int64_t p = static_cast<int64_t>(prime_mod);
  return static_cast<uint64_t>(((static_cast<int64_t>(w) % p) + p) % p);
}

inline int role_of_thread(int i) { return i % 2 == 0 ? party : 3 - party; }

// One byte each way on the channel, the listening side (ALICE) first: both parties are past this
// point when it returns.
inline void synchronise(vesk::NetIO* channel) {
  uint8_t byte = 0;
  if (channel->is_server) {
    channel->send_data(&byte, 1);
    channel->recv_data(&byte, 1);
  } else {
    channel->recv_data(&byte, 1);
    channel->send_data(&byte, 1);
    channel->flush();
  }
}

// Bytes sent so far on the three channels of every thread.
inline uint64_t bytes_sent_all_threads() {
  uint64_t b = 0;
  for (int i = 0; i < num_threads; ++i) b += iopackArr[i]->get_comm();
  return b;
}

// chunk = size / num_threads elements per thread, the last one also taking the remainder; every
// thread runs, even with nothing to do, since the protocols pair up thread by thread. Thread i's
// work runs on a thread the caller keeps between layers, so that a layer starts no threads.
template <typename F>
inline void split_over_threads(int size, F work) {
  const int chunk = size / num_threads;
  vesk::run_on_kept_threads(num_threads, [&](int i) {
    const int count = i == num_threads - 1 ? size - (num_threads - 1) * chunk : chunk;
    work(i, i * chunk, count);
  });
}

}  // namespace uniform_detail
