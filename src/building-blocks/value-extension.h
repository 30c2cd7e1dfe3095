#pragma once
// Widening of shares from a ring of bw_x bits to one of bw_y >= bw_x bits, keeping the value
// (unsigned or two's-complement signed), and conversion of shares modulo a prime to ring shares.
// Each costs one wrap bit of the owned AuxProtocols and one Boolean-to-arithmetic conversion.
#include <cstdint>

#include "building-blocks/aux-protocols.h"

class XTProtocol {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  TripleGenerator* triple_gen;  // aux's comparison's, borrowed
  MillionaireProtocol* mill;    // aux's, borrowed
  AuxProtocols* aux;
  int party;

  XTProtocol(int party, vesk::IOPack* iopack, vesk::OTPack* otpack);
  XTProtocol(const XTProtocol&) = delete;
  XTProtocol& operator=(const XTProtocol&) = delete;
  ~XTProtocol();

  // y: shares mod 2^bw_y of the unsigned value v < 2^bw_x that x shares. msb_x, when given, holds
  // bit shares of v's bit bw_x - 1 and replaces the comparison by a 1-bit lookup. bw_x = bw_y
  // copies x unchanged; bw_x = 0 gives zero shares. y may be x.
  void z_extend(int64_t n, const uint64_t* x, uint64_t* y, int32_t bw_x, int32_t bw_y, const uint8_t* msb_x = nullptr);

  // As z_extend for a signed value v in [-2^(bw_x-1), 2^(bw_x-1)); bw_x >= 1.
  void s_extend(int64_t n, const uint64_t* x, uint64_t* y, int32_t bw_x, int32_t bw_y, const uint8_t* msb_x = nullptr);

  // y: shares mod 2^bw_y of the field value x mod Q that x shares modulo the prime Q; needs
  // Q <= 2^bw_y. Prints one "log2Q, bwB:" line.
  void z_prime2ring(int64_t n, const uint64_t* x, uint64_t* y, uint64_t Q, int32_t bw_y);
};
