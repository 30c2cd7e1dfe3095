#pragma once
#include <cstdio>
#include <cstdlib>

namespace vesk {

// The library's fatal-error exit: the run cannot go on, so report and end with status 1.
[[noreturn]] inline void error(const char* message, int line = 0, const char* file = nullptr) {
  std::fprintf(stderr, "%s\n", message);
  if (file != nullptr) std::fprintf(stderr, "at %d, %s\n", line, file);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace vesk
