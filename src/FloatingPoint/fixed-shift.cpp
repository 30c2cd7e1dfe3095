// FixOp: shifts by public and secret amounts, truncations, rounding and reductions.
#include <algorithm>
#include <cstring>
#include <vector>

#include "building-blocks/share-util.h"
#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/masked-lookup.h"
#include "utils/prg128.h"

namespace {

// A PUBLIC element shifted right by sh toward -infinity: arithmetically when signed.
uint64_t public_shift(const FixArray& x, int i, int sh) {
  if (sh >= 64) return x.signed_ && x.integer(i) < 0 ? ~0ULL : 0;
  return x.signed_ ? static_cast<uint64_t>(x.integer(i) >> sh) : (x.data[i] & ring_mask(x.ell)) >> sh;
}

using vesk::blocks::ceil_log2;

}  // namespace

FixArray FixOp::reduce(const FixArray& x, int ell_out) {
  FixArray r(x.party, x.size, x.signed_, ell_out, x.s);
  const uint64_t m = ring_mask(ell_out);
  for (int i = 0; i < x.size; ++i) r.data[i] = x.data[i] & m;
  return r;
}

BoolArray FixOp::LSB(const FixArray& x) {
  BoolArray r(x.party, x.size);
  for (int i = 0; i < x.size; ++i) r.data[i] = x.data[i] & 1;
  return r;
}

FixArray FixOp::right_shift(const FixArray& x, int sh, uint8_t* msb_x) {
  FixArray r(x.party, x.size, x.signed_, x.ell, x.s - sh);
  if (x.party == PUBLIC) {
    for (int i = 0; i < x.size; ++i) r.data[i] = public_shift(x, i, sh) & ring_mask(x.ell);
  } else {
    trunc->truncate(x.size, x.data, r.data, sh, x.ell, x.signed_, msb_x);
  }
  return r;
}

FixArray FixOp::truncate_reduce(const FixArray& x, int sh, uint8_t* wrap_x) {
  FixArray r(x.party, x.size, x.signed_, x.ell - sh, x.s - sh);
  const uint64_t m = ring_mask(x.ell - sh);
  if (x.party == PUBLIC) {
    for (int i = 0; i < x.size; ++i) r.data[i] = public_shift(x, i, sh) & m;
  } else if (wrap_x == nullptr) {
    trunc->truncate_and_reduce(x.size, x.data, r.data, sh, x.ell);
  } else {
    // The carries of the dropped parts are known: their arithmetic shares complete the high parts.
    aux->B2A(wrap_x, r.data, x.size, x.ell - sh);
    for (int i = 0; i < x.size; ++i) r.data[i] = (r.data[i] + (x.data[i] >> sh)) & m;
  }
  return r;
}

FixArray FixOp::truncate_reduce_lsb(const FixArray& x, int sh) {
  FixArray r(x.party, x.size, x.signed_, x.ell - sh, x.s - sh);
  const uint64_t m = ring_mask(x.ell - sh);
  for (int i = 0; i < x.size; ++i) r.data[i] = sh >= 64 ? 0 : (x.data[i] >> sh) & m;
  return r;
}

FixArray FixOp::truncate_with_sticky_bit(const FixArray& x, int sh) {
  if (sh == 0) return x;
  const int n = x.size;
  if (x.party == PUBLIC) {
    FixArray r = truncate_reduce_lsb(x, sh);
    for (int i = 0; i < n; ++i) r.data[i] |= (x.data[i] & ring_mask(sh)) != 0;
    return r;
  }
  auto [carry, dropped_zero] = wrap_and_zero_test(reduce(x, sh));
  FixArray t = truncate_reduce(x, sh, carry.data);
  // The lowest kept bit has to be set where it is 0 and some dropped bit is 1.
  BoolArray kept_even(party, n);
  for (int i = 0; i < n; ++i) kept_even.data[i] = static_cast<uint8_t>((t.data[i] & 1) ^ (party == ALICE ? 1 : 0));
  const BoolArray dropped_nonzero = bool_op->NOT(dropped_zero);
  BoolArray set(party, n);
  aux->AND(kept_even.data, dropped_nonzero.data, set.data, n);
  FixArray u(t.party, n, t.signed_, t.ell, t.s);
  aux->B2A(set.data, u.data, n, t.ell);
  return add(t, u);
}

