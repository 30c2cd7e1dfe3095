/*
 * Declares a two-party object that pairs one party's channel with its own HE key set; copying is
 * deleted so that two objects never hold the same raw key handles.
 */
#pragma once
// Element-wise product of a vector shared modulo prime_mod with ALICE's cleartext vector.
#include <cstdint>
#include <vector>

#include "LinearHE/he_support.h"

class ElemWiseProdField {
 public:
  int party;
  vesk::NetIO* io;
  // HEKeySet has no destructor: its handles are freed only through release(), with the same party
  // as in generate().
  HEKeySet keys;
  int slot_count;

  ElemWiseProdField(int party, vesk::NetIO* io);
  ~ElemWiseProdField();
  ElemWiseProdField(const ElemWiseProdField&) = delete;
  ElemWiseProdField& operator=(const ElemWiseProdField&) = delete;

  std::vector<uint64_t> ideal_functionality(std::vector<uint64_t>& in_a, std::vector<uint64_t>& in_b);

  void elemwise_product(int32_t size, std::vector<uint64_t>& in_a, std::vector<uint64_t>& in_b,
                        std::vector<uint64_t>& output, bool verify_output = false, bool verbose = false);

  void verify(std::vector<uint64_t>& in_a, std::vector<uint64_t>* in_b, std::vector<uint64_t>& output);
};
