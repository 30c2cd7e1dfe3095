#pragma once
// What the floating-point interface's benchmarks share: ALICE and BOB as forked processes running
// __init with key=value arguments, each party's library output in a log, figures sent back to the
// parent through a pipe as "key value" lines, and calls timed after both parties synchronise.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_fork.h"
#include "bench_util.h"
#include "flp/flp_api.h"

namespace flp_bench {

// Bytes this party has sent on every channel of every thread, exactly (__get_comm sums in float).
inline uint64_t bytes_sent() {
  uint64_t b = 0;
  for (int i = 0; i < __nt; ++i) b += iopackArr[i]->get_comm();
  return b;
}

// One byte each way on thread 0's first channel, ALICE first: both parties are past this point.
inline void sync_parties() {
  vesk::NetIO* c = iopackArr[0]->io;
  uint8_t byte = 0;
  if (c->is_server) {
    c->send_data(&byte, 1);
    c->recv_data(&byte, 1);
  } else {
    c->recv_data(&byte, 1);
    c->send_data(&byte, 1);
    c->flush();
  }
}

// Best time of `reps` synchronised calls and this party's bytes per call, to the figure pipe.
inline void measure(int fd, const std::string& key, const std::function<void()>& call, int reps = 2) {
  double best = INFINITY;
  uint64_t bytes = 0;
  for (int r = 0; r < reps; ++r) {
    sync_parties();
    const uint64_t b0 = bytes_sent();
    const double t0 = vesk_bench::now_s();
    call();
    best = std::min(best, vesk_bench::now_s() - t0);
    bytes += bytes_sent() - b0;
  }
  dprintf(fd, "%s_s %.17g\n%s_bytes %.17g\n", key.c_str(), best, key.c_str(), static_cast<double>(bytes) / reps);
  std::printf("%s: %.3f s\n", key.c_str(), best);  // progress, to the log
  std::fflush(stdout);
}

// The figures of one forked pair: body(fd) runs between __init(args) and __end at each party
// with its standard output in dir/<tag>.party<r>.log. False when a party failed.
inline bool run(const char* tag, int port, const std::string& dir, const std::vector<std::string>& args,
                const std::function<void(int fd)>& body, std::map<std::string, double>& alice,
                std::map<std::string, double>& bob, double timeout_s = 1800) {
  vesk_bench::Child c[3];
  const bool ok = vesk_bench::run_pair(tag, port, timeout_s, [&](int role, int p, int fd) {
    const std::string log = dir + "/" + tag + ".party" + std::to_string(role) + ".log";
    const int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (lf < 0 || dup2(lf, STDOUT_FILENO) < 0) return 96;
    close(lf);
    std::vector<std::string> line = {tag, "r=" + std::to_string(role), "port=" + std::to_string(p)};
    line.insert(line.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : line) argv.push_back(s.data());
    __init(static_cast<int>(argv.size()), argv.data());
    body(fd);
    __end();
    return 0;
  }, c);
  if (!ok) {
    std::fprintf(stderr, "%s: a run failed (logs in %s)\n", tag, dir.c_str());
    return false;
  }
  alice = vesk_bench::parse_figures(c[1].out);
  bob = vesk_bench::parse_figures(c[2].out);
  return true;
}

}  // namespace flp_bench
