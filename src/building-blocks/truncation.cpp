#include "building-blocks/truncation.h"

#include <cassert>

Truncation::Truncation(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
    : iopack(iopack), otpack(otpack), party(party) {
  aux = new AuxProtocols(party, iopack, otpack);
  mill = aux->mill;
  triple_gen = mill->triple_gen;
  mill_eq = new MillionaireWithEquality(party, iopack, otpack, 32, 4);
  eq = new Equality(party, iopack, otpack, 32, 4);
}

Truncation::~Truncation() {
  delete aux;
  delete mill_eq;
  delete eq;
}

// Not built yet: the interface is fixed, the protocols follow.
void Truncation::truncate(int32_t, uint64_t*, uint64_t*, int32_t, int32_t, bool, const uint8_t*) { assert(false); }
void Truncation::truncate_with_lsb(int32_t, uint64_t*, uint64_t*, int32_t, int32_t, bool, const uint8_t*) {
  assert(false);
}
void Truncation::truncate_and_reduce(int32_t, const uint64_t*, uint64_t*, int32_t, int32_t) { assert(false); }
void Truncation::truncate_red_then_ext(int32_t, const uint64_t*, uint64_t*, int32_t, int32_t, bool, const uint8_t*) {
  assert(false);
}
void Truncation::div_pow2(int32_t, uint64_t*, uint64_t*, int32_t, int32_t, bool, const uint8_t*) { assert(false); }
