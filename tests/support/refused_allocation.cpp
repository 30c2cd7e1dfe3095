#include "support/refused_allocation.h"

#include <dlfcn.h>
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

bool refuse(size_t n) {
  if (!armed.load(std::memory_order_relaxed) || n < threshold.load(std::memory_order_relaxed)) return false;
  if (spared != std::thread::id() && std::this_thread::get_id() == spared) return false;
  if (only != std::thread::id() && std::this_thread::get_id() != only) return false;
  return armed.exchange(false);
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

#ifndef VESK_SANITIZED
// Every thread the binary starts passes here (the runtime's threads too), on to the C library's.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int rc = create(thread, attr, start, arg);
  if (rc == 0 && after_start.load() && std::this_thread::get_id() == starter && after_start.exchange(false)) {
    spared = std::thread::id();
    only = starter;
    threshold = 0;
    armed = true;
  }
  return rc;
}

void* operator new(size_t n) {
  if (refuse(n)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif
