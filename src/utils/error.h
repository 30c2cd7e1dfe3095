#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/array_size.h"

namespace vesk {

// Ends the process with `status`, from any thread. exit() would run the static destructors and
// OpenSSL's clean-up while other worker threads are still inside them; only the C streams are
// flushed (they carry std::cout and std::cerr unless a program turns off their synchronisation).
[[noreturn]] inline void fatal_exit(int status = 1) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Several threads may meet the end at once: every worker of a party whose peer has gone, or
// workers refused memory together. The first to claim it reports and exits; the others wait for
// that exit without a word, so that the party ends with one line, its cause.
inline void claim_the_end() {
  static std::atomic_flag claimed = ATOMIC_FLAG_INIT;
  if (claimed.test_and_set())
    for (;;) ::pause();
}

// A fatal line in printf's form on standard error, then status 1: the end of every failure the
// library reports itself, so that the party ends with one line.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fatal_line(const char* format, ...) {
  claim_the_end();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  fatal_exit(1);
}

// The library's fatal-error exit: the run cannot go on, so report and end with status 1.
[[noreturn]] inline void error(const char* message, int line = 0, const char* file = nullptr) {
  claim_the_end();
  std::fprintf(stderr, "%s\n", message);
  if (file != nullptr) std::fprintf(stderr, "at %d, %s\n", line, file);
  fatal_exit(1);
}

// A refusal of one function's arguments: "error: <function>: <what>", then the exit above.
[[noreturn]] inline void error_in(const char* function, const std::string& what) {
  error(("error: " + std::string(function) + ": " + what).c_str());
}

// A thread the library could not start: the address space had no room for its stack. Memory
// refused, as a caller sees it, with its own words for the line.
class ThreadRefused : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "out of memory (a thread could not be started)"; }
};

// Memory refused: a std::bad_alloc (a count or thread refusal among them), or a std::length_error
// for a size no container holds.
inline bool is_memory_refusal(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr;
}