FixArray FixOp::round_ties_to_even(const FixArray& x, int sh) {
  const int n = x.size;
  if (x.party == PUBLIC) {
    FixArray r = truncate_reduce_lsb(x, sh);
    for (int i = 0; i < n; ++i) {
      const uint64_t round = (x.data[i] >> (sh - 1)) & 1, below = (x.data[i] & ring_mask(sh - 1)) != 0;
      r.data[i] = (r.data[i] + (round & (below | (r.data[i] & 1)))) & ring_mask(r.ell);
    }
    return r;
  }
  // Bit 0 of t is the sticky bit, bit 1 the rounding bit, bit 2 the lowest kept bit.
  const FixArray t = truncate_with_sticky_bit(x, sh - 2);
  FixArray q = truncate_reduce(t, 2);
  std::vector<uint8_t> low(n);
  for (int i = 0; i < n; ++i) low[i] = t.data[i] & 7;
  // Round up when the rounding bit is set and a lower bit is set or the kept value is odd.
  auto round_up = [](int u) -> uint8_t { return ((u >> 1) & 1) & ((u & 1) | ((u >> 2) & 1)); };
  BoolArray up(party, n);
  if (party == ALICE) {
    vesk::PRG128 prg;
    if (n > 0) prg.random_data(up.data, n);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * 8);
    std::vector<uint8_t*> spec(n);
    for (int i = 0; i < n; ++i) {
      up.data[i] &= 1;
      spec[i] = rows.data() + static_cast<size_t>(i) * 8;
      for (int j = 0; j < 8; ++j) spec[i][j] = round_up((low[i] + j) & 7) ^ up.data[i];
    }
    aux->lookup_table<uint8_t>(spec.data(), nullptr, nullptr, n, 3, 1);
  } else {
    aux->lookup_table<uint8_t>(nullptr, low.data(), up.data, n, 3, 1);
  }
  FixArray u(x.party, n, x.signed_, x.ell - sh, x.s - sh);
  aux->B2A(up.data, u.data, n, x.ell - sh);
  return add(q, u);
}

FixArray FixOp::pow2_table(const FixArray& x, const FixArray& k, int index_bits, int width, int scale,
                           const std::function<int(int h)>& exponent) {
  const int n = x.size;
  // The table is secret even where x is PUBLIC.
  FixArray T(party, n, x.signed_, width, scale);
  // A PUBLIC shift is ALICE's to fold into her tables.
  std::vector<uint64_t> index(n, 0);
  if (party == ALICE || k.party != PUBLIC) std::copy_n(k.data, n, index.data());
  vesk::arrays::masked_lookup(aux, party, n, index.data(), index_bits, width, false, T.data, [&](int, uint64_t h) {
    const int e = exponent(static_cast<int>(h));
    return e < 0 ? uint64_t{0} : uint64_t{1} << e;
  });
  return T;
}

FixArray FixOp::left_shift(const FixArray& x, const FixArray& k, int ell_out, int bound, uint8_t* msb_x) {
  // A bound of 0 admits only k = 0, and a lookup with a 0-bit index has no OT to serve it.
  if (bound == 0) {
    if (ell_out == x.ell) return x;
    return ell_out < x.ell ? reduce(x, ell_out) : extend(x, ell_out, msb_x);
  }
  const int index_bits = ceil_log2(bound + 1);
  const int width = std::min(bound + 2, ell_out);
  FixArray T = pow2_table(x, k, index_bits, width, 0, [&](int h) { return h < width - 1 ? h : -1; });
  // 2^k < 2^(width - 1): T's most significant bit is 0 at both parties.
  BoolArray zero = bool_op->input(ALICE, x.size, 0);
  return mul(x, T, ell_out, msb_x, zero.data);
}

FixArray FixOp::right_shift(const FixArray& x, const FixArray& k, int bound, uint8_t* msb_x) {
  // A bound of at most 1 admits only k = 0 (2^ceil(log2 bound) = 1 index).
  if (bound <= 1) return x;
  const int index_bits = ceil_log2(bound), N = 1 << index_bits;
  const int width = bound + 2;
  FixArray T = pow2_table(x, k, index_bits, width, bound, [&](int h) { return bound - h < 0 ? bound - h + N : bound - h; });
  BoolArray zero = bool_op->input(ALICE, x.size, 0);
  const FixArray p = mul(x, T, x.ell + bound, msb_x, zero.data);
  return truncate_reduce(p, bound);
}

FixArray FixOp::field2ring(const FixArray& x, uint64_t p, int ell_out) {
  FixArray r(x.party, x.size, x.signed_, ell_out, x.s);
  xt->z_prime2ring(x.size, x.data, r.data, p, ell_out);
  return r;
}

BoolArray FixOp::msb2wrap(const FixArray& x, uint8_t* msb_x) {
  BoolArray r(x.party, x.size);
  aux->MSB_to_Wrap(x.data, msb_x, r.data, x.size, x.ell);
  return r;
}
