// FixOp: input, output and the operations that need no comparison.
#include <algorithm>
#include <cstring>
#include <vector>

#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/reveal.h"

namespace {

// A modulus of 0 stands for the ring 2^ell.
uint64_t reduce_word(uint64_t v, uint64_t modulus, int ell) { return modulus ? v % modulus : v & ring_mask(ell); }

// v * c reduced modulo `modulus` (exactly, through 128 bits) or modulo 2^ell.
uint64_t scale_word(uint64_t v, uint64_t c, uint64_t modulus, int ell) {
  // A 64-bit product would wrap at 2^64, which is generally no multiple of the modulus. In the
  // ring case below the wrap is harmless, because 2^ell divides 2^64.
  if (modulus) return static_cast<uint64_t>(static_cast<unsigned __int128>(v) * c % modulus);
  return (v * c) & ring_mask(ell);
}

}  // namespace

FixArray FixOp::constant(const FixArray& like, uint64_t c) const {
  FixArray r(PUBLIC, like.size, like.signed_, like.ell, like.s);
  const uint64_t v = c & ring_mask(like.ell);
  for (int i = 0; i < r.size; ++i) r.data[i] = v;
  return r;
}

// Sharing needs no message: the owner's share is the value and the other party's is 0. A PUBLIC
// input is held in full by both. data is read just by a party that supplies the value, so the
// other may pass null.
FixArray FixOp::input(int party_in, int size, const uint64_t* data, bool signed_, int ell, int s) {
  FixArray r(party_in == PUBLIC ? PUBLIC : party, size, signed_, ell, s);
  if (party_in == PUBLIC || party_in == party) {
    const uint64_t m = ring_mask(ell);
    for (int i = 0; i < size; ++i) r.data[i] = data[i] & m;
  } else if (size > 0) {
    std::memset(r.data, 0, sizeof(uint64_t) * size);
  }
  return r;
}

FixArray FixOp::input(int party_in, int size, uint64_t value, bool signed_, int ell, int s) {
  FixArray r(party_in == PUBLIC ? PUBLIC : party, size, signed_, ell, s);
  const uint64_t v = (party_in == PUBLIC || party_in == party) ? value & ring_mask(ell) : 0;
  for (int i = 0; i < size; ++i) r.data[i] = v;
  return r;
}

// A receiving party gets the other share into r and adds its own modulo 2^ell. A party that does
// not receive must still make the call, as its share is sent here.
FixArray FixOp::output(int party_out, const FixArray& x) {
  if (x.party == PUBLIC) return x;
  const int n = x.size;
  const bool receives = vesk::arrays::receives_reveal(party, party_out);
  FixArray r(receives ? PUBLIC : x.party, n, x.signed_, x.ell, x.s);
  if (n > 0) std::memset(r.data, 0, sizeof(uint64_t) * n);
  vesk::arrays::exchange_shares(iopack, party, party_out, x.data, r.data, sizeof(uint64_t) * n);
  if (receives) {
    const uint64_t m = ring_mask(x.ell);
    for (int i = 0; i < n; ++i) r.data[i] = (r.data[i] + x.data[i]) & m;
  }
  return r;
}

// Width, scale and modulus come from x, and nothing is aligned, so y must match. For a public plus
// a secret operand, ALICE adds the public value and BOB keeps his share, or it would count twice:
// 5 shared as 3 + 2, plus 4, becomes 7 + 2 = 9.
FixArray FixOp::add(const FixArray& x, const FixArray& y) {
  const bool x_pub = x.party == PUBLIC, y_pub = y.party == PUBLIC;
  FixArray r(x_pub && y_pub ? PUBLIC : party, x.size, x.signed_, x.ell, x.s);
  const bool copy_secret = x_pub != y_pub && party == BOB;
  const FixArray& secret = x_pub ? y : x;
  for (int i = 0; i < x.size; ++i) {
    const uint64_t v = copy_secret ? secret.data[i] : x.data[i] + y.data[i];
    r.data[i] = reduce_word(v, x.modulus, x.ell);
  }
  return r;
}

FixArray FixOp::add(const FixArray& x, uint64_t c) { return add(x, constant(x, c)); }

// Subtracts by adding y times -1: at 8 bits, 3 - 5 is 3 + 251 = 254, which reads as -2. With a
// modulus, y must carry the same one, because mul reduces by y's.
FixArray FixOp::sub(const FixArray& x, const FixArray& y) {
  const uint64_t minus_one = x.modulus ? x.modulus - 1 : ~0ULL;
  return add(x, mul(y, minus_one, y.ell));
}

FixArray FixOp::sub(const FixArray& x, uint64_t c) { return sub(x, constant(x, c)); }

FixArray FixOp::sub(uint64_t c, const FixArray& x) { return sub(constant(x, c), x); }

