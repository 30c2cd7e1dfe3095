// The uniform fixed-point interface over loopback: start-up, the ReLU layer, field division and
// the demo network. The interface keeps its state in process-wide variables, so every run forks
// ALICE and BOB as two processes; each child sends its figures back through a pipe as
// "key value" lines, the parent combines them and prints "name value unit" lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "uniform/uniform_api.h"

using vesk_bench::now_s;
using vesk_bench::report;

namespace {

constexpr int kElems = 1 << 17;
constexpr int kReps = 2;  // best of: the first call also warms the OT buffers and caches
constexpr int kCheck = 256;  // leading elements revealed to BOB to check the result
constexpr uint64_t kDivisor = 1 << 12;
constexpr int kDemoThreads = 4;
constexpr double kTimeoutS = 100;
constexpr double kMB = 1e-6;
constexpr double kMiBToMB = 1048576e-6;

struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::string out;
  int status = -1;
};

// Forks ALICE and BOB; body(party, port, fd) runs in the child, fd being the write end of its pipe,
// and returns the exit code. Reads both pipes until they close or the time runs out, then reaps
// both children (killing them on time-out). True when both exited with 0.
bool run_pair(int base_port, const std::function<int(int, int, int)>& body, Child c[3]) {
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

  const double deadline = now_s() + kTimeoutS;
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
  if (timed_out) std::fprintf(stderr, "bench_uniform: run on port %d timed out after %.0f s\n", base_port, kTimeoutS);
  return ok;
}

