/*
 * Forks a child, points its output at a log file and follows it by polling. Waiting for text
 * rereads the whole log each time, so no pipe has to be drained. running() reaps the child once it
 * has ended and keeps its status, which wait_exit() then decodes; the destructor uses the same
 * flag to tell whether there is still a process to kill.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace attest_test {
namespace {

using clock_type = std::chrono::steady_clock;

}  // namespace

ServerProcess::ServerProcess(const std::string& binary, const std::string& dir) : log_path_(dir + "/server.log") {
  // Emptied before the fork: truncated in the child, a log left by an earlier server in the same
  // folder could still be read as this one's.
  const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(log_path_.c_str());
    std::abort();
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid_ == 0) {
    // The copies made by dup2 lack close-on-exec, so stdout and stderr survive the exec while fd
    // itself closes. A relative binary path is looked up from dir, since chdir comes first.
    if (::chdir(dir.c_str()) != 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fd);
}

ServerProcess::~ServerProcess() {
  // The pid of a reaped child may already belong to another process.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::string ServerProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServerProcess::running() {
  if (reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

size_t ServerProcess::count(const std::string& text) const {
  const std::string all = log();
  size_t n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

bool ServerProcess::wait_for(const std::string& text, size_t times, std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (count(text) >= times) return true;
    // The log is read once more because the child may have printed the text between the count
    // above and its end.
    if (!running() || clock_type::now() > deadline) return count(text) >= times;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  while (running()) {
    if (clock_type::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

long ServerProcess::peak_memory_kb() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace attest_test
