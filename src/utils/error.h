#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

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

// A refusal of one function's arguments: "error: <function>: <what>", then the exit above.
[[noreturn]] inline void error_in(const char* function, const std::string& what) {
  error(("error: " + std::string(function) + ": " + what).c_str());
}

using NamedSizes = std::initializer_list<std::pair<const char*, int64_t>>;

// A layer's sizes, checked on both parties before anything is sent: both call with the same
// arguments, so both stop with the same line ("error: MatMul2D: s2 = 0 is not positive") instead
// of reading past a buffer or failing later for a reason that names no argument.
inline void require_positive(const char* function, NamedSizes sizes) {
  for (const auto& s : sizes)
    if (s.second <= 0) error_in(function, std::string(s.first) + " = " + std::to_string(s.second) + " is not positive");
}

// The same for sizes that may be zero, such as paddings.
inline void require_non_negative(const char* function, NamedSizes sizes) {
  for (const auto& s : sizes)
    if (s.second < 0) error_in(function, std::string(s.first) + " = " + std::to_string(s.second) + " is negative");
}

}  // namespace vesk
