#pragma once
#include <unistd.h>

#include <cstdio>

namespace vesk {

// Ends the process with `status`, from any thread. exit() would run the static destructors and
// OpenSSL's clean-up while other worker threads are still inside them; only the C streams are
// flushed (they carry std::cout and std::cerr unless a program turns off their synchronisation).
[[noreturn]] inline void fatal_exit(int status = 1) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The library's fatal-error exit: the run cannot go on, so report and end with status 1.
[[noreturn]] inline void error(const char* message, int line = 0, const char* file = nullptr) {
  std::fprintf(stderr, "%s\n", message);
  if (file != nullptr) std::fprintf(stderr, "at %d, %s\n", line, file);
  fatal_exit(1);
}

}  // namespace vesk
