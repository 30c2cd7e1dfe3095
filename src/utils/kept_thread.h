#pragma once
// Threads a calling thread keeps for the work it hands out: each sleeps on a condition variable
// until it is given a job and again after it, so that a caller does not start a thread for every
// step, and no waiting thread spins (spinning waiters take the cores from the workers when both
// parties' workers share a machine).
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace vesk {
namespace kept_thread_detail {

// What a caller and its kept thread share. The thread holds it too, so that the caller's thread
// may end, or exit the process, while the kept thread still waits on a channel.
struct Slot {
  std::mutex m;
  std::condition_variable wake, done;
  void (*job)(void*) = nullptr;
  void* arg = nullptr;
  bool finished = false, stop = false;
  std::exception_ptr error;
};

inline void loop(std::shared_ptr<Slot> s) {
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

}  // namespace kept_thread_detail

// A new thread running f(args...). One that cannot be started, since the address space holds no
// stack for it, is memory refused (ThreadRefused), so that inside a layer's scope it ends the party
// with the layer's line instead of a std::system_error that ends in terminate.
template <typename F, typename... A>
std::thread start_thread(F&& f, A&&... args) {
  try {
    return std::thread(std::forward<F>(f), std::forward<A>(args)...);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again) throw ThreadRefused();
    throw;
  }
}

// A step whose threads could not all be started, in the scope `function`: memory refused there
// ends the party now (the peer's workers already wait on this party's); otherwise it returns and
// the caller, once the threads it started have ended, rethrows.
inline void end_if_refused(const char* function, const std::exception_ptr& e) {
  (void)run_part(function, [&] { std::rethrow_exception(e); });
}

// One kept thread; start() hands it a job, finish() waits for it. Used by one caller at a time.
class KeptThread {
 public:
  // The handle is allocated before the thread starts: a started thread whose handle could not be
  // had would be destroyed joinable, which ends the process in terminate.
  KeptThread()
      : pid_(getpid()), slot_(std::make_shared<kept_thread_detail::Slot>()), thread_(std::make_unique<std::thread>()) {
    *thread_ = start_thread(kept_thread_detail::loop, slot_);
  }
  KeptThread(const KeptThread&) = delete;
  KeptThread& operator=(const KeptThread&) = delete;
  // An idle thread is stopped and joined, so that it has ended before whatever destroys its owner
  // goes on: at the end of the process, a thread still ending beside the exit handlers could meet
  // libraries that are being torn down. A busy one, or one a fork left behind, is let go.
  ~KeptThread() {
    if (forked()) {
      (void)thread_.release();  // the parent's thread and lock: not to be touched here
      return;
    }
    {
      std::lock_guard<std::mutex> g(slot_->m);
      slot_->stop = true;
    }
    slot_->wake.notify_one();
    if (busy_)
      thread_->detach();  // it stops after its job
    else
      thread_->join();
  }

  bool busy() const { return busy_; }
  // A child of fork has the memory of the object but not its thread.
  bool forked() const { return pid_ != getpid(); }

  void start(void (*job)(void*), void* arg) {
    busy_ = true;
    {
      std::lock_guard<std::mutex> g(slot_->m);
      slot_->job = job, slot_->arg = arg, slot_->finished = false;
    }
    slot_->wake.notify_one();
  }
  template <typename F>
  void start(F& f) {
    start([](void* p) { (*static_cast<F*>(p))(); }, const_cast<void*>(static_cast<const void*>(&f)));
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
  std::shared_ptr<kept_thread_detail::Slot> slot_;
  std::unique_ptr<std::thread> thread_;
};

// Makes t a usable kept thread: made on first use, and replaced in a child of fork, where the old
// one's thread is gone and its lock may not be safe to take (it is kept, never destroyed).
inline KeptThread& renew(std::unique_ptr<KeptThread>& t) {
  if (t && t->forked()) {
    static auto* lost = new std::vector<std::unique_ptr<KeptThread>>;
    lost->push_back(std::move(t));
  }
  if (!t) t = std::make_unique<KeptThread>();
  return *t;
}

namespace kept_thread_detail {
// The calling thread's kept threads for run_on_kept_threads, and whether a call is using them.
struct Team {
  std::vector<std::unique_ptr<KeptThread>> kept;
  bool in_use = false;
};
inline Team& own_team() {
  thread_local Team team;
  return team;
}
}  // namespace kept_thread_detail

// The calling thread's partner for run_both_directions.
inline std::unique_ptr<KeptThread>& own_partner() {
  thread_local std::unique_ptr<KeptThread> partner;
  return partner;
}

// Runs work(0) .. work(n - 1) at once and returns when all have ended: work(n - 1) on the calling
// thread, work(c) on the calling thread's kept thread c, the same thread for the same c on every
// call. A call nested in one of the works gets plain threads. The first exception is rethrown,
// but memory refused in a RefusingMemory scope of the caller ends the party where it happens, and
// so does a thread that cannot be started there.
template <typename F>
void run_on_kept_threads(int n, F&& work) {
  kept_thread_detail::Team& team = kept_thread_detail::own_team();
  auto& kept = team.kept;
  if (n <= 0) return;
  std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
  const char* scope = RefusingMemory::current();
  auto run = [&](int c) { errors[c] = run_part(scope, [&] { work(c); }); };
  if (team.in_use) {
    std::vector<std::thread> plain;
    plain.reserve(static_cast<size_t>(n - 1));
    // A thread that cannot be started leaves the ones started before it to end first: a joinable
    // std::thread destroyed would end the process in terminate.
    try {
      for (int c = 0; c + 1 < n; ++c) plain.push_back(start_thread(run, c));
    } catch (...) {
      end_if_refused(scope, std::current_exception());
      for (auto& t : plain) t.join();
      throw;
    }
    run(n - 1);
    for (auto& t : plain) t.join();
  } else {
    if (kept.size() < static_cast<size_t>(n - 1)) kept.resize(static_cast<size_t>(n - 1));
    struct Job {
      decltype(run)* body;
      int c;
      void operator()() const { (*body)(c); }
    };
    std::vector<Job> jobs;
    jobs.reserve(static_cast<size_t>(n));
    // Only now: memory refused above leaves the team free for the next call.
    team.in_use = true;
    // The works use the caller's frame: every one started ends before anything leaves this call.
    int started = 0;
    auto finish_started = [&] {
      for (int c = 0; c < started; ++c)
        if (std::exception_ptr e = kept[c]->finish()) errors[c] = e;
      team.in_use = false;
    };
    try {
      for (; started + 1 < n; ++started) {
        jobs.push_back({&run, started});
        renew(kept[started]).start(jobs.back());
      }
    } catch (...) {  // a kept thread could not be made
      end_if_refused(scope, std::current_exception());
      finish_started();
      throw;
    }
    run(n - 1);
    finish_started();
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace vesk
