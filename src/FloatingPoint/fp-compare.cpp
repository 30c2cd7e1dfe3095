// FPOp: order comparisons on magnitude keys, and the selection of whole packed numbers by OT.
#include <vector>

#include "FloatingPoint/floating-point.h"
#include "utils/prg128.h"
#include "utils/two_directions.h"

FixArray FPOp::magnitude_key(const FixArray& m, const FixArray& e, const BoolArray& z, int m_bits) {
  const int ell = e.ell + m.ell - 1;
  // The top bit of m is NOT z: the leading one of a number, 0 for a zero (m = e = 0, key 0).
  BoolArray top = bool_op->NOT(z);
  FixArray eu = e;
  eu.signed_ = false;
  return fix->add(fix->extend(m, ell, top.data), fix->scale_up(eu, ell, m_bits));
}

BoolArray FPOp::LT(const FPArray& x, const FPArray& y, bool same_sign) {
  auto [sx, zx, mx, ex] = get_components(x);
  auto [sy, zy, my, ey] = get_components(y);
  const FixArray kx = magnitude_key(mx, ex, zx, x.m_bits);
  const FixArray ky = magnitude_key(my, ey, zy, y.m_bits);
  auto [lt, eq] = fix->LT_and_EQ(kx, ky);
  // Two positives: |x| < |y|; two negatives: |x| > |y|. Either way x < y.
  BoolArray t = bool_op->AND(bool_op->XOR(sx, lt), bool_op->NOT(eq));
  if (same_sign) return t;
  // With differing signs x < y exactly when x is the negative one, unless both are zeros.
  const BoolArray both_zero = bool_op->AND(zx, zy);
  const BoolArray neg_x = bool_op->AND(sx, bool_op->NOT(both_zero));
  const BoolArray same = bool_op->XOR(sx, bool_op->NOT(sy));
  return bool_op->if_else(same, t, neg_x);
}

BoolArray FPOp::GT(const FPArray& x, const FPArray& y, bool same_sign) { return LT(y, x, same_sign); }
BoolArray FPOp::LE(const FPArray& x, const FPArray& y, bool same_sign) { return bool_op->NOT(LT(y, x, same_sign)); }
BoolArray FPOp::GE(const FPArray& x, const FPArray& y, bool same_sign) { return bool_op->NOT(LT(x, y, same_sign)); }

template <typename T>
BoolArray FPOp::LT(const FPArray& x, T c, bool same_sign) {
  return LT(x, input<T>(PUBLIC, x.size, c, x.m_bits, x.e_bits, true), same_sign);
}
template <typename T>
BoolArray FPOp::GT(const FPArray& x, T c, bool same_sign) {
  return LT(input<T>(PUBLIC, x.size, c, x.m_bits, x.e_bits, true), x, same_sign);
}
template <typename T>
BoolArray FPOp::LE(const FPArray& x, T c, bool same_sign) {
  return bool_op->NOT(LT(input<T>(PUBLIC, x.size, c, x.m_bits, x.e_bits, true), x, same_sign));
}
template <typename T>
BoolArray FPOp::GE(const FPArray& x, T c, bool same_sign) {
  return bool_op->NOT(LT(x, input<T>(PUBLIC, x.size, c, x.m_bits, x.e_bits, true), same_sign));
}

template BoolArray FPOp::LT<float>(const FPArray&, float, bool);
template BoolArray FPOp::LT<double>(const FPArray&, double, bool);
template BoolArray FPOp::GT<float>(const FPArray&, float, bool);
template BoolArray FPOp::GT<double>(const FPArray&, double, bool);
template BoolArray FPOp::LE<float>(const FPArray&, float, bool);
template BoolArray FPOp::LE<double>(const FPArray&, double, bool);
template BoolArray FPOp::GE<float>(const FPArray&, float, bool);
template BoolArray FPOp::GE<double>(const FPArray&, double, bool);

FPArray FPOp::max(const FPArray& x, const FPArray& y) { return if_else(LT(y, x, false), x, y); }
FPArray FPOp::min(const FPArray& x, const FPArray& y) { return if_else(LT(x, y, false), x, y); }

FPArray FPOp::if_else(const BoolArray& cond, const FPArray& x, const FPArray& y) {
  const int n = x.size, mb = x.m_bits, eb = x.e_bits;
  const int W = fp_word_bits(mb, eb);
  FPArray r(party, n, mb, eb);
  if (n <= 0) return r;
  // This party's shares of x and y, each minus its own random packed mask, offered so that message
  // b is the value chosen by (own condition share) XOR b. The peer chooses with its share.
  std::vector<uint64_t> mask(n), pairs(2 * static_cast<size_t>(n)), received(n);
  std::vector<uint64_t*> offers(n);
  {
    vesk::PRG128 prg;
    prg.random_data(mask.data(), sizeof(uint64_t) * mask.size());
  }
  for (int i = 0; i < n; ++i) {
    mask[i] &= ring_mask(W);
    const uint64_t wx = combine_fp_words(pack_fp_word({x.m[i], x.e[i], x.s[i], x.z[i]}, mb, eb), mask[i], mb, eb, -1);
    const uint64_t wy = combine_fp_words(pack_fp_word({y.m[i], y.e[i], y.s[i], y.z[i]}, mb, eb), mask[i], mb, eb, -1);
    const bool c = cond.data[i] & 1;
    uint64_t* offer = offers[i] = pairs.data() + 2 * static_cast<size_t>(i);
    offer[0] = c ? wx : wy;
    offer[1] = c ? wy : wx;
  }
  // ALICE offers on the straight instance (first channel), BOB on the reversed one (second).
  auto straight = [&] {
    if (party == ALICE) otpack->iknp_straight->send_impl(offers.data(), n, W), iopack->io->flush();
    else otpack->iknp_straight->recv_impl(received.data(), cond.data, n, W);
  };
  auto reversed = [&] {
    if (party == BOB) otpack->iknp_reversed->send_impl(offers.data(), n, W), iopack->io_rev->flush();
    else otpack->iknp_reversed->recv_impl(received.data(), cond.data, n, W);
  };
  vesk::run_both_directions(straight, reversed);
  for (int i = 0; i < n; ++i) {
    const FPWord w = unpack_fp_word(combine_fp_words(mask[i], received[i], mb, eb), mb, eb);
    r.m[i] = w.m, r.e[i] = w.e, r.s[i] = w.s, r.z[i] = w.z;
  }
  return r;
}

FPArray FPOp::if_else(const BoolArray& cond, const FPArray& x, float c) {
  return if_else(cond, x, input<float>(ALICE, x.size, c, x.m_bits, x.e_bits, false));
}

FPArray FPOp::if_else(const BoolArray& cond, const FPArray& x, double c) {
  return if_else(cond, x, input<double>(ALICE, x.size, c, x.m_bits, x.e_bits, false));
}
