#pragma once
// Shared helpers for the benchmark programs: a clock, best-of-k timing, "name value unit" lines and
// the loopback ports of a two-party run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "utils/port_lease.h"

namespace vesk_bench {

// Every two-party run holds a lease on its own block of free ports, as the tests do, so a port
// that another program (or an earlier run's closing connection) holds never stops a benchmark.
using vesk::PortLease;

// One lease per run for programs that run many: next() gives back the previous block first.
class LeaseSequence {
 public:
  int next() {
    lease_.reset();
    lease_ = std::make_unique<PortLease>();
    return lease_->base();
  }

 private:
  std::unique_ptr<PortLease> lease_;
};

// A fresh directory /tmp/<prefix>-XXXXXX for a run's logs and files; empty (with the reason on
// standard error) when none can be made.
inline std::string temp_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return {};
  }
  return tmpl;
}

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fastest of `reps` runs of f, in seconds.
inline double best_of(int reps, const std::function<void()>& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < reps; ++r) {
    const double t0 = now_s();
    f();
    const double t = now_s() - t0;
    if (t < best) best = t;
  }
  return best;
}

inline void report(const char* name, double value, const char* unit) {
  std::printf("%s %.4g %s\n", name, value, unit);
  std::fflush(stdout);
}

// While in scope, standard output goes to a log file, so that the library's progress lines stay
// out of the figures; the log is appended to across scopes and kept for a look after a failed run.
class StdoutToLog {
 public:
  explicit StdoutToLog(const char* program) {
    std::fflush(stdout);
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-" + program + "." +
            std::to_string(getpid()) + ".log";
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (saved_ < 0 || fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      std::perror("redirecting the progress lines to a log");
      std::exit(1);
    }
    close(fd);
  }
  ~StdoutToLog() {
    std::fflush(stdout);
    if (figures_ != nullptr) std::fclose(figures_);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutToLog(const StdoutToLog&) = delete;
  StdoutToLog& operator=(const StdoutToLog&) = delete;
  const std::string& path() const { return path_; }

  // The original standard output, for figures printed while the scope lasts.
  FILE* figures() {
    if (figures_ == nullptr) figures_ = fdopen(dup(saved_), "w");
    return figures_ != nullptr ? figures_ : stderr;
  }

 private:
  std::string path_;
  int saved_ = -1;
  FILE* figures_ = nullptr;
};

}  // namespace vesk_bench

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk_bench {

// Both parties (or all `threads` of a run with several thread pairs) leave wait() together, so one
// clock reading spans every side's work.
class Barrier {
 public:
  explicit Barrier(int threads = 2) : threads_(threads) {}
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    const int gen = gen_;
    if (++count_ == threads_) {
      count_ = 0;
      ++gen_;
      cv_.notify_all();
    } else {
      cv_.wait(g, [&] { return gen != gen_; });
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int threads_, count_ = 0, gen_ = 0;
};


// ALICE (1) and BOB (2) as two threads of this process; f gets the party.
template <typename F>
inline void run_two_parties(F f) {
  std::thread alice([&] { f(1); });
  std::thread bob([&] { f(2); });
  alice.join();
  bob.join();
}

}  // namespace vesk_bench
