#pragma once
// Process-wide settings that the calling program defines; the HE layers only read them.
#include <cstdint>

extern int bitlength;      // bit length of the prime field; read at load time for the flooding width
extern int num_threads;    // team size of the convolution's parallel loops
extern uint64_t prime_mod; // the field prime, plaintext modulus of every key set
