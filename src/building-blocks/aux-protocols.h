#pragma once
// Small two-party protocols on shares modulo 2^bw (one 64-bit word per share) and on bit shares
// (one byte 0 or 1 per bit): Boolean-to-arithmetic conversion, multiplexer, AND, wrap and MSB bits,
// table lookup, digit decomposition and the most significant non-zero bit. ALICE sends every OT
// batch on the first channel; the multiplexer adds one batch with BOB sending on the second.
//
// Both parties call the same operations in the same order with the same counts and widths. Widths
// lie in 1..64 unless stated otherwise; n = 0 completes on both sides and moves nothing. Counts are
// 64-bit: the digit protocols run the others on n times their digit count.
#include <cstdint>

#include "Millionaire/millionaire.h"
#include "Millionaire/millionaire_with_equality.h"
#include "OT/ot-pack.h"
#include "utils/io_pack.h"

class AuxProtocols {
 public:
  int party;
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  MillionaireProtocol* mill;
  MillionaireWithEquality* mill_eq;

  AuxProtocols(int party, vesk::IOPack* iopack, vesk::OTPack* otpack);
  AuxProtocols(const AuxProtocols&) = delete;
  AuxProtocols& operator=(const AuxProtocols&) = delete;
  ~AuxProtocols();

  // y = x mod 2^bw_y, no traffic; x and y may be the same array. bw_x is not used.
  void reduce(int64_t n, const uint64_t* x, uint64_t* y, int32_t bw_x, int32_t bw_y);

  // y: bit shares of the wrap [x_A + x_B >= 2^bw_x], the shares first reduced mod 2^bw_x.
  void wrap_computation(const uint64_t* x, uint8_t* y, int64_t n, int32_t bw_x);

  // y: bit shares of [x_A mod Q + x_B >= Q] for shares modulo Q (BOB's share below Q); the
  // comparison runs at bw_x bits, which must hold Q - 1.
  void wrap_computation_prime(const uint64_t* x, uint8_t* y, int64_t n, int32_t bw_x, uint64_t Q);

  // msb_x: bit shares of bit bw_x - 1 of x. A 1-bit value is its own MSB: each party outputs
  // bit 0 of its share, without traffic.
  void MSB(const uint64_t* x, uint8_t* msb_x, int64_t n, int32_t bw_x);

  // wrap_x: bit shares of [x_A + x_B >= 2^bw_x], given bit shares msb_x of x's MSB.
  void MSB_to_Wrap(const uint64_t* x, const uint8_t* msb_x, uint8_t* wrap_x, int64_t n, int32_t bw_x);

  // y: shares mod 2^bw_y of the bit x_A XOR x_B; bit inputs are bytes 0 or 1. Width 1 sends nothing.
  void B2A(const uint8_t* x, uint64_t* y, int64_t n, int32_t bw_y);

  // z: bit shares of x AND y; bit inputs are bytes 0 or 1. z may be x or y.
  void AND(const uint8_t* x, const uint8_t* y, uint8_t* z, int64_t n);

  // y: shares of sel * x mod 2^bw_y; sel holds bytes 0 or 1, bw_x is not used. Only the low bw_y
  // bits of each output are the share: callers reduce. y may be x.
  void multiplexer(const uint8_t* sel, const uint64_t* x, uint64_t* y, int64_t n, int32_t bw_x, int32_t bw_y);

  // BOB receives y[i] = the low bw_y bits of spec[i][x[i] mod 2^bw_x]; ALICE learns nothing and
  // masks the entries herself. ALICE passes spec and null x, y; BOB null spec and his x, y.
  // bw_x in 1..8; T is unsigned char (bw_y <= 8) or unsigned long (bw_y <= 64).
  template <typename T>
  void lookup_table(T** spec, T* x, T* y, int64_t n, int32_t bw_x, int32_t bw_y);

  // Digits of x mod 2^bw_x, digit-major (digit k of element i at k * n + i), digit 0 the least
  // significant: digits of digit_size bits, the last one of the remaining bits as shares mod
  // 2^last, or mod 2^digit_size when all_digit_size.
  void digit_decomposition_vesk(int64_t n, const uint64_t* x, uint64_t* x_digits, int32_t bw_x,
                                int32_t digit_size, bool all_digit_size = false);

  // The same digits by repeated truncation (the last one mod 2^last).
  void digit_decomposition(int64_t n, const uint64_t* x, uint64_t* x_digits, int32_t bw_x, int32_t digit_size);

  // msnzb_index: shares mod 2^ceil(log2 bw_x) of floor(log2 x) for unsigned x (0 for x = 0);
  // digit_size in 1..8.
  void msnzb_vesk(const uint64_t* x, uint64_t* msnzb_index, int32_t bw_x, int64_t n, int32_t digit_size);

  // one_hot (n * bw_x bytes, element-major): bit shares of [j = msnzb(x)], bit 0 for x = 0;
  // bw_x >= 2, digit_size in 1..8.
  void msnzb_one_hot(const uint64_t* x, uint8_t* one_hot, int32_t bw_x, int64_t n, int32_t digit_size);
};

// The msnzb table entry in the clear: 1 for x = 0, else 2 * floor(log2 x) (zero flag in bit 0).
uint64_t lookup_msnzb(uint64_t x);
