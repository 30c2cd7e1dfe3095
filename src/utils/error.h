#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

// While one lives, memory refused inside the function it names ends the run with "error:
// <function>: out of memory" and status 1 instead of terminate: a std::bad_alloc, or a
// std::length_error for a size no container holds, that nothing catches, on the calling thread, on
// a worker whose exception run_on_kept_threads rethrows there, or on a thread of an OpenMP team,
// reaches the terminate handler this installs. Other exceptions go on to the previous handler.
// Nested scopes keep the outermost name: the function the program called. A caller that catches
// the exception handles it itself.
class RefusingMemory {
 public:
  explicit RefusingMemory(const char* function) : exceptions_(std::uncaught_exceptions()) {
    static const bool installed = (previous() = std::set_terminate(on_terminate), true);
    (void)installed;
    if (depth().fetch_add(1) == 0) current().store(function);
  }
  ~RefusingMemory() {
    // Left by an exception, the outermost scope keeps its name: a noexcept frame further up ends
    // the unwinding in terminate, which then still names the layer. The next layer replaces it.
    if (depth().fetch_sub(1) == 1 && std::uncaught_exceptions() <= exceptions_) current().store(nullptr);
  }
  RefusingMemory(const RefusingMemory&) = delete;
  RefusingMemory& operator=(const RefusingMemory&) = delete;

 private:
  static std::atomic<const char*>& current() {
    static std::atomic<const char*> function{nullptr};
    return function;
  }
  static std::atomic<int>& depth() {
    static std::atomic<int> scopes{0};
    return scopes;
  }
  static std::terminate_handler& previous() {
    static std::terminate_handler handler = nullptr;
    return handler;
  }
  // An uncaught exception is the current one here: the runtime enters terminate as from a handler.
  [[noreturn]] static void on_terminate() {
    const char* function = current().load();
    if (function != nullptr && std::current_exception() != nullptr) {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::bad_alloc&) {
        error_in(function, "out of memory");
      } catch (const std::length_error&) {
        error_in(function, "out of memory");
      } catch (...) {
      }
    }
    if (previous() != nullptr) previous()();
    std::abort();
  }

  const int exceptions_;
};

}  // namespace vesk
