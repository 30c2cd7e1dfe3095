#include "support/refused_allocation.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "support/sanitizer.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<size_t> threshold{0};
std::thread::id spared;  // the arming thread, when only others are refused
std::thread::id only;    // the one thread refused, when only it is

std::atomic<bool> after_start{false};
std::thread::id starter;

std::atomic<size_t> started{0};

// The counting thread's own: the other threads' allocations pass untouched. One thread counts at a
// time.
thread_local bool counting = false;
thread_local bool refuse_c_next = false;
size_t counted = 0;
size_t refused_at = 0;
bool in_c[vesk_test::kKindsKept];

bool refuse(size_t n) {
  if (!armed.load(std::memory_order_relaxed) || n < threshold.load(std::memory_order_relaxed)) return false;
  if (spared != std::thread::id() && std::this_thread::get_id() == spared) return false;
  if (only != std::thread::id() && std::this_thread::get_id() != only) return false;
  return armed.exchange(false);
}

// Counts one allocation of the counting thread and tells whether it is the one to refuse.
bool count_refuses(bool c_library) {
  if (c_library && refuse_c_next) {
    refuse_c_next = false;
    return true;
  }
  if (!counting) return false;
  ++counted;
  if (counted <= vesk_test::kKindsKept) in_c[counted - 1] = c_library;
  return counted == refused_at;
}

}  // namespace

void vesk_test::refuse_next_allocation(size_t at_least, bool off_this_thread) {
  spared = off_this_thread ? std::this_thread::get_id() : std::thread::id();
  only = std::thread::id();
  threshold = at_least;
  armed = true;
}

void vesk_test::refuse_first_allocation_after_thread_start() {
  starter = std::this_thread::get_id();
  after_start = true;
}

void vesk_test::count_allocations(size_t refuse) {
  counted = 0;
  refused_at = refuse;
  counting = true;
}

void vesk_test::refuse_next_c_allocation() { refuse_c_next = true; }

size_t vesk_test::stop_counting() {
  counting = false;
  return counted;
}

bool vesk_test::counted_in_c(size_t i) { return i >= 1 && i <= kKindsKept && in_c[i - 1]; }

size_t vesk_test::threads_started() { return started.load(); }

#ifndef VESK_SANITIZED
// Every thread the binary starts passes here (the runtime's threads too), on to the C library's.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int rc = create(thread, attr, start, arg);
  if (rc == 0) ++started;
  if (rc == 0 && after_start.load() && std::this_thread::get_id() == starter && after_start.exchange(false)) {
    spared = std::thread::id();
    only = starter;
    threshold = 0;
    armed = true;
  }
  return rc;
}

// The C library's allocator under its own names, so that operator new's blocks are not counted
// twice and the functions below do not call themselves.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

extern "C" void* malloc(size_t n) {
  if (count_refuses(true)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t count, size_t n) {
  if (count_refuses(true)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, n);
}
// A refused realloc leaves the block as it was; a size of 0 frees and is no allocation.
extern "C" void* realloc(void* p, size_t n) {
  if (n != 0 && count_refuses(true)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, n);
}

void* operator new(size_t n) {
  if (refuse(n) || count_refuses(false)) throw std::bad_alloc();
  if (void* p = __libc_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif
