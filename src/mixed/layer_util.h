#pragma once
// What the layers of the mixed-width interface share: the layer counter, the timing line, scale
// divisors as shifts, the signed-form conversions and the split of elements over the threads.
#include <cstdint>
#include <iostream>
#include <vector>

#include "mixed/mixed_api.h"
#include "uniform/layer_frame.h"
#include "utils/kept_thread.h"

namespace mixed_detail {

using Words = std::vector<uint64_t>;
using uniform_detail::LayerFrame;

// Numbers the layer log lines; starts at 1.
extern int ctr;

inline uint64_t mask(int bw) { return bw >= 64 ? ~uint64_t{0} : (uint64_t{1} << bw) - 1; }

// The low bw bits of w as a two's-complement number.
inline int64_t sign_extend(uint64_t w, int bw) {
  if (bw <= 0 || bw >= 64) return static_cast<int64_t>(w);
  const uint64_t top = uint64_t{1} << (bw - 1);
  return static_cast<int64_t>(((w & mask(bw)) ^ top) - top);
}

// Prints "ctr. " on standard output and advances the counter; the caller ends the line.
inline std::ostream& numbered_line() {
  std::cout << ctr++ << ". ";
  return std::cout;
}

// Adds the frame's time and bytes to a layer's counters and prints the layer's timing line.
inline void charge(const LayerFrame& frame, uint64_t& time_ms, uint64_t& comm, const char* word) {
  const uint64_t ms = frame.charge(time_ms, comm);
  std::cout << "Time in sec for current " << word << " = " << ms / 1000.0 << std::endl;
}

// floor(log2 divisor), or with round_up ceil(log2 divisor); a divisor of 0 or below ends the run.
int shift_of(int64_t divisor, const char* layer, bool round_up = false);

// The signed input's words masked to bw bits.
inline Words masked(const int64_t* in, int64_t n, int bw) {
  Words w(static_cast<size_t>(n));
  const uint64_t m = mask(bw);
  for (int64_t k = 0; k < n; ++k) w[k] = static_cast<uint64_t>(in[k]) & m;
  return w;
}

inline void to_signed(const Words& w, int64_t* out, int bw) {
  for (size_t k = 0; k < w.size(); ++k) out[k] = sign_extend(w[k], bw);
}

// The 64-bit two's-complement negation, without signed overflow.
inline int64_t negate(int64_t v) { return static_cast<int64_t>(0 - static_cast<uint64_t>(v)); }
inline std::vector<int64_t> negated(const int64_t* in, int64_t n) {
  std::vector<int64_t> out(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) out[k] = negate(in[k]);
  return out;
}

// Runs work(thread, first element, count) for every chunk at once and returns when all have
// ended. The last chunk runs on the calling thread, which would otherwise only wait; chunk c on
// a thread the caller keeps for it between layers, so that a layer starts no threads.
template <typename F>
void run_chunks(const std::vector<int>& chunks, F work) {
  std::vector<int64_t> first(chunks.size(), 0);
  for (size_t c = 1; c < chunks.size(); ++c) first[c] = first[c - 1] + chunks[c - 1];
  vesk::run_on_kept_threads(static_cast<int>(chunks.size()),
                            [&](int c) { work(c, first[c], chunks[c]); });
}

}  // namespace mixed_detail
