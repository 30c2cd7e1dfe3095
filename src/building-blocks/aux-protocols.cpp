#include "building-blocks/aux-protocols.h"

#include <algorithm>

#include "Millionaire/bit-ops.h"
#include "building-blocks/share-util.h"
#include "utils/check.h"
#include "utils/constants.h"
#include "utils/prg128.h"

using vesk::blocks::mask;
using vesk::blocks::scratch;

AuxProtocols::AuxProtocols(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
    : party(party), iopack(iopack), otpack(otpack) {
  VESK_ASSERT(party == vesk::ALICE || party == vesk::BOB);
  mill = new MillionaireProtocol(party, iopack, otpack, 32, 4);
  mill_eq = new MillionaireWithEquality(party, iopack, otpack, 32, 4);
}

AuxProtocols::~AuxProtocols() {
  delete mill;
  delete mill_eq;
}

void AuxProtocols::reduce(int64_t n, const uint64_t* x, uint64_t* y, int32_t bw_x, int32_t bw_y) {
  (void)bw_x;
  VESK_ASSERT(n >= 0 && bw_y >= 1 && bw_y <= 64);
  const uint64_t m = mask(bw_y);
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] & m;
}

// [x_A + x_B >= 2^bw] = [x_A > 2^bw - 1 - x_B]: ALICE compares her share, BOB its complement.
void AuxProtocols::wrap_computation(const uint64_t* x, uint8_t* y, int64_t n, int32_t bw_x) {
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= 64);
  if (n == 0) return;
  const uint64_t m = mask(bw_x);
  auto t = scratch<uint64_t>(n);
  if (party == vesk::ALICE)
    for (int64_t i = 0; i < n; ++i) t[i] = x[i] & m;
  else
    for (int64_t i = 0; i < n; ++i) t[i] = (m - x[i]) & m;
  mill->compare(y, t.get(), n, bw_x);
}

void AuxProtocols::wrap_computation_prime(const uint64_t* x, uint8_t* y, int64_t n, int32_t bw_x, uint64_t Q) {
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= 64 && Q >= 2);
  VESK_ASSERT(vesk::blocks::bit_width(Q - 1) <= bw_x && "the comparison width must hold Q - 1");
  if (n == 0) return;
  auto t = scratch<uint64_t>(n);
  if (party == vesk::ALICE)
    for (int64_t i = 0; i < n; ++i) t[i] = x[i] % Q;
  else
    for (int64_t i = 0; i < n; ++i) t[i] = Q - 1 - x[i] % Q;
  mill->compare(y, t.get(), n, bw_x);
}

// The MSB is the carry out of the low bw - 1 bits XOR both parties' top bits.
void AuxProtocols::MSB(const uint64_t* x, uint8_t* msb_x, int64_t n, int32_t bw_x) {
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= 64);
  if (bw_x == 1) {
    for (int64_t i = 0; i < n; ++i) msb_x[i] = static_cast<uint8_t>(x[i] & 1);
    return;
  }
  if (n == 0) return;
  const int low_bits = bw_x - 1;
  const uint64_t m = mask(low_bits);
  auto t = scratch<uint64_t>(n);
  if (party == vesk::ALICE)
    for (int64_t i = 0; i < n; ++i) t[i] = x[i] & m;
  else
    for (int64_t i = 0; i < n; ++i) t[i] = m - (x[i] & m);
  mill->compare(msb_x, t.get(), n, low_bits);
  for (int64_t i = 0; i < n; ++i) msb_x[i] ^= static_cast<uint8_t>((x[i] >> low_bits) & 1);
}

// With m the MSB and c = m ^ t_A ^ t_B the carry into the top bit, the wrap is the carry out of
// it: (t_A & t_B) | (c & (t_A ^ t_B)). ALICE tabulates it over BOB's (top bit, MSB share).
void AuxProtocols::MSB_to_Wrap(const uint64_t* x, const uint8_t* msb_x, uint8_t* wrap_x, int64_t n, int32_t bw_x) {
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= 64);
  if (n == 0) return;
  const int top = bw_x - 1;
  if (party == vesk::ALICE) {
    vesk::PRG128 prg;
    vesk::random_bits(&prg, wrap_x, n);
    vesk::MessageTables tables(static_cast<size_t>(n), 4);
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t t = static_cast<uint8_t>((x[i] >> top) & 1), m = msb_x[i], a = wrap_x[i];
      uint8_t* row = tables.rows[i];
      row[0] = a ^ (t & (m ^ 1));
      row[1] = a ^ (t & m);
      row[2] = a ^ (t | (m ^ 1));
      row[3] = a ^ (t | m);
    }
    lookup_table<uint8_t>(tables.rows.data(), nullptr, nullptr, n, 2, 1);
  } else {
    auto index = scratch<uint8_t>(n);
    for (int64_t i = 0; i < n; ++i) index[i] = static_cast<uint8_t>((((x[i] >> top) & 1) << 1) | msb_x[i]);
    lookup_table<uint8_t>(nullptr, index.get(), wrap_x, n, 2, 1);
  }
}

