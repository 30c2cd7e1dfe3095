#pragma once
#include <unistd.h>

#include <cstdint>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <stdexcept>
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

// A count that a function keeps in an int (its work split, a protocol's batch): above INT_MAX it is
// refused by name ("error: MaxPool: N*H*W*C = 4295098368 exceeds 2147483647, the largest count it
// takes") rather than wrapped. `count` is the product computed in 64 bits by the caller.
inline void require_int_count(const char* function, const char* name, int64_t count) {
  if (count > INT_MAX)
    error_in(function, std::string(name) + " = " + std::to_string(count) + " exceeds " + std::to_string(INT_MAX) +
                           ", the largest count it takes");
}

// Runs a layer's body; memory refused while it allocates (std::bad_alloc, or a size beyond what a
// container can hold) ends the run with "error: <function>: out of memory" and status 1 instead of
// terminate. Exceptions of worker threads reach it through run_on_kept_threads, which rethrows them.
template <typename Body>
decltype(auto) refusing_memory(const char* function, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    error_in(function, "out of memory");
  } catch (const std::length_error&) {
    error_in(function, "out of memory");
  }
}

}  // namespace vesk
