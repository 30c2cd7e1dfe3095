// Breaks a precondition of vesk's header code on purpose: PRG128::random_mod_p needs a modulus that
// is not a power of two, and with 8 its rejection loop would never end. vesk's check stops the
// program with the assertion text even in a Release build, whose NDEBUG turns the program's own
// asserts off.
//
//   broken_precondition
#include <cstdint>
#include <cstdio>

#include "utils/prg128.h"

int main() {
#ifdef NDEBUG
  std::fprintf(stderr, "built with NDEBUG\n");
#else
  std::fprintf(stderr, "built without NDEBUG\n");
#endif
  uint64_t x[4];
  vesk::PRG128 prg;
  prg.random_mod_p(x, 4, 8);
  std::printf("random_mod_p returned\n");
  return 0;
}
