/*
 * Computes on bits that are either PUBLIC or split into two shares whose XOR is the bit. Gates
 * with a public operand, NOT and XOR touch local bytes only, while AND of two secrets and the
 * opening of a secret involve the other party, so both must make those calls in the same order. OR
 * and if_else are composed from these gates.
 */
#include "FloatingPoint/bool-op.h"

#include <cstring>

#include "FloatingPoint/reveal.h"

BoolArray BoolOp::input(int party_in, int size, const uint8_t* data) {
  BoolArray r(party_in == PUBLIC ? PUBLIC : party, size);
  if (party_in == PUBLIC || party_in == party) {
    for (int i = 0; i < size; ++i) r.data[i] = data[i] & 1;
  } else if (size > 0) {
    std::memset(r.data, 0, size);
  }
  return r;
}

BoolArray BoolOp::input(int party_in, int size, uint8_t value) {
  BoolArray r(party_in == PUBLIC ? PUBLIC : party, size);
  const uint8_t v = (party_in == PUBLIC || party_in == party) ? (value & 1) : 0;
  if (size > 0) std::memset(r.data, v, size);
  return r;
}

BoolArray BoolOp::constant(int size, uint8_t value) const {
  BoolArray r(PUBLIC, size);
  if (size > 0) std::memset(r.data, value & 1, size);
  return r;
}

BoolArray BoolOp::output(int party_out, const BoolArray& x) {
  if (x.party == PUBLIC) return x;
  const int n = x.size;
  const bool receives = vesk::arrays::receives_reveal(party, party_out);
  BoolArray r(receives ? PUBLIC : x.party, n);
  if (n > 0) std::memset(r.data, 0, n);
  vesk::arrays::exchange_shares(iopack, party, party_out, x.data, r.data, n);
  if (receives)
    for (int i = 0; i < n; ++i) r.data[i] ^= x.data[i];
  return r;
}

BoolArray BoolOp::NOT(const BoolArray& x) {
  BoolArray r(x.party, x.size);
  // On shares only ALICE flips; if both parties did, the two flips would cancel.
  const uint8_t flip = (x.party == PUBLIC || party == ALICE) ? 1 : 0;
  for (int i = 0; i < x.size; ++i) r.data[i] = x.data[i] ^ flip;
  return r;
}

BoolArray BoolOp::XOR(const BoolArray& x, const BoolArray& y) {
  const bool x_pub = x.party == PUBLIC, y_pub = y.party == PUBLIC;
  BoolArray r(x_pub && y_pub ? PUBLIC : party, x.size);
  // BOB keeps his secret share and ALICE alone XORs in the public bit: shares 0 and 1 of a secret
  // 1, XORed with a public 1, become 1 and 1, which open to 0.
  if (x_pub != y_pub && party == BOB) {
    const BoolArray& secret = x_pub ? y : x;
    if (x.size > 0) std::memcpy(r.data, secret.data, x.size);
  } else {
    for (int i = 0; i < x.size; ++i) r.data[i] = x.data[i] ^ y.data[i];
  }
  return r;
}

BoolArray BoolOp::AND(const BoolArray& x, const BoolArray& y) {
  const bool x_pub = x.party == PUBLIC, y_pub = y.party == PUBLIC;
  BoolArray r(x_pub && y_pub ? PUBLIC : party, x.size);
  if (!x_pub && !y_pub) {
    aux->AND(x.data, y.data, r.data, x.size);
  } else {
    // A public bit ANDed into each share distributes over the XOR.
    for (int i = 0; i < x.size; ++i) r.data[i] = x.data[i] & y.data[i];
  }
  return r;
}

BoolArray BoolOp::OR(const BoolArray& x, const BoolArray& y) { return NOT(AND(NOT(x), NOT(y))); }

BoolArray BoolOp::if_else(const BoolArray& cond, const BoolArray& x, const BoolArray& y) {
  // cond 1 gives (x ^ y) ^ y = x and cond 0 gives 0 ^ y = y, so one AND does the work of selecting
  // each side separately.
  return XOR(AND(cond, XOR(x, y)), y);
}

BoolArray BoolOp::if_else(const BoolArray& cond, const BoolArray& x, uint8_t y) {
  return if_else(cond, x, constant(x.size, y));
}

BoolArray BoolOp::if_else(const BoolArray& cond, uint8_t x, const BoolArray& y) {
  return if_else(cond, constant(y.size, x), y);
}
