#pragma once
// Operations on BoolArrays for one worker thread: entering and revealing bits and the gates NOT,
// XOR, AND, OR and if_else on XOR-shared bits. NOT and XOR are local; AND runs the two-gates-per-OT
// AND of AuxProtocols (ALICE sends on the first channel); output reveals over both channels at once.
//
// Every method returns a new array. A result is PUBLIC only when all operands are; a PUBLIC operand
// combined with a secret one enters at ALICE only, so it counts once in the XOR of the shares.
// Operands have equal sizes and bytes 0 or 1 (the caller's duty).
#include <cstdint>
#include <type_traits>

#include "FloatingPoint/bool-array.h"
#include "OT/ot-pack.h"
#include "building-blocks/aux-protocols.h"
#include "utils/io_pack.h"

class BoolOp {
 public:
  int party;
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  AuxProtocols* aux;

  BoolOp(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
      : party(party), iopack(iopack), otpack(otpack), aux(new AuxProtocols(party, iopack, otpack)) {}
  BoolOp(const BoolOp&) = delete;
  BoolOp& operator=(const BoolOp&) = delete;
  ~BoolOp() { delete aux; }

  // The owner (party_in = this party) and PUBLIC hold data[i] AND 1; the other party holds zeros
  // and does not read data.
  BoolArray input(int party_in, int size, const uint8_t* data);
  BoolArray input(int party_in, int size, uint8_t value);
  // Any other integer value (a literal 0 or 1 would otherwise be as close to the pointer form).
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  BoolArray input(int party_in, int size, T value) {
    return input(party_in, size, static_cast<uint8_t>(value & 1));
  }

  // Reveals x to party_out (ALICE, BOB, or both for PUBLIC). The receivers get a PUBLIC array; the
  // party that only sends gets zeros under its own party id.
  BoolArray output(int party_out, const BoolArray& x);

  BoolArray NOT(const BoolArray& x);
  BoolArray XOR(const BoolArray& x, const BoolArray& y);
  BoolArray AND(const BoolArray& x, const BoolArray& y);
  BoolArray OR(const BoolArray& x, const BoolArray& y);

  // cond ? x : y per element, one AND run when cond and x XOR y are secret.
  BoolArray if_else(const BoolArray& cond, const BoolArray& x, const BoolArray& y);
  BoolArray if_else(const BoolArray& cond, const BoolArray& x, uint8_t y);
  BoolArray if_else(const BoolArray& cond, uint8_t x, const BoolArray& y);

 private:
  BoolArray constant(int size, uint8_t value) const;
};
