#include "support/two_party.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "utils/constants.h"

namespace vesk_test {
namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
};

// As much stack as the main thread may grow to, for the thread a child runs on.
size_t main_stack_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return size_t{256} << 20;
  return std::max<size_t>(rl.rlim_cur, size_t{1} << 20);
}

struct ForkJob {
  const std::function<void()>* in_child;
  pid_t pid;
};

void* fork_job(void* arg) {
  auto* job = static_cast<ForkJob*>(arg);
  job->pid = fork();
  if (job->pid == 0) (*job->in_child)();  // ends the child with _exit
  return nullptr;
}

// Forks from a new thread, on which the child then runs `in_child` (which must not return).
// libgomp keeps a thread's pool of OpenMP workers with that thread: a child forked by a thread
// that has run a parallel region inherits the pool but not its workers, and waits for them in
// its own first region for ever. A new thread has no pool.
pid_t fork_on_new_thread(const std::function<void()>& in_child) {
  ForkJob job{&in_child, -1};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, main_stack_limit());
  pthread_t t;
  const int rc = pthread_create(&t, &attr, fork_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "pthread_create: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(t, nullptr);
  return job.pid;
}

Child spawn(const std::function<int()>& body) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    std::perror("pipe");
    std::abort();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork_on_new_thread([&] {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    int code = 99;
    // Nothing may leave the child's thread: it has no caller to return to.
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "uncaught exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "uncaught exception of a type not derived from std::exception\n");
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  });
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  close(out[1]);
  close(err[1]);
  return Child{pid, out[0], err[0]};
}

// Reads the children's output until every pipe is closed or the deadline passes, then reaps them.
void collect(std::vector<std::pair<Child, ProcessResult*>>& kids, seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<pollfd> fds;
  std::vector<std::string*> sinks;
  for (auto& [c, r] : kids) {
    fds.push_back({c.out_fd, POLLIN, 0});
    sinks.push_back(&r->out);
    fds.push_back({c.err_fd, POLLIN, 0});
    sinks.push_back(&r->err);
  }
  size_t open_fds = fds.size();
  bool timed_out = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  for (auto& [c, r] : kids) {
    if (timed_out) kill(c.pid, SIGKILL);
    int status = 0;
    waitpid(c.pid, &status, 0);
    r->timed_out = timed_out;
    if (WIFEXITED(status)) r->exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !timed_out) r->signal = WTERMSIG(status);
  }
}

// Whether the process's main thread is inside a sleep system call, from the number that
// /proc/<pid>/syscall starts with while the thread is blocked.
bool sleeping(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return false;  // "running", or the file cannot be read
#ifdef SYS_nanosleep
  if (nr == SYS_nanosleep) return true;
#endif
  return nr == SYS_clock_nanosleep;
}

// Polls every millisecond until the process sleeps or the deadline passes; false on the deadline
// or when the process has ended.
bool wait_until_sleeping(pid_t pid, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (sleeping(pid)) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Reads the child's standard error into `err` until it holds `text`, the child closes it or the
// deadline passes.
void read_err_until(const Child& c, std::string& err, const std::string& text, Clock::time_point deadline) {
  while (err.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{c.err_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(c.err_fd, buf, sizeof(buf));
    if (n <= 0) return;
    err.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

void run_threads(const std::function<void(int)>& alice, const std::function<void(int)>& bob, seconds timeout) {
  PortLease lease;
  const int port = lease.base();
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  std::exception_ptr errs[2];
  auto wrap = [&](const std::function<void(int)>& f, int k) {
    return std::thread([&, k, f] {
      try {
        f(port);
      } catch (...) {
        errs[k] = std::current_exception();
      }
      std::lock_guard<std::mutex> g(m);
      ++finished;
      cv.notify_all();
    });
  };
  std::thread ta = wrap(alice, 0), tb = wrap(bob, 1);
  {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, timeout, [&] { return finished == 2; })) {
      ADD_FAILURE() << "two-party run did not finish within " << timeout.count() << " s";
      std::fprintf(stderr, "two-party run did not finish within %lld s\n", static_cast<long long>(timeout.count()));
      std::fflush(stderr);
      _exit(1);
    }
  }
  ta.join();
  tb.join();
  for (auto& e : errs)
    if (e) std::rethrow_exception(e);
}

void run_parties(const std::function<void(int, int)>& body, seconds timeout) {
  run_threads([&](int port) { body(vesk::ALICE, port); }, [&](int port) { body(vesk::BOB, port); }, timeout);
}

ProcessPair run_processes(const std::function<int(int, int)>& body, seconds timeout, ProcessStart start) {
  PortLease lease(start.ephemeral_ports);
  const int port = lease.base();
  ProcessPair res;
  res.port = port;
  std::vector<std::pair<Child, ProcessResult*>> kids;
  if (!start.second_after.empty()) {
    const int first = start.bob_first ? vesk::BOB : vesk::ALICE;
    ProcessResult& alone = first == vesk::BOB ? res.bob : res.alice;
    kids.emplace_back(spawn([&] { return body(first, port); }), &alone);
    read_err_until(kids.back().first, alone.err, start.second_after, Clock::now() + timeout / 2);
    kids.emplace_back(spawn([&] { return body(3 - first, port); }), first == vesk::BOB ? &res.alice : &res.bob);
  } else if (start.bob_first) {
    kids.emplace_back(spawn([&] { return body(vesk::BOB, port); }), &res.bob);
    res.bob_seen_waiting = wait_until_sleeping(kids.back().first.pid, Clock::now() + timeout / 2);
    kids.emplace_back(spawn([&] { return body(vesk::ALICE, port); }), &res.alice);
  } else {
    kids.emplace_back(spawn([&] { return body(vesk::ALICE, port); }), &res.alice);
    kids.emplace_back(spawn([&] { return body(vesk::BOB, port); }), &res.bob);
  }
  collect(kids, timeout);
  return res;
}

ProcessResult run_process(const std::function<int()>& body, seconds timeout) {
  ProcessResult res;
  std::vector<std::pair<Child, ProcessResult*>> kids;
  kids.emplace_back(spawn(body), &res);
  collect(kids, timeout);
  return res;
}

}  // namespace vesk_test
