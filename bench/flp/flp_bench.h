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

// Rounds as __end counts them: the changes of direction on thread 0's first and third channels.
inline uint64_t rounds() { return iopackArr[0]->io->num_rounds + iopackArr[0]->io_GC->num_rounds; }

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

// Best time of `reps` synchronised calls and this party's bytes and rounds per call, to the figure
// pipe.
inline void measure(int fd, const std::string& key, const std::function<void()>& call, int reps = 2) {
  double best = INFINITY;
  uint64_t bytes = 0, turns = 0;
  for (int r = 0; r < reps; ++r) {
    sync_parties();
    const uint64_t b0 = bytes_sent(), r0 = rounds();
    const double t0 = vesk_bench::now_s();
    call();
    best = std::min(best, vesk_bench::now_s() - t0);
    bytes += bytes_sent() - b0;
    turns += rounds() - r0;
  }
  dprintf(fd, "%s_s %.17g\n%s_bytes %.17g\n%s_rounds %.17g\n", key.c_str(), best, key.c_str(),
          static_cast<double>(bytes) / reps, key.c_str(), static_cast<double>(turns) / reps);
  std::printf("%s: %.3f s\n", key.c_str(), best);  // progress, to the log
  std::fflush(stdout);
}

using Figures = std::map<std::string, double>;

// ALICE's and BOB's figures of one forked pair.
struct PairFigures {
  Figures alice, bob;
};

// The figures of one forked pair: body(fd) runs between __init(args) and __end at each party
// with its standard output in dir/<tag>.party<r>.log; "startup_s" and "startup_bytes" are __init's
// time and this party's bytes. False when a party failed.
inline bool run(const char* tag, int port, const std::string& dir, const std::vector<std::string>& args,
                const std::function<void(int fd)>& body, PairFigures& out, double timeout_s = 1800) {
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
    const double t0 = vesk_bench::now_s();
    __init(static_cast<int>(argv.size()), argv.data());
    dprintf(fd, "startup_s %.17g\nstartup_bytes %.17g\n", vesk_bench::now_s() - t0, static_cast<double>(bytes_sent()));
    body(fd);
    __end();
    return 0;
  }, c);
  if (!ok) return false;
  out.alice = vesk_bench::parse_figures(c[1].out);
  out.bob = vesk_bench::parse_figures(c[2].out);
  return true;
}

// The figure `key` of a party, 0 when it wrote none.
inline double figure(const Figures& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() ? 0 : it->second;
}

// "<name>.rate": count per ALICE's seconds of `key`; "<name>.<per>": both parties' bytes of `key`
// per count.
inline void report_rate(const std::string& name, double count, const char* unit, const char* per,
                        const PairFigures& f, const std::string& key) {
  vesk_bench::report((name + ".rate").c_str(), count / figure(f.alice, key + "_s"), unit);
  vesk_bench::report((name + "." + per).c_str(),
                     (figure(f.alice, key + "_bytes") + figure(f.bob, key + "_bytes")) / count, "B");
}

// The .t1, .t4 and .t1.steps lines of `op`: its figures op.t1 of the one-thread run, op.t4 of the
// four-thread run and op.steps of the one-thread run.
inline void report_runs(const std::string& name, const std::string& op, double count, const char* unit,
                        const char* per, const PairFigures& t1, const PairFigures& t4) {
  report_rate(name + ".t1", count, unit, per, t1, op + ".t1");
  report_rate(name + ".t4", count, unit, per, t4, op + ".t4");
  report_rate(name + ".t1.steps", count, unit, per, t1, op + ".steps");
}

}  // namespace flp_bench
