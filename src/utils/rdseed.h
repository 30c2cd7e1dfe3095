#pragma once
#include <immintrin.h>

#include <cstdint>

namespace vesk {

// One 64-bit word from the processor's seed source; a failed draw is retried, never replaced.
inline uint64_t rdseed64() {
  unsigned long long v;
  while (_rdseed64_step(&v) == 0) _mm_pause();
  return v;
}

}  // namespace vesk
