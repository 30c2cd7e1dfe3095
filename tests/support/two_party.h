#pragma once
// The shared two-party harness. Every run takes its own block of free ports, so tests may run in
// parallel, and a run whose parties do not finish within the bound fails instead of hanging.
#include <chrono>
#include <functional>
#include <string>

#include "support/ports.h"

namespace vesk_test {

using std::chrono::seconds;

// ALICE and BOB as two threads of this process over 127.0.0.1. Each body gets the base port.
// A body may use gtest assertions; an exception from a body is rethrown here. On time-out the
// test process ends with a failure, since the blocked threads cannot be recovered.
void run_threads(const std::function<void(int port)>& alice, const std::function<void(int port)>& bob,
                 seconds timeout = seconds(60));

// The same body for both parties, told its role (vesk::ALICE or vesk::BOB).
void run_parties(const std::function<void(int party, int port)>& body, seconds timeout = seconds(60));

struct ProcessResult {
  int exit_status = -1;  // exit code when the child exited normally
  int signal = 0;        // the signal that ended it, 0 if none
  bool timed_out = false;
  std::string out, err;  // what it wrote to standard output and standard error
  bool exited(int code) const { return signal == 0 && !timed_out && exit_status == code; }
};

struct ProcessPair {
  ProcessResult alice, bob;
  int port = 0;  // the base port both bodies were given
  bool bob_seen_waiting = false;  // with bob_first: ALICE started after BOB was seen sleeping
};

// How run_processes starts the parties; by default both at once on ports below the kernel's
// range of ports for connecting sockets.
struct ProcessStart {
  // BOB first, and ALICE only once his main thread sleeps, as it does between attempts to connect.
  bool bob_first = false;
  bool ephemeral_ports = false;  // the ports inside that range
  // When not empty, the first party (BOB with bob_first, else ALICE) starts alone, and the other
  // only once the first has written this text on standard error, instead.
  std::string second_after;
};

// ALICE and BOB as two forked processes; a body's return value is its exit status, and
// vesk::error or an assertion inside it shows in the result. Each child is forked by a new thread
// and runs its body on it, so that it may use OpenMP after the test process has: it sees none of
// the thread-local state of the thread that called run_processes. The stack of that thread is
// fixed, as large as the main thread's may grow: a stack limit that a body sets binds only the
// programs it starts with exec.
ProcessPair run_processes(const std::function<int(int party, int port)>& body, seconds timeout = seconds(60),
                          ProcessStart start = {});

// One process running `body`, forked as run_processes forks a party, killed when it has not ended
// within `timeout`.
ProcessResult run_process(const std::function<int()>& body, seconds timeout = seconds(60));

}  // namespace vesk_test
