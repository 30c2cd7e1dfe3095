// The floating-point demo network per back end, as forked pairs on leased ports: the twin writes
// the reference, each back end's program runs on four threads, and the figures come from its
// per-layer lines ("layer <name> time_ms t bytes b rounds r", "step <k> ...", "inference ...").
// Time and rounds are ALICE's, bytes both parties' sends on every channel; the training step is
// the last one, when the base OTs are long done.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_fork.h"
#include "bench_util.h"

#if !defined(VESK_FLP_DEMO_REFERENCE) || !defined(VESK_FLP_DEMO_TOLVANE) || !defined(VESK_FLP_DEMO_BRISEL)
#error "the demo programs must be named"
#endif

using vesk_bench::report;

namespace {

constexpr double kTimeoutS = 1700;

struct Cost {
  double ms = 0, bytes = 0, rounds = 0;
};

// Per party: the layers of the last training step in order, that step, and the inference.
struct Figures {
  std::vector<std::pair<std::string, Cost>> layers;
  Cost step, inference;
};

Figures parse(const std::string& out) {
  Figures f;
  std::vector<std::pair<std::string, Cost>> current;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind, name, k1, k2, k3;
    Cost c;
    if (!(l >> kind)) continue;
    if (kind == "layer" || kind == "step") {
      if (!(l >> name >> k1 >> c.ms >> k2 >> c.bytes >> k3 >> c.rounds) || k1 != "time_ms") continue;
    } else if (kind == "inference") {
      if (!(l >> k1 >> c.ms >> k2 >> c.bytes >> k3 >> c.rounds) || k1 != "time_ms") continue;
    } else {
      continue;
    }
    if (kind == "layer") {
      current.emplace_back(name, c);
    } else if (kind == "step") {
      f.step = c;
      f.layers = current;
      current.clear();
    } else {
      f.inference = c;
      current.clear();
    }
  }
  return f;
}

bool run_backend(const char* backend, const char* program, const std::string& reference, int port) {
  vesk_bench::Child c[3];
  const bool ok = vesk_bench::run_pair(
      "bench_flp_demo", port, kTimeoutS,
      [&](int role, int p, int fd) {
        if (dup2(fd, STDOUT_FILENO) < 0) return 95;
        const std::string r = "r=" + std::to_string(role), pt = "port=" + std::to_string(p);
        execl(program, program, reference.c_str(), r.c_str(), pt.c_str(), "nt=4", "add=127.0.0.1", nullptr);
        return 97;
      },
      c);
  if (!ok || c[2].out.find("the secure run agrees") == std::string::npos) {
    std::fprintf(stderr, "bench_flp_demo: the %s run failed\n", backend);
    return false;
  }
  const Figures a = parse(c[1].out), b = parse(c[2].out);
  if (a.layers.size() != b.layers.size() || a.layers.empty()) {
    std::fprintf(stderr, "bench_flp_demo: the %s run printed no layer lines\n", backend);
    return false;
  }
  const std::string base = std::string("flp.demo.") + backend;
  auto put = [](const std::string& name, const Cost& ca, const Cost& cb) {
    report((name + ".time").c_str(), ca.ms / 1000, "s");
    report((name + ".comm").c_str(), (ca.bytes + cb.bytes) / 1e6, "MB");
    report((name + ".rounds").c_str(), ca.rounds, "rounds");
  };
  put(base + ".train_step", a.step, b.step);
  Cost sum_a, sum_b;
  for (size_t i = 0; i < a.layers.size(); ++i) {
    put(base + ".train_step." + a.layers[i].first, a.layers[i].second, b.layers[i].second);
    sum_a.ms += a.layers[i].second.ms;
    sum_a.bytes += a.layers[i].second.bytes;
    sum_b.bytes += b.layers[i].second.bytes;
  }
  // The targets: every byte inside a layer, and the copies between layers small.
  report((base + ".train_step.bytes_outside_layers").c_str(), a.step.bytes + b.step.bytes - sum_a.bytes - sum_b.bytes,
         "B");
  report((base + ".train_step.time_over_layers").c_str(), a.step.ms / sum_a.ms, "x");
  report((base + ".inference.time").c_str(), a.inference.ms / 1000, "s");
  report((base + ".inference.comm").c_str(), (a.inference.bytes + b.inference.bytes) / 1e6, "MB");
  report((base + ".inference.rounds").c_str(), a.inference.rounds, "rounds");
  return true;
}

}  // namespace

int main() {
  const std::string tmp = vesk_bench::temp_dir("vesk-bench-flp-demo");
  if (tmp.empty()) return 1;
  const std::string reference = tmp + "/reference.txt";
  if (std::system((std::string(VESK_FLP_DEMO_REFERENCE) + " " + reference + " > /dev/null").c_str()) != 0) {
    std::fprintf(stderr, "bench_flp_demo: the reference failed\n");
    return 1;
  }
  vesk_bench::LeaseSequence ports;
  bool ok = run_backend("tolvane", VESK_FLP_DEMO_TOLVANE, reference, ports.next());
  ok = run_backend("brisel", VESK_FLP_DEMO_BRISEL, reference, ports.next()) && ok;
  std::remove(reference.c_str());
  rmdir(tmp.c_str());
  return ok ? 0 : 1;
}
