#pragma once
// The attestation server program run as a child process in a directory of its own, its output in
// a log there. The child is killed and reaped when the object ends.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace attest_test {

class ServerProcess {
 public:
  // Starts binary with dir as working directory; stdout and stderr go to dir/server.log.
  ServerProcess(const std::string& binary, const std::string& dir);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // What the server has printed so far.
  std::string log() const;
  // How often text stands in the log.
  size_t count(const std::string& text) const;
  // Waits until the log holds text `times` times; false on time-out or when the process has ended.
  bool wait_for(const std::string& text, size_t times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Both services are waiting for connections.
  bool wait_ready() {
    return wait_for("Attestation Service: Waiting for incoming") && wait_for("Report Service: Waiting for incoming");
  }
  // Waits for the process to end by itself; its exit status, or -1 on time-out or a signal.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  // Peak resident memory (VmHWM) in kB, -1 when unknown.
  long peak_memory_kb() const;
  pid_t pid() const { return pid_; }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace attest_test
