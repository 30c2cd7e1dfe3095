#pragma once
// VESK_ASSERT(cond): the check of a library precondition. Unlike assert it ignores NDEBUG, so the
// vesk code a program compiles into itself checks as vesk's own build does and every inline
// function has one form. A failure prints assert's own text and aborts.
#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>

namespace vesk::detail {

[[noreturn]] __attribute__((cold, noinline)) inline void assertion_failure(
    const char* cond, const char* file, unsigned line, const char* function) noexcept {
  // abort does not flush: what the program printed before the failure would be lost.
  std::fflush(stdout);
  const char* program = program_invocation_short_name;
  std::fprintf(stderr, "%s%s%s:%u: %s: Assertion `%s' failed.\n", program, program[0] != '\0' ? ": " : "", file,
               line, function, cond);
  std::abort();
}

}  // namespace vesk::detail

#define VESK_ASSERT(cond)                                                             \
  (static_cast<bool>(cond)                                                            \
       ? void(0)                                                                      \
       : ::vesk::detail::assertion_failure(#cond, __FILE__, __LINE__, __extension__ __PRETTY_FUNCTION__))
