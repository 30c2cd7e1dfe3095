#pragma once
// One party of a forked benchmark of the fixed-point interfaces, which read party, port, address
// and num_threads from process-wide variables: the child's standard output goes to a log, so that
// the library's progress lines stay out of the figures, and the start-up's time and bytes go to
// the figure pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench_util.h"
#include "uniform/layer_frame.h"
#include "uniform/uniform_api.h"

namespace vesk_bench {

inline uint64_t bytes_sent() { return uniform_detail::bytes_sent_all_threads(); }
// Both parties past this point before ALICE starts a clock.
inline void sync_parties() { uniform_detail::synchronise(io); }

// A field of /proc/self/status in bytes (VmHWM: peak resident set, VmPeak: peak address space),
// 0 where the kernel does not give it.
inline uint64_t status_bytes(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kb = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::strtoull(line + n + 1, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

// Starts a new VmHWM from the current resident set, so that the next peak is one layer's.
inline void reset_peak_rss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

// Logs to dir/party<role>.t<threads>.log, sets the interface's variables and runs `start`,
// writing "startup_s" and "startup_bytes" to fd. False when the log cannot be opened.
inline bool start_party(int role, int base_port, int threads, const std::string& dir, int fd,
                        const std::function<void()>& start) {
  const std::string log = dir + "/party" + std::to_string(role) + ".t" + std::to_string(threads) + ".log";
  const int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (lf < 0 || dup2(lf, STDOUT_FILENO) < 0) return false;
  close(lf);
  party = role;
  port = base_port;
  address = "127.0.0.1";
  num_threads = threads;
  const double t0 = now_s();
  start();
  dprintf(fd, "startup_s %.17g\nstartup_bytes %llu\n", now_s() - t0, static_cast<unsigned long long>(bytes_sent()));
  return true;
}

}  // namespace vesk_bench
