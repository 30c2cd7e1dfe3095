#pragma once
// Division of shares modulo 2^bw by a public power of two 2^shift. Every variant rests on
// floor(x / 2^s) = h_A + h_B + c - w * 2^(bw - s): h the shares' high parts, c the carry out of
// their low s bits and w the wrap of the whole shares, each bit found by one comparison batch.
//
// shift = 0 copies x to y and sends nothing; n = 0 completes without traffic. Every variant only
// reads x, which may be the same array as y. msb_x, when given, holds bit shares of x's bit
// bw - 1 and saves the comparison of the high parts.
#include <cstdint>

#include "Millionaire/equality.h"
#include "Millionaire/millionaire_with_equality.h"
#include "building-blocks/aux-protocols.h"

class Truncation {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  TripleGenerator* triple_gen;  // aux's comparison's, borrowed
  MillionaireProtocol* mill;    // aux's, borrowed
  MillionaireWithEquality* mill_eq;
  Equality* eq;
  AuxProtocols* aux;
  int party;

  Truncation(int party, vesk::IOPack* iopack, vesk::OTPack* otpack);
  Truncation(const Truncation&) = delete;
  Truncation& operator=(const Truncation&) = delete;
  ~Truncation();

  // y = floor(x / 2^shift) mod 2^bw, x read as unsigned or, when signed_arithmetic, as a signed
  // bw-bit value; 0 <= shift < bw.
  void truncate(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw, bool signed_arithmetic = true,
                const uint8_t* msb_x = nullptr);

  // y = floor(x / 2^shift) - c mod 2^bw, c (0 or 1) the carry out of the shares' low shift bits:
  // one bw-bit comparison for the wrap, none with msb_x.
  void truncate_with_lsb(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw,
                         bool signed_arithmetic = true, const uint8_t* msb_x = nullptr);

  // y = floor(x / 2^shift) mod 2^(bw - shift), right for signed and unsigned x alike.
  void truncate_and_reduce(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw);

  // truncate_and_reduce, then sign (signed_arithmetic) or zero extension back to bw bits; msb_x is
  // not used.
  void truncate_red_then_ext(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw,
                             bool signed_arithmetic = true, const uint8_t* msb_x = nullptr);

  // Signed: y = x / 2^shift rounded toward zero, 0 <= shift <= bw - 2, msb_x not used; BOB's bits
  // above bw are ignored. Unsigned: truncate(n, x, y, shift, bw, false, msb_x).
  void div_pow2(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw, bool signed_arithmetic = true,
                const uint8_t* msb_x = nullptr);
};
