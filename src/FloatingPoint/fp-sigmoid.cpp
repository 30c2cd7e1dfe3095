// FPMath: the logistic sigmoid and tanh. The single-precision variants compose the exponential
// with an exact addition and a corrected division; the bfloat16 variants look the sigmoid up in
// the table of every bfloat16 argument with magnitude in [2^-8, 256). Both tanh variants use
// tanh(x) = 2 sigmoid(2x) - 1.
#include <cstdint>
#include <vector>

#include "FloatingPoint/fp-math.h"
#include "FloatingPoint/fp-tables-internal.h"

FPArray FPMath::sigmoid_fp32(const FPArray& x) {
  const FPArray one = fp_op->input<float>(ALICE, x.size, 1.0f, x.m_bits, x.e_bits, true);
  const FPArray ex = exp(fp_op->flip_sign(x));
  const FPArray d = fp_op->add(one, ex, false, true, true, -1);
  return fp_op->div(std::vector<FPArray>{one}, d, false, true)[0];
}

FPArray FPMath::tanh_fp32(const FPArray& x) { return tanh_from(x, &FPMath::sigmoid_fp32); }

FPArray FPMath::tanh_bf16(const FPArray& x) { return tanh_from(x, &FPMath::sigmoid_bf16); }

FPArray FPMath::tanh_from(const FPArray& x, FPArray (FPMath::*sigmoid)(const FPArray&)) {
  const FPArray one = fp_op->input<float>(ALICE, x.size, 1.0f, x.m_bits, x.e_bits, true);
  const FPArray two = fp_op->input<float>(ALICE, x.size, 2.0f, x.m_bits, x.e_bits, true);
  const FPArray s = (this->*sigmoid)(fp_op->mul(two, x, true));
  return fp_op->sub(fp_op->mul(s, two, true), one, false, true, true);
}

FPArray FPMath::sigmoid_bf16(const FPArray& x) {
  const int n = x.size, mb = x.m_bits, bias = x.ebias();
  const BoolArray zeros = bool_op->input(ALICE, n, 0);
  auto [s, z, m, e] = fp_op->get_components(x);
  e.signed_ = false;

  // The index: sign at bit mb + 4, e - 119 (mod 32) above the mb fraction bits.
  const FixArray sign_part = fix->scale_up(fix->mul(fix->B2A(s, false, 5), 16, 5), mb + 5, mb);
  const FixArray exp_part =
      fix->scale_up(fix->reduce(fix->add(e, static_cast<uint64_t>(9 - (bias + 1))), 5), mb + 5, mb);
  const FixArray frac_part = fix->extend(fix->sub(m, uint64_t{1} << mb), mb + 5);
  const FixArray idx = fix->add(sign_part, fix->add(exp_part, frac_part));
  const FixArray v = fix->LUT(flp_detail::sigmoid_bfloat16, idx, false, 15, mb, mb + 5);

  // The pattern's fraction under the hidden one and its exponent field: subnormal patterns keep
  // exponent 0 with the zero flag clear.
  const FixArray mant = fix->add(fix->extend(fix->reduce(v, mb), mb + 1), uint64_t{1} << mb);
  FixArray ex = fix->truncate_reduce(v, mb);
  ex.signed_ = true;
  ex = fix->extend(ex, x.e_bits + 2);
  FPArray r = fp_op->input(x.party, n, zeros, zeros, mant, ex, mb, x.e_bits);

  const FPArray a = fp_op->input(x.party, n, zeros, z, m, e, mb, x.e_bits);
  const BoolArray inside = fp_op->LT<double>(a, 93.0, false);
  const BoolArray large = fix->GE(e, static_cast<uint64_t>(bias - 8));
  const FPArray saturated = fp_op->if_else(s, fp_op->input<float>(ALICE, n, 0.0f, mb, x.e_bits, false), 1.0);
  r = fp_op->if_else(inside, r, saturated);
  return fp_op->if_else(large, r, 0.5);
}
