// FPOp: normalisation, rounding, the range check and the format conversions.
#include <algorithm>
#include <memory>
#include <vector>

#include "FloatingPoint/floating-point.h"

void FPOp::normalize(FixArray& m, FixArray& e, int point, int width) {
  const int n = m.size, ell = m.ell;
  const int wide = std::max(ell, e.ell);
  // Bit j of element i at i * ell + j: [j is the position of m's top set bit] (position 0 for 0).
  const size_t bits = static_cast<size_t>(n) * ell;
  // Written whole by the protocols before they are read; only the local path needs zeros.
  std::unique_ptr<uint64_t[]> h(new uint64_t[bits]);
  if (m.party == PUBLIC) {
    std::fill(h.get(), h.get() + bits, 0);
    for (int i = 0; i < n; ++i) {
      const uint64_t v = m.data[i] & ring_mask(ell);
      h[static_cast<size_t>(i) * ell + (v == 0 ? 0 : 63 - __builtin_clzll(v))] = 1;
    }
  } else if (n > 0) {
    std::unique_ptr<uint8_t[]> one_hot(new uint8_t[bits]);
    fix->aux->msnzb_one_hot(m.data, one_hot.get(), ell, n, 8);
    fix->aux->B2A(one_hot.get(), h.get(), static_cast<int64_t>(bits), wide);
  }
  // The multiplier 2^(width - 1 - j) and the exponent step j - point are linear in the one-hot
  // bits, so both are formed locally from their arithmetic shares.
  FixArray K(m.party, n, m.signed_, ell, (width - 1) - m.s);
  FixArray D(m.party, n, e.signed_, e.ell, e.s);
  const uint64_t mk = ring_mask(ell), md = ring_mask(e.ell);
  for (int i = 0; i < n; ++i) {
    uint64_t k = 0, d = 0;
    const uint64_t* hi = h.get() + static_cast<size_t>(i) * ell;
    for (int j = 0; j < ell; ++j) {
      if (j <= width - 1) k += hi[j] << (width - 1 - j);
      d += hi[j] * static_cast<uint64_t>(static_cast<int64_t>(j - point));
    }
    K.data[i] = k & mk;
    D.data[i] = d & md;
  }
  e = fix->add(e, D);
  m = fix->mul(m, K, ell);
}

void FPOp::round_and_check(FixArray& m, FixArray& e, int k, bool ties_to_even) {
  const int ell = m.ell;
  // Unsigned [m < 2^ell - 2^(k-1)]: compared one bit wider, so a small m (0 included) does not
  // pass for a large one as it would in a signed comparison at ell bits.
  const FixArray wide = fix->extend(m, ell + 1);
  const BoolArray no_carry = fix->LT(wide, (1ULL << ell) - (1ULL << (k - 1)));
  FixArray r;
  if (ties_to_even && k == 1) {
    // The rounding needs two dropped bits: double m first (exact one bit wider).
    r = fix->round_ties_to_even(fix->scale_up(m, ell + 1, m.s + 1), 2);
  } else if (ties_to_even) {
    r = fix->round_ties_to_even(m, k);
  } else {
    r = fix->truncate_reduce(fix->add(m, 1ULL << (k - 1)), k);
  }
  m = fix->if_else(no_carry, r, 1ULL << (ell - 1 - k));
  e = fix->if_else(no_carry, e, fix->add(e, 1));
}

FPArray FPOp::check_bounds(const FPArray& x, bool underflow_only) {
  auto [s, z, m, e] = get_components(x);
  BoolArray u = fix->LT(e, 1);
  if (!underflow_only) u = bool_op->OR(u, z);
  FixArray m1 = fix->if_else(u, 0, m), e1 = fix->if_else(u, 0, e);
  if (underflow_only) return input(x.party, x.size, s, u, m1, e1, x.m_bits, x.e_bits);
  const BoolArray o = fix->GT(e, (1ULL << x.e_bits) - 2);
  const FixArray m2 = fix->if_else(o, 1ULL << x.m_bits, m1);
  const FixArray e2 = fix->if_else(o, (1ULL << x.e_bits) - 1, e1);
  return input(x.party, x.size, s, u, m2, e2, x.m_bits, x.e_bits);
}

FPArray FPOp::int_to_float(const FixArray& x, int m_bits, int e_bits) {
  const int n = x.size, ell = x.ell;
  const int bias = (1 << (e_bits - 1)) - 1;
  BoolArray s, z;
  FixArray m0;
  if (x.signed_) {
    std::tie(s, z) = fix->MSB_and_zero_test(x);
    const FixArray neg = fix->mul(x, ~0ULL, ell);
    m0 = fix->reduce(fix->if_else(s, neg, x), ell - 1);
  } else {
    s = bool_op->input(ALICE, n, 0);
    m0 = x;
    z = fix->EQ(m0, 0);
  }
  m0.signed_ = false;
  FixArray e = fix->input(ALICE, n, 0, true, e_bits + 2, 0);
  const int w = m0.ell;
  normalize(m0, e, -bias, w);
  round_and_check(m0, e, w - m_bits - 1, true);
  e = fix->if_else(z, 0, e);
  return input(x.party, n, s, z, m0, e, m_bits, e_bits);
}

FPArray FPOp::bfloat16_to_FP32(const FPArray& x) {
  auto [s, z, m, e] = get_components(x);
  const FixArray wide = fix->mul(m, 1ULL << 16, 24);
  return input(x.party, x.size, s, z, wide, e, 23, 8);
}

FPArray FPOp::FP32_to_bfloat16(const FPArray& x) {
  auto [s, z, m, e] = get_components(x);
  round_and_check(m, e, 16, false);
  return input(x.party, x.size, s, z, m, e, 7, 8);
}