// One correlated OT per bit with correlation -2 x_A: BOB's output s = r + x_B * (-2 x_A), so the
// outputs x_A - r and s + x_B add to x_A + x_B - 2 x_A x_B = x_A XOR x_B.
void AuxProtocols::B2A(const uint8_t* x, uint64_t* y, int64_t n, int32_t bw_y) {
  VESK_ASSERT(n >= 0 && bw_y >= 1 && bw_y <= 64);
  if (bw_y == 1) {
    for (int64_t i = 0; i < n; ++i) y[i] = x[i] & 1;
    return;
  }
  if (n == 0) return;
  const uint64_t m = mask(bw_y);
  auto* ot = otpack->iknp_straight;
  ot->l = bw_y;
  if (party == vesk::ALICE) {
    auto corr = scratch<uint64_t>(n);
    for (int64_t i = 0; i < n; ++i) corr[i] = (0 - 2 * static_cast<uint64_t>(x[i])) & m;
    ot->send_pre(n);
    ot->cot_send_post(y, corr.get(), n);
    for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - y[i]) & m;
  } else {
    const bool* choices = reinterpret_cast<const bool*>(x);
    ot->recv_pre(choices, n);
    ot->cot_recv_post(y, choices, n);
    for (int64_t i = 0; i < n; ++i) y[i] = (y[i] + x[i]) & m;
  }
}

// Two gates per 1-out-of-16 OT: BOB's four input bits choose, ALICE's message holds both gates'
// outputs masked with her random output bits.
void AuxProtocols::AND(const uint8_t* x, const uint8_t* y, uint8_t* z, int64_t n) {
  VESK_ASSERT(n >= 0);
  if (n == 0) return;
  const int64_t pairs = (n + 1) / 2;
  const int64_t m = 2 * pairs;
  // An odd count gets one extra gate on zero inputs; its output is dropped.
  auto bit = [&](const uint8_t* v, int64_t j) -> uint8_t { return j < n ? v[j] : 0; };
  auto* ot = otpack->kkot[3];
  if (party == vesk::ALICE) {
    vesk::PRG128 prg;
    auto za = scratch<uint8_t>(m);
    vesk::random_bits(&prg, za.get(), static_cast<size_t>(m));
    vesk::MessageTables tables(static_cast<size_t>(pairs), 16);
    for (int64_t k = 0; k < pairs; ++k) {
      const int64_t j = 2 * k;
      const uint8_t x0 = bit(x, j), y0 = bit(y, j), x1 = bit(x, j + 1), y1 = bit(y, j + 1);
      uint8_t* row = tables.rows[k];
      for (int i = 0; i < 16; ++i) {
        const uint8_t b0 = ((x0 ^ (i & 1)) & (y0 ^ ((i >> 1) & 1))) ^ za[j];
        const uint8_t b1 = ((x1 ^ ((i >> 2) & 1)) & (y1 ^ (i >> 3))) ^ za[j + 1];
        row[i] = static_cast<uint8_t>(b0 | (b1 << 1));
      }
    }
    ot->send_impl(tables.rows.data(), pairs, 2);
    std::copy(za.get(), za.get() + n, z);
  } else {
    auto choice = scratch<uint8_t>(pairs), out = scratch<uint8_t>(pairs);
    for (int64_t k = 0; k < pairs; ++k) {
      const int64_t j = 2 * k;
      choice[k] = static_cast<uint8_t>(bit(x, j) | (bit(y, j) << 1) | (bit(x, j + 1) << 2) | (bit(y, j + 1) << 3));
    }
    ot->recv_impl(out.get(), choice.get(), pairs, 2);
    for (int64_t j = 0; j < n; ++j) z[j] = (out[j / 2] >> (j & 1)) & 1;
  }
}

// Each party offers its own x masked by a correlated OT that the other party's selection bit
// chooses: sel_A x_A + sel_B x_B + the cross terms sel_B x_A (1 - 2 sel_A) + sel_A x_B (1 - 2 sel_B)
// = (sel_A XOR sel_B)(x_A + x_B). The straight batch runs first, then the reversed one.
void AuxProtocols::multiplexer(const uint8_t* sel, const uint64_t* x, uint64_t* y, int64_t n, int32_t bw_x,
                               int32_t bw_y) {
  (void)bw_x;
  VESK_ASSERT(n >= 0 && bw_y >= 1 && bw_y <= 64);
  if (n == 0) return;
  const uint64_t m = mask(bw_y);
  auto corr = scratch<uint64_t>(n), sent = scratch<uint64_t>(n), got = scratch<uint64_t>(n);
  for (int64_t i = 0; i < n; ++i) corr[i] = (x[i] * (1 - 2 * static_cast<uint64_t>(sel[i]))) & m;
  const bool* choices = reinterpret_cast<const bool*>(sel);
  auto send = [&](vesk::SplitIKNP<vesk::NetIO>* ot) {
    ot->l = bw_y;
    ot->send_pre(n);
    ot->cot_send_post(sent.get(), corr.get(), n);
  };
  auto recv = [&](vesk::SplitIKNP<vesk::NetIO>* ot) {
    ot->l = bw_y;
    ot->recv_pre(choices, n);
    ot->cot_recv_post(got.get(), choices, n);
  };
  if (party == vesk::ALICE) {
    send(otpack->iknp_straight);
    recv(otpack->iknp_reversed);
  } else {
    recv(otpack->iknp_straight);
    send(otpack->iknp_reversed);
  }
  for (int64_t i = 0; i < n; ++i) y[i] = sel[i] * x[i] + got[i] - sent[i];
}