// Ends the party for memory refused in `function`: "error: <function>: out of memory", or a count
// refusal's own words, then status 1. Memory is what ran out, so the line is made in a buffer of
// its own and written straight to the descriptor.
[[noreturn]] inline void end_refused(const char* function, const std::exception& refusal) {
  const char* words = "out of memory";
  if (dynamic_cast<const CountRefused*>(&refusal) != nullptr || dynamic_cast<const ThreadRefused*>(&refusal) != nullptr)
    words = refusal.what();
  else if (dynamic_cast<const std::bad_array_new_length*>(&refusal) != nullptr)
    words = "a count no array holds";
  claim_the_end();
  char line[256];
  const int n = std::snprintf(line, sizeof line, "error: %s: %s\n", function, words);
  std::fflush(stderr);  // what the party wrote before comes first
  const size_t total = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  for (size_t done = 0; done < total;) {
    const ssize_t w = ::write(2, line + done, total - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  fatal_exit(1);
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

namespace detail {

[[noreturn]] inline void count_exceeds(const char* function, const std::string& name, const std::string& count,
                                       int64_t largest) {
  error_in(function, name + " = " + count + " exceeds " + std::to_string(largest) + ", the largest count it takes");
}

inline std::string decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

}  // namespace detail

// A count that a function keeps in an int (its work split, a protocol's batch): above INT_MAX it is
// refused by name ("error: MaxPool: N*H*W*C = 4295098368 exceeds 2147483647, the largest count it
// takes") rather than wrapped. `count` is the product computed in 64 bits by the caller.
inline void require_int_count(const char* function, const char* name, int64_t count) {
  if (count > INT_MAX) detail::count_exceeds(function, name, std::to_string(count), INT_MAX);
}

// The product of a function's dimensions, for a count it keeps in a type holding at most `largest`
// (an int by default): a negative dimension, or a dimension or product above `largest`, is refused
// by name ("error: ArgMax: I*J = 4295098369 exceeds 2147483647, the largest count it takes"). The
// product is formed in 128 bits, so that no product of int64_t dimensions wraps before the check.
inline int64_t require_count(const char* function, NamedSizes dims, int64_t largest = INT_MAX) {
  require_non_negative(function, dims);
  bool empty = false;
  for (const auto& d : dims) {
    if (d.second > largest) detail::count_exceeds(function, d.first, std::to_string(d.second), largest);
    empty = empty || d.second == 0;
  }
  if (empty) return 0;
  std::string name;
  unsigned __int128 product = 1;
  for (const auto& d : dims) {
    name += (name.empty() ? "" : "*") + std::string(d.first);
    const auto factor = static_cast<unsigned __int128>(d.second);
    // Past 2^127 the product is not printed; it is far above any `largest` by then.
    if (factor > (static_cast<unsigned __int128>(1) << 127) / product)
      error_in(function, name + " exceeds " + std::to_string(largest) + ", the largest count it takes");
    product *= factor;
  }
  if (product > static_cast<unsigned __int128>(largest))
    detail::count_exceeds(function, name, detail::decimal(product), largest);
  return static_cast<int64_t>(product);
}

// While one lives, memory refused inside the function it names ends the party with "error:
// <function>: out of memory" (a count's or a thread's refusal with its own words, see CountRefused
// and ThreadRefused) and status 1: on a worker of run_on_kept_threads or run_both_directions at
// once (end_refused), since the other workers wait on the peer, whose matching worker waits on the
// one that failed; on the calling thread through the terminate handler this installs, when nothing
// catches the exception. The name belongs to the calling thread (its session), and a worker takes
// it from the thread that hands it its work. Nested scopes keep the outermost name: the function
// the program called. Whatever way a scope is left, the name before it comes back. A scope left by
// an exception also leaves its name for the terminate handler alone, in case the exception ends
// in a noexcept frame of the program (the runtime unwinds to that frame, through this scope, before
// it calls terminate); the next scope or worker's part on the thread clears it, so a caller that
// catches the exception and goes on into the library leaves no name behind.
class RefusingMemory {
 public:
  explicit RefusingMemory(const char* function) : outer_(session()), in_flight_(std::uncaught_exceptions()) {
    static const bool installed = (previous() = std::set_terminate(on_terminate), true);
    (void)installed;
    if (outer_ == nullptr) session() = function;
    left() = nullptr;
  }
  ~RefusingMemory() {
    if (outer_ == nullptr && std::uncaught_exceptions() > in_flight_) left() = session();
    session() = outer_;
  }
  RefusingMemory(const RefusingMemory&) = delete;
  RefusingMemory& operator=(const RefusingMemory&) = delete;

  // The function whose scope this thread is in, or null.
  static const char* current() { return session(); }

  // A worker's share of the scope of the thread that handed it its work, for that work.
  class Adopted {
   public:
    explicit Adopted(const char* function) : outer_(session()) {
      session() = function;
      left() = nullptr;
    }
    ~Adopted() { session() = outer_; }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;

   private:
    const char* const outer_;
  };

 private:
  static const char*& session() {
    thread_local const char* function = nullptr;
    return function;
  }
  // The scope last left by an exception on this thread, until the thread enters another.
  static const char*& left() {
    thread_local const char* function = nullptr;
    return function;
  }
  static std::terminate_handler& previous() {
    static std::terminate_handler handler = nullptr;
    return handler;
  }
  // An uncaught exception is the current one here: the runtime enters terminate as from a handler.
  [[noreturn]] static void on_terminate() {
    const char* function = session() != nullptr ? session() : left();
    if (function != nullptr && std::current_exception() != nullptr) {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        if (is_memory_refusal(e)) end_refused(function, e);
      } catch (...) {
      }
    }
    if (previous() != nullptr) previous()();
    std::abort();
  }

  const char* const outer_;
  const int in_flight_;  // exceptions already in flight when the scope began
};

// Runs one worker's part of a parallel step in the scope `function` (null outside any) and returns
// what it threw. Memory refused inside a scope ends the party here instead (see RefusingMemory).
template <typename F>
std::exception_ptr run_part(const char* function, F&& part) noexcept {
  const RefusingMemory::Adopted adopted(function);
  try {
    part();
  } catch (const std::exception& e) {
    if (function != nullptr && is_memory_refusal(e)) end_refused(function, e);
    return std::current_exception();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace vesk
