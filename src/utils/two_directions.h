#pragma once
// Runs the straight and the reversed direction of a worker's channels at the same time: the
// calling thread drives the first channel, a partner thread the second, and the call returns when
// both are done. Each calling thread keeps one partner, which sleeps on a condition variable
// between steps: waiters that spin (as a runtime's thread team may) take the cores from the
// workers when both parties' workers share a machine. A single thread doing both directions would
// deadlock against the peer, so a partner that is busy (a nested call) or lost to a fork is
// replaced by another thread, never left out.
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk {
namespace two_directions_detail {

// What a calling thread and its partner share. The partner holds it too, so that the calling
// thread may end, or exit the process, while the partner still waits on its channel.
struct Slot {
  std::mutex m;
  std::condition_variable wake, done;
  void (*job)(void*) = nullptr;
  void* arg = nullptr;
  bool finished = false, stop = false;
  std::exception_ptr error;
};

inline void partner_loop(std::shared_ptr<Slot> s) {
  std::unique_lock<std::mutex> g(s->m);
  for (;;) {
    s->wake.wait(g, [&] { return s->job != nullptr || s->stop; });
    if (s->job == nullptr) return;
    void (*job)(void*) = s->job;
    void* arg = s->arg;
    g.unlock();
    std::exception_ptr error;
    try {
      job(arg);
    } catch (...) {
      error = std::current_exception();
    }
    g.lock();
    s->job = nullptr;
    s->error = error;
    s->finished = true;
    s->done.notify_one();
  }
}

class Partner {
 public:
  Partner() : pid_(getpid()), slot_(std::make_shared<Slot>()) { std::thread(partner_loop, slot_).detach(); }
  Partner(const Partner&) = delete;
  Partner& operator=(const Partner&) = delete;
  ~Partner() {
    {
      std::lock_guard<std::mutex> g(slot_->m);
      slot_->stop = true;
    }
    slot_->wake.notify_one();
  }

  bool busy() const { return busy_; }
  // A child of fork has the memory of the partner but not its thread.
  bool forked() const { return pid_ != getpid(); }

  void start(void (*job)(void*), void* arg) {
    busy_ = true;
    {
      std::lock_guard<std::mutex> g(slot_->m);
      slot_->job = job, slot_->arg = arg, slot_->finished = false;
    }
    slot_->wake.notify_one();
  }

  // Waits for the job and returns what it threw, if anything.
  std::exception_ptr finish() {
    std::unique_lock<std::mutex> g(slot_->m);
    slot_->done.wait(g, [&] { return slot_->finished; });
    busy_ = false;
    return std::exchange(slot_->error, nullptr);
  }

 private:
  const pid_t pid_;
  bool busy_ = false;
  std::shared_ptr<Slot> slot_;
};

// The calling thread's partner, made on first use; nullptr when it is busy.
inline Partner* own_partner() {
  thread_local std::unique_ptr<Partner> partner;
  if (partner && partner->forked()) {
    // Its thread is gone and its lock may not be safe to take: kept, never destroyed.
    static auto* lost = new std::vector<std::unique_ptr<Partner>>;
    lost->push_back(std::move(partner));
  }
  if (!partner) partner = std::make_unique<Partner>();
  return partner->busy() ? nullptr : partner.get();
}

}  // namespace two_directions_detail

template <typename F0, typename F1>
inline void run_both_directions(F0&& straight, F1&& reversed) {
  namespace d = two_directions_detail;
  d::Partner* partner = d::own_partner();
  std::exception_ptr error, partner_error;
  auto run_straight = [&] {
    try {
      straight();
    } catch (...) {
      error = std::current_exception();
    }
  };
  if (partner == nullptr) {  // nested inside a direction of this thread: a plain thread instead
    std::thread t([&] {
      try {
        reversed();
      } catch (...) {
        partner_error = std::current_exception();
      }
    });
    run_straight();
    t.join();
  } else {
    partner->start([](void* f) { (*static_cast<std::remove_reference_t<F1>*>(f))(); },
                   const_cast<void*>(static_cast<const void*>(&reversed)));
    run_straight();
    // The reversed direction uses the caller's frame: it ends before anything leaves this call.
    partner_error = partner->finish();
  }
  if (error) std::rethrow_exception(error);
  if (partner_error) std::rethrow_exception(partner_error);
}

}  // namespace vesk