// The scales add up, and the caller truncates. Two secrets go through the product protocol; with a
// public factor each party multiplies its own share. msb_x and msb_y are optional shares of the
// operands' top bits.
FixArray FixOp::mul(const FixArray& x, const FixArray& y, int ell, uint8_t* msb_x, uint8_t* msb_y) {
  const bool x_pub = x.party == PUBLIC, y_pub = y.party == PUBLIC;
  if (!x_pub && !y_pub) {
    // The product protocol yields at most x.ell + y.ell bits, where the exact product fits; a wider
    // result extends it, by sign when x is signed (the product's signedness is x's).
    const int exact = std::min(ell, x.ell + y.ell);
    FixArray p(party, x.size, x.signed_, exact, x.s + y.s);
    mult->hadamard_product(x.size, x.data, y.data, p.data, x.ell, y.ell, exact, x.signed_, y.signed_, MultMode::None,
                           msb_x, msb_y);
    const uint64_t m = ring_mask(exact);
    for (int i = 0; i < p.size; ++i) p.data[i] &= m;
    return exact == ell ? p : extend(p, ell);
  }
  FixArray r(x_pub && y_pub ? PUBLIC : party, x.size, x.signed_, ell, x.s + y.s);
  // Widening must come before the product, because shares add up modulo 2^x.ell. At 4 bits, 9 and
  // 10 share 3; doubling them unextended in 8 bits would give 38 instead of 6.
  const FixArray X = extend(x, ell, msb_x), Y = extend(y, ell, msb_y);
  const uint64_t m = ring_mask(ell);
  for (int i = 0; i < r.size; ++i) r.data[i] = (X.data[i] * Y.data[i]) & m;
  return r;
}

// c is a plain integer, so the scale stays x's. An ell below x.ell does not narrow the result.
FixArray FixOp::mul(const FixArray& x, uint64_t c, int ell, uint8_t* msb_x) {
  FixArray r = x.ell < ell ? extend(x, ell, msb_x) : FixArray(x);
  for (int i = 0; i < r.size; ++i) r.data[i] = scale_word(r.data[i], c, x.modulus, r.ell);
  return r;
}

// Widening secret shares needs a protocol, since their sum may wrap at the old width. Public
// values are widened locally: 254 at 8 bits becomes 65534 at 16 bits if signed, and stays 254 if
// not.
FixArray FixOp::extend(const FixArray& x, int ell, uint8_t* msb_x) {
  FixArray r(x.party, x.size, x.signed_, ell, x.s);
  const uint64_t m = ring_mask(ell);
  if (x.party == PUBLIC) {
    for (int i = 0; i < x.size; ++i) r.data[i] = x.signed_ ? static_cast<uint64_t>(x.integer(i)) & m : x.data[i] & m;
  } else if (ell <= x.ell) {
    // Nothing to widen: the low ell bits of the shares are shares modulo 2^ell.
    for (int i = 0; i < x.size; ++i) r.data[i] = x.data[i] & m;
  } else if (x.signed_) {
    xt->s_extend(x.size, x.data, r.data, x.ell, ell, msb_x);
  } else {
    xt->z_extend(x.size, x.data, r.data, x.ell, ell, msb_x);
  }
  return r;
}

FixArray FixOp::B2A(const BoolArray& x, bool signed_, int ell) {
  FixArray r(x.party, x.size, signed_, ell, 0);
  if (x.party == PUBLIC) {
    for (int i = 0; i < x.size; ++i) r.data[i] = x.data[i] & 1;
  } else {
    // XOR shares 1 and 1 mean 0 but would add up to 2, so secret bits have to be converted.
    aux->B2A(x.data, r.data, x.size, ell);
  }
  return r;
}

// Computes y + cond * (x - y), so x and y must agree in width and scale.
FixArray FixOp::if_else(const BoolArray& cond, const FixArray& x, const FixArray& y) {
  FixArray d = sub(x, y);
  if (d.party == PUBLIC) {
    // With a public difference, an arithmetic share of the bit is enough and the product is local.
    FixArray b = B2A(cond, x.signed_, x.ell);
    FixArray t = mul(b, d, x.ell);
    return add(t, y);
  }
  FixArray t(party, x.size, x.signed_, x.ell, x.s);
  // add reduces by its first operand's modulus, so t has to carry x's.
  t.modulus = x.modulus;
  if (cond.party == PUBLIC && party == BOB) {
    // A public condition enters at ALICE only: BOB's zero bits keep the XOR at the public bit.
    std::vector<uint8_t> zeros(cond.size, 0);
    aux->multiplexer(zeros.data(), d.data, t.data, x.size, x.ell, x.ell);
  } else {
    aux->multiplexer(cond.data, d.data, t.data, x.size, x.ell, x.ell);
  }
  return add(t, y);
}

FixArray FixOp::if_else(const BoolArray& cond, const FixArray& x, uint64_t y) { return if_else(cond, x, constant(x, y)); }

FixArray FixOp::if_else(const BoolArray& cond, uint64_t x, const FixArray& y) { return if_else(cond, constant(y, x), y); }

// Shifts the shares locally, which is exact if ell <= x.ell + by, since a wrap of the shares then
// falls outside the result: 9 and 10 at 4 bits, shifted by 4 into 8 bits, give 304 mod 256 = 48 =
// 3 * 16. s must not be below x.s.
FixArray FixOp::scale_up(const FixArray& x, int ell, int s) {
  FixArray r(x.party, x.size, x.signed_, ell, s);
  const int by = s - x.s;
  const uint64_t m = ring_mask(ell);
  // Shifting a 64-bit word by 64 or more is undefined in C++, hence the explicit 0.
  for (int i = 0; i < x.size; ++i) r.data[i] = by >= 64 ? 0 : (x.data[i] << by) & m;
  return r;
}
