#pragma once
// Seed words for generators built without a seed. The processor's RDSEED is used where it exists;
// elsewhere (many virtual machines hide it) the operating system's random source. Either way the
// words come in draw order, so callers place them into key lanes the same way.
#include <cpuid.h>
#include <immintrin.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "utils/error.h"

namespace vesk {

enum class SeedSource { Auto, Rdseed, OperatingSystem };

namespace detail {
// Test seams: force one source (Auto picks RDSEED when cpuid reports it), or replace the words
// themselves so that their placement into key lanes can be checked.
inline std::atomic<SeedSource> seed_source_override{SeedSource::Auto};
inline std::atomic<void (*)(uint64_t*, size_t)> seed_word_hook{nullptr};

inline bool detect_rdseed() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 18)) != 0;
}
}  // namespace detail

// cpuid is asked once per process.
inline bool cpu_has_rdseed() {
  static const bool has = detail::detect_rdseed();
  return has;
}

// One 64-bit word from the processor's seed source; a failed draw is retried, never replaced.
__attribute__((target("rdseed"))) inline uint64_t rdseed64() {
  unsigned long long v;
  while (_rdseed64_step(&v) == 0) _mm_pause();
  return v;
}

// n words from getrandom, retrying on EINTR and short reads. A source that fails ends the run:
// a predictable key would be worse than none.
inline void os_seed_words(uint64_t* out, size_t n) {
  auto* p = reinterpret_cast<unsigned char*>(out);
  size_t left = n * sizeof(uint64_t);
  while (left > 0) {
    const ssize_t got = getrandom(p, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal_line("The operating system's random source failed; no seed can be drawn: %s\n", std::strerror(errno));
    }
    p += got;
    left -= static_cast<size_t>(got);
  }
}

inline SeedSource active_seed_source() {
  const SeedSource forced = detail::seed_source_override.load(std::memory_order_relaxed);
  if (forced != SeedSource::Auto) return forced;
  return cpu_has_rdseed() ? SeedSource::Rdseed : SeedSource::OperatingSystem;
}

// out[0] is the first word drawn.
inline void seed_words(uint64_t* out, size_t n) {
  if (auto hook = detail::seed_word_hook.load(std::memory_order_relaxed)) return hook(out, n);
  if (active_seed_source() == SeedSource::Rdseed) {
    for (size_t i = 0; i < n; ++i) out[i] = rdseed64();
  } else {
    os_seed_words(out, n);
  }
}

}  // namespace vesk
