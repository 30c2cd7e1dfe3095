#include "building-blocks/value-extension.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "building-blocks/share-util.h"
#include "utils/check.h"
#include "utils/constants.h"

using vesk::blocks::mask;
using vesk::blocks::scratch;

XTProtocol::XTProtocol(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
    : iopack(iopack), otpack(otpack), party(party) {
  aux = new AuxProtocols(party, iopack, otpack);
  mill = aux->mill;
  triple_gen = mill->triple_gen;
}

XTProtocol::~XTProtocol() { delete aux; }

// (x_A mod 2^bw_x) + (x_B mod 2^bw_x) = v + 2^bw_x * w, so each party subtracts its share of
// w * 2^bw_x; only the bw_y - bw_x bits of W above bw_x matter.
void XTProtocol::z_extend(int64_t n, const uint64_t* x, uint64_t* y, int32_t bw_x, int32_t bw_y,
                          const uint8_t* msb_x) {
  VESK_ASSERT(n >= 0 && bw_x >= 0 && bw_x <= bw_y && bw_y <= 64);
  if (bw_x == bw_y) return vesk::blocks::copy_words(x, y, n);
  if (bw_x == 0) {  // the only value below 2^0 is 0
    std::fill(y, y + n, 0);
    return;
  }
  if (n == 0) return;
  auto w = scratch<uint8_t>(n);
  if (msb_x != nullptr) aux->MSB_to_Wrap(x, msb_x, w.get(), n, bw_x);
  else aux->wrap_computation(x, w.get(), n, bw_x);
  auto W = scratch<uint64_t>(n);
  aux->B2A(w.get(), W.get(), n, bw_y - bw_x);
  const uint64_t mx = mask(bw_x), my = mask(bw_y);
  for (int64_t i = 0; i < n; ++i) y[i] = ((x[i] & mx) - (W[i] << bw_x)) & my;
}

// v + 2^(bw_x - 1) lies in [0, 2^bw_x): ALICE adds the offset, the unsigned extension widens it
// and ALICE takes the offset off again. The offset flips the MSB, so ALICE flips her hint.
void XTProtocol::s_extend(int64_t n, const uint64_t* x, uint64_t* y, int32_t bw_x, int32_t bw_y,
                          const uint8_t* msb_x) {
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= bw_y && bw_y <= 64);
  if (bw_x == bw_y) return vesk::blocks::copy_words(x, y, n);
  if (n == 0) return;
  const uint64_t half = uint64_t(1) << (bw_x - 1), mx = mask(bw_x), my = mask(bw_y);
  if (party == vesk::BOB) {
    z_extend(n, x, y, bw_x, bw_y, msb_x);
    return;
  }
  auto t = scratch<uint64_t>(n);
  for (int64_t i = 0; i < n; ++i) t[i] = (x[i] + half) & mx;
  std::unique_ptr<uint8_t[]> hint;
  if (msb_x != nullptr) {
    hint = scratch<uint8_t>(n);
    for (int64_t i = 0; i < n; ++i) hint[i] = msb_x[i] ^ 1;
  }
  z_extend(n, t.get(), y, bw_x, bw_y, hint.get());
  for (int64_t i = 0; i < n; ++i) y[i] = (y[i] - half) & my;
}

// With w = [x_A mod Q + x_B mod Q >= Q], the shares (x_P mod Q) - Q * W add to x mod Q, which
// fits in bw_y bits when Q <= 2^bw_y.
void XTProtocol::z_prime2ring(int64_t n, const uint64_t* x, uint64_t* y, uint64_t Q, int32_t bw_y) {
  VESK_ASSERT(n >= 0 && bw_y >= 1 && bw_y <= 64 && Q >= 2);
  VESK_ASSERT((bw_y == 64 || Q <= (uint64_t(1) << bw_y)) && "the ring must hold every field value");
  std::cout << "log2Q, bwB:" << std::log2(static_cast<double>(Q)) << "," << bw_y << std::endl;
  if (n == 0) return;
  auto w = scratch<uint8_t>(n);
  aux->wrap_computation_prime(x, w.get(), n, vesk::blocks::bit_width(Q - 1), Q);
  auto W = scratch<uint64_t>(n);
  aux->B2A(w.get(), W.get(), n, bw_y);
  const uint64_t my = mask(bw_y);
  for (int64_t i = 0; i < n; ++i) y[i] = ((x[i] % Q) - Q * W[i]) & my;
}
