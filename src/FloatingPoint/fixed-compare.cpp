// FixOp: comparisons, equality, absolute value and the wrap and zero tests.
#include <cstring>
#include <vector>

#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/progress-line.h"
#include "utils/check.h"

using vesk::arrays::progress;

BoolArray FixOp::LT(const FixArray& x, const FixArray& y) {
  progress("OK640");
  const bool pub = x.party == PUBLIC && y.party == PUBLIC;
  BoolArray r(pub ? PUBLIC : party, x.size);
  progress("OK642");
  const FixArray d = sub(x, y);
  progress("OK644");
  if (pub) {
    for (int i = 0; i < d.size; ++i) r.data[i] = (d.data[i] >> (d.ell - 1)) & 1;
  } else {
    aux->MSB(d.data, r.data, d.size, d.ell);
  }
  return r;
}

BoolArray FixOp::GT(const FixArray& x, const FixArray& y) { return LT(y, x); }
BoolArray FixOp::LE(const FixArray& x, const FixArray& y) { return bool_op->NOT(LT(y, x)); }
BoolArray FixOp::GE(const FixArray& x, const FixArray& y) { return bool_op->NOT(LT(x, y)); }
BoolArray FixOp::LT(const FixArray& x, uint64_t c) { return LT(x, constant(x, c)); }
BoolArray FixOp::GT(const FixArray& x, uint64_t c) { return LT(constant(x, c), x); }
BoolArray FixOp::LE(const FixArray& x, uint64_t c) { return bool_op->NOT(LT(constant(x, c), x)); }
BoolArray FixOp::GE(const FixArray& x, uint64_t c) { return bool_op->NOT(LT(x, constant(x, c))); }

BoolArray FixOp::EQ(const FixArray& x, const FixArray& y) {
  FixArray d = sub(x, y);
  BoolArray r(d.party, d.size);
  if (d.party == PUBLIC) {
    for (int i = 0; i < d.size; ++i) r.data[i] = d.data[i] == 0;
    return r;
  }
  // x = y exactly when d_A = -d_B: the equality test compares the two inputs.
  if (party == BOB) {
    const uint64_t m = ring_mask(d.ell);
    for (int i = 0; i < d.size; ++i) d.data[i] = (0 - d.data[i]) & m;
  }
  eq->check_equality(r.data, d.data, d.size, d.ell, 4);
  return r;
}

BoolArray FixOp::EQ(const FixArray& x, uint64_t c) { return EQ(x, constant(x, c)); }

FixArray FixOp::abs(const FixArray& x) {
  const BoolArray negative = fix->LT(x, 0);
  const FixArray neg = mul(x, ~0ULL, x.ell);
  return if_else(negative, neg, x);
}

namespace {

// Comparison inputs for [x_A + x_B >= 2^ell]: ALICE's x_A against BOB's 2^ell - x_B, an (ell + 1)-bit
// number (2^ell for a zero share), so the sum wraps exactly when x_A > 2^ell - x_B or they are equal.
std::vector<uint64_t> wrap_operands(const FixArray& x, int party) {
  std::vector<uint64_t> p(x.size);
  const uint64_t top = 1ULL << x.ell;
  for (int i = 0; i < x.size; ++i) p[i] = party == ALICE ? x.data[i] : top - x.data[i];
  return p;
}

// (wrap, equality case) of x's shares: one comparison with equality on ell + 1 bits.
std::tuple<BoolArray, BoolArray> shares_wrap(const FixArray& x, int party, MillionaireWithEquality* mill_eq,
                                             BoolOp* bool_op) {
  VESK_ASSERT(x.ell <= 63);
  std::vector<uint64_t> p = wrap_operands(x, party);
  BoolArray gt(party, x.size), e(party, x.size);
  mill_eq->compare_with_eq(gt.data, e.data, p.data(), x.size, x.ell + 1, true, 4);
  BoolArray w = bool_op->XOR(gt, e);
  return {std::move(w), std::move(e)};
}

}  // namespace

BoolArray FixOp::wrap(const FixArray& x) {
  if (x.party == PUBLIC) {
    BoolArray r(PUBLIC, x.size);
    if (x.size > 0) std::memset(r.data, 0, x.size);
    return r;
  }
  return std::get<0>(shares_wrap(x, party, mill_eq, bool_op));
}

std::tuple<BoolArray, BoolArray> FixOp::wrap_and_zero_test(const FixArray& x) {
  if (x.party == PUBLIC) {
    BoolArray w(PUBLIC, x.size), z(PUBLIC, x.size);
    for (int i = 0; i < x.size; ++i) w.data[i] = 0, z.data[i] = (x.data[i] & ring_mask(x.ell)) == 0;
    return {std::move(w), std::move(z)};
  }
  auto [w, e] = shares_wrap(x, party, mill_eq, bool_op);
  // x = 0 exactly when the shares sum to 2^ell (the equality case) or are both 0; the two cases
  // exclude each other, so XOR serves as OR. Each party knows only whether its own share is 0.
  BoolArray a(party, x.size), b(party, x.size);
  for (int i = 0; i < x.size; ++i) {
    const uint8_t own_zero = x.data[i] == 0;
    a.data[i] = party == ALICE ? own_zero : 0;
    b.data[i] = party == BOB ? own_zero : 0;
  }
  BoolArray both(party, x.size);
  aux->AND(a.data, b.data, both.data, x.size);
  BoolArray z = bool_op->XOR(e, both);
  return {std::move(w), std::move(z)};
}

std::tuple<BoolArray, BoolArray> FixOp::MSB_and_zero_test(const FixArray& x) {
  const int n = x.size;
  if (x.party == PUBLIC) {
    BoolArray msb(PUBLIC, n), z(PUBLIC, n);
    for (int i = 0; i < n; ++i) {
      const uint64_t v = x.data[i] & ring_mask(x.ell);
      msb.data[i] = (v >> (x.ell - 1)) & 1;
      z.data[i] = v == 0;
    }
    return {std::move(msb), std::move(z)};
  }
  FixArray low(x.party, n, x.signed_, x.ell - 1, x.s);
  const uint64_t m = ring_mask(x.ell - 1);
  for (int i = 0; i < n; ++i) low.data[i] = x.data[i] & m;
  auto [carry, low_zero] = wrap_and_zero_test(low);
  // Bit ell - 1 of x is the XOR of the shares' own top bits and the carry out of the low bits.
  BoolArray msb(x.party, n);
  for (int i = 0; i < n; ++i) msb.data[i] = static_cast<uint8_t>(((x.data[i] >> (x.ell - 1)) != 0) ^ carry.data[i]);
  BoolArray z = bool_op->AND(bool_op->NOT(msb), low_zero);
  return {std::move(msb), std::move(z)};
}

std::tuple<BoolArray, BoolArray> FixOp::LT_and_EQ(const FixArray& x, const FixArray& y) {
  return MSB_and_zero_test(sub(x, y));
}

std::tuple<BoolArray, BoolArray> FixOp::LT_and_EQ(const FixArray& x, uint64_t c) {
  return MSB_and_zero_test(sub(x, constant(x, c)));
}
