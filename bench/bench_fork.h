#pragma once
// Two-party benchmarks of interfaces that keep their state in process-wide variables: ALICE and
// BOB run as two forked processes, each child writes its figures to a pipe as "key value" lines,
// and the parent combines them.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "bench_util.h"

namespace vesk_bench {

struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::string out;
  int status = -1;
};

// Forks ALICE (c[1]) and BOB (c[2]); body(party, port, fd) runs in the child, fd being the write
// end of its pipe, and returns the exit code. Reads both pipes until they close or timeout_s has
// passed, then reaps both children (killing them on time-out). True when both exited with 0.
inline bool run_pair(const char* tag, int base_port, double timeout_s, const std::function<int(int, int, int)>& body,
                     Child c[3]) {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int party = 1; party <= 2; ++party) {
    int fds[2];
    if (pipe(fds) != 0) {
      std::perror("pipe");
      return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid == 0) {
      close(fds[0]);
      if (party == 2) close(c[1].fd);
      const int rc = body(party, base_port, fds[1]);
      std::cout.flush();
      std::fflush(nullptr);
      _exit(rc);
    }
    close(fds[1]);
    c[party].pid = pid;
    c[party].fd = fds[0];
  }

  const double deadline = now_s() + timeout_s;
  bool timed_out = false;
  while (c[1].fd >= 0 || c[2].fd >= 0) {
    const double left = deadline - now_s();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p[2];
    int n = 0, who[2];
    for (int party = 1; party <= 2; ++party)
      if (c[party].fd >= 0) {
        p[n] = {c[party].fd, POLLIN, 0};
        who[n++] = party;
      }
    if (poll(p, n, static_cast<int>(left * 1000) + 1) < 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t r = read(p[k].fd, buf, sizeof buf);
      if (r > 0) {
        c[who[k]].out.append(buf, static_cast<size_t>(r));
      } else {
        close(p[k].fd);
        c[who[k]].fd = -1;
      }
    }
  }
  bool ok = !timed_out;
  for (int party = 1; party <= 2; ++party) {
    if (timed_out) kill(c[party].pid, SIGKILL);
    int st = 0;
    waitpid(c[party].pid, &st, 0);
    c[party].status = st;
    if (c[party].fd >= 0) close(c[party].fd);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = false;
  }
  if (timed_out) std::fprintf(stderr, "%s: run on port %d timed out after %.0f s\n", tag, base_port, timeout_s);
  return ok;
}

// The "key value" lines a child wrote.
inline std::map<std::string, double> parse_figures(const std::string& text) {
  std::map<std::string, double> m;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) m[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    at = end + 1;
  }
  return m;
}

}  // namespace vesk_bench
