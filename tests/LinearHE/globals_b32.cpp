// The narrowest field: a 32-bit prime, so the flooding noise is 68 bits wide.
#include <cstdint>

int bitlength = 32;
int num_threads = 2;
uint64_t prime_mod = 4293918721ULL;
