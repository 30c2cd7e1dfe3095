#include "support/refused_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "support/sanitizer.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<size_t> threshold{0};
std::thread::id spared;  // the arming thread, when only others are refused

bool refuse(size_t n) {
  if (!armed.load(std::memory_order_relaxed) || n < threshold.load(std::memory_order_relaxed)) return false;
  if (spared != std::thread::id() && std::this_thread::get_id() == spared) return false;
  return armed.exchange(false);
}

}  // namespace

void vesk_test::refuse_next_allocation(size_t at_least, bool off_this_thread) {
  spared = off_this_thread ? std::this_thread::get_id() : std::thread::id();
  threshold = at_least;
  armed = true;
}

#ifndef VESK_SANITIZED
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
