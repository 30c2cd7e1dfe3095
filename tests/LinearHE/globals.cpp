// The process-wide settings a calling program defines; bitlength carries its value from the start.
#include <cstdint>

int bitlength = 41;
int num_threads = 2;
uint64_t prime_mod = 2198100901889ULL;  // the 41-bit field prime