std::map<std::string, double> parse_figures(const std::string& text) {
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

// Bytes sent by this party on all channels of all threads.
uint64_t bytes_sent() {
  uint64_t b = 0;
  for (int i = 0; i < num_threads; ++i) b += iopackArr[i]->get_comm();
  return b;
}

// Both parties past this point before ALICE starts a clock.
void sync_parties() {
  uint8_t byte = 0;
  if (party == ALICE) {
    io->send_data(&byte, 1);
    io->recv_data(&byte, 1);
  } else {
    io->recv_data(&byte, 1);
    io->send_data(&byte, 1);
    io->flush();
  }
}

// Both parties draw the same values and masks; ALICE keeps the mask, BOB the difference.
std::vector<uint64_t> shares_of(const std::vector<int64_t>& v, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> s(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const uint64_t a = rng() % prime_mod;
    s[i] = party == ALICE ? a : (getRingElt(v[i]) + prime_mod - a) % prime_mod;
  }
  return s;
}

// Reveals the leading shares to BOB and counts mismatches with f(v) there.
int check(const char* what, const std::vector<uint64_t>& out, const std::vector<int64_t>& v, int64_t (*f)(int64_t)) {
  std::vector<long> got(kCheck);
  funcReconstruct2PCCons(got.data(), out.data(), kCheck);
  if (party != BOB) return 0;
  int bad = 0;
  for (int i = 0; i < kCheck; ++i)
    if (got[i] != f(v[i])) {
      if (bad++ < 4)
        std::fprintf(stderr, "bench_uniform: %s[%d] = %ld, expected %lld\n", what, i, got[i],
                     static_cast<long long>(f(v[i])));
    }
  return bad;
}

int64_t relu_of(int64_t x) { return x > 0 ? x : 0; }
int64_t div_of(int64_t x) {
  const int64_t d = static_cast<int64_t>(kDivisor), q = x / d;
  return x % d < 0 ? q - 1 : q;
}

// One party of one run: start-up, then the ReLU layer and field division on kElems elements.
int uniform_party(int role, int base_port, int fd, int threads, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 97;
  const std::string log = dir + "/party" + std::to_string(role) + ".t" + std::to_string(threads) + ".log";
  const int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (lf < 0 || dup2(lf, STDOUT_FILENO) < 0) return 96;
  close(lf);
  party = role;
  port = base_port;
  address = "127.0.0.1";
  num_threads = threads;

  const double t0 = now_s();
  StartComputation();
  dprintf(fd, "startup_s %.17g\nstartup_bytes %llu\n", now_s() - t0, static_cast<unsigned long long>(bytes_sent()));

  std::mt19937_64 rng(11);
  std::vector<int64_t> v(kElems);
  for (auto& x : v) x = static_cast<int64_t>(rng() % (1ULL << 31)) - (1LL << 30);
  std::vector<uint64_t> in = shares_of(v, 12), out(kElems);
  int bad = 0;

  // ReLU, its traffic from the layer's own counter.
  double best = INFINITY;
  const uint64_t relu_comm0 = ReluCommSent;
  for (int r = 0; r < kReps; ++r) {
    sync_parties();
    const double t = now_s();
    Relu(kElems, in.data(), out.data(), 0, false);
    best = std::min(best, now_s() - t);
  }
  dprintf(fd, "relu_s %.17g\nrelu_comm %llu\n", best, static_cast<unsigned long long>(ReluCommSent - relu_comm0));
  bad += check("relu", out, v, relu_of);

  // Field division, which keeps no counter: traffic on all channels around the calls.
  best = INFINITY;
  uint64_t div_bytes = 0;
  for (int r = 0; r < kReps; ++r) {
    sync_parties();
    const uint64_t b = bytes_sent();
    const double t = now_s();
    funcFieldDivWrapper(kElems, in.data(), out.data(), kDivisor, nullptr);
    best = std::min(best, now_s() - t);
    div_bytes += bytes_sent() - b;
  }
  dprintf(fd, "div_s %.17g\ndiv_bytes %llu\n", best, static_cast<unsigned long long>(div_bytes));
  bad += check("fielddiv", out, v, div_of);

  EndComputation();
  dprintf(fd, "bad %d\n", bad);
  return bad == 0 ? 0 : 1;
}

bool bench_threads(int threads, const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const bool ok = run_pair(ports.base(), [&](int role, int p, int fd) { return uniform_party(role, p, fd, threads, dir); }, c);
  if (!ok) {
    std::fprintf(stderr, "bench_uniform: the %d-thread run failed (logs in %s)\n", threads, dir.c_str());
    return false;
  }
  auto a = parse_figures(c[1].out), b = parse_figures(c[2].out);
  const double elems = static_cast<double>(kElems) * kReps;
  char key[128];
  std::snprintf(key, sizeof key, "uniform.startup.t%d.time", threads);
  report(key, a["startup_s"], "s");
  std::snprintf(key, sizeof key, "uniform.startup.t%d.bytes", threads);
  report(key, (a["startup_bytes"] + b["startup_bytes"]) * kMB, "MB");
  std::snprintf(key, sizeof key, "uniform.relu.l%d.t%d.rate", bitlength, threads);
  report(key, kElems / a["relu_s"], "elem/s");
  std::snprintf(key, sizeof key, "uniform.relu.l%d.t%d.bytes_per_elem", bitlength, threads);
  report(key, (a["relu_comm"] + b["relu_comm"]) / elems, "B");
  std::snprintf(key, sizeof key, "uniform.fielddiv.l%d.d%llu.t%d.rate", bitlength,
                static_cast<unsigned long long>(kDivisor), threads);
  report(key, kElems / a["div_s"], "elem/s");
  std::snprintf(key, sizeof key, "uniform.fielddiv.l%d.d%llu.t%d.bytes_per_elem", bitlength,
                static_cast<unsigned long long>(kDivisor), threads);
  report(key, (a["div_bytes"] + b["div_bytes"]) / elems, "B");
  return true;
}

#ifdef VESK_DEMO_BINARY
// The number after `prefix` in text, NAN if the line is missing.
double number_after(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  return at == std::string::npos ? NAN : std::strtod(text.c_str() + at + prefix.size(), nullptr);
}

bool bench_demo(const std::string& dir) {
  const vesk_bench::PortLease ports;
  Child c[3];
  const bool ok = run_pair(ports.base(),
                           [&](int role, int p, int fd) {
                             if (chdir(dir.c_str()) != 0 || dup2(fd, STDOUT_FILENO) < 0) return 97;
                             close(fd);
                             const std::string r = std::to_string(role), pt = std::to_string(p),
                                               t = std::to_string(kDemoThreads);
                             execl(VESK_DEMO_BINARY, VESK_DEMO_BINARY, r.c_str(), pt.c_str(), "127.0.0.1", t.c_str(),
                                   static_cast<char*>(nullptr));
                             return 98;
                           },
                           c);
  if (!ok || c[2].out.find("cleartext check: the secure run agrees") == std::string::npos) {
    std::fprintf(stderr, "bench_uniform: the demo run failed\n%s", c[2].out.c_str());
    return false;
  }
  report("uniform.demo.total_time", number_after(c[1].out, "Total time taken = "), "ms");
  report("uniform.demo.comm", number_after(c[1].out, "Total comm (sent+received) = ") * kMiBToMB, "MB");
  report("uniform.demo.rounds", number_after(c[1].out, "Number of rounds = "), "rounds");
  return true;
}
#endif

}  // namespace

int main() {
  char tmpl[] = "/tmp/vesk-bench-uniform-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  bool ok = bench_threads(1, dir);
  ok = bench_threads(4, dir) && ok;
#ifdef VESK_DEMO_BINARY
  ok = bench_demo(dir) && ok;
#endif
  if (ok) std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
