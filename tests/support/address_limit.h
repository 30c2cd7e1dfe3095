#pragma once
// Allocations that memory refuses, made cheaply: a forked child lowers its own address-space limit,
// so an allocation beyond it fails at once, without touching memory the machine would have to give.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace vesk_test {

// AddressSanitizer's operator new reports an allocation it cannot make and aborts instead of throwing
// std::bad_alloc, so the refused-allocation cases only hold without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kNewThrowsWhenRefused = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kNewThrowsWhenRefused = false;
#else
inline constexpr bool kNewThrowsWhenRefused = true;
#endif
#else
inline constexpr bool kNewThrowsWhenRefused = true;
#endif

// The address space this process may still grow by before an allocation fails: its current size
// plus `more` bytes. Meant for a child process, which keeps the limit to its end.
inline void limit_growth(size_t more) {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + more;
  const rlimit rl = {limit, limit};
  setrlimit(RLIMIT_AS, &rl);
}

// From here on at most `fit` more threads can be started, as when the address space holds no room
// for another stack: every new thread asks for a 64 MB stack, and the limit leaves room for `fit`
// of them and a little more (the next pthread_create fails with EAGAIN). For a child process.
inline void limit_threads(int fit) {
  constexpr size_t kStack = size_t{64} << 20;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  limit_growth(static_cast<size_t>(fit) * kStack + (size_t{16} << 20));
}

}  // namespace vesk_test
