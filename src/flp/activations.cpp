// The activation functions on floating-point tensors: each worker applies its thread's FPMath or
// FPOp to its chunk. Sigmoid, Tanh and Gelu choose the single-precision or the bfloat16 variant
// by the tensors' own mantissa width.
#include <limits>

#include "flp/flp_api.h"
#include "flp/split_extras.h"
#include "flp/work_split.h"

using flp_detail::constant;
using flp_detail::fp_in;
using flp_detail::fp_out;
using flp_detail::rebuild;
using flp_detail::store;

void Ln(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("Ln", sz, Ln_thread, fp_in(in), flp_detail::format_rule(flp_formats::kLn),
                                fp_out(out));
}

void Sqrt(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("Sqrt", sz, Sqrt_thread, fp_in(in), flp_detail::format_rule(flp_formats::kSqrt),
                                fp_out(out));
}

void Sigmoid(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("Sigmoid", sz, Sigmoid_thread, fp_in(in),
                                flp_detail::format_rule(flp_formats::kSigmoid), fp_out(out));
}

// Tanh and Gelu take their format rule from kSigmoid, so a change to that rule reaches all three
// functions. Their workers only tell 23 mantissa bits from any other width.
void Tanh(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("Tanh", sz, Tanh_thread, fp_in(in), flp_detail::format_rule(flp_formats::kSigmoid),
                                fp_out(out));
}

void Gelu(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("Gelu", sz, Gelu_thread, fp_in(in), flp_detail::format_rule(flp_formats::kSigmoid),
                                fp_out(out));
}

// ---- workers ----------------------------------------------------------------------------------------

void Ln_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
               uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe) {
  store(fpmathArr[i]->ln(rebuild(i, n, m_bits, e_bits, is, iz, im, ie)), os, oz, om, oe);
}

void Sqrt_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                 uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe) {
  FPOp* fp = fpopArr[i];
  const FPArray x = rebuild(i, n, m_bits, e_bits, is, iz, im, ie);
  // The root of the all-ones exponent would be read as a finite number: an infinity stays one.
  const FixArray e = std::get<3>(fp->get_components(x));
  // The all-ones exponent is (1 << e_bits) - 1, for example 255 when e_bits is 8. The comparison
  // looks at the exponent alone; sign and mantissa take no part in it.
  const BoolArray finite = fp->bool_op->NOT(fp->fix->EQ(e, (1ULL << e_bits) - 1));
  // The root is computed for every element, infinite ones included, and the shared bit then picks
  // the result: the root where finite holds, infinity elsewhere. No branch depends on a secret
  // value.
  store(fp->if_else(finite, fp->sqrt(x), std::numeric_limits<float>::infinity()), os, oz, om, oe);
}

void Sigmoid_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                    uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe) {
  const FPArray x = rebuild(i, n, m_bits, e_bits, is, iz, im, ie);
  // Any width other than 23 falls through to the bfloat16 variant, so a further format admitted by
  // the rule would need its own case here and in the two workers below.
  store(m_bits == 23 ? fpmathArr[i]->sigmoid_fp32(x) : fpmathArr[i]->sigmoid_bf16(x), os, oz, om, oe);
}

void Tanh_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                 uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe) {
  const FPArray x = rebuild(i, n, m_bits, e_bits, is, iz, im, ie);
  store(m_bits == 23 ? fpmathArr[i]->tanh_fp32(x) : fpmathArr[i]->tanh_bf16(x), os, oz, om, oe);
}

// Computes 0.5·x·(1 + tanh(0.79788·(x + 0.044715·x³))), the usual tanh form of the function, where
// 0.79788 is sqrt(2/π) rounded. For x = 1, u = 1.044715, w is about 0.8336, th about 0.682 and v
// about 1.682, which gives about 0.841.
void Gelu_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                 uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe) {
  FPOp* fp = fpopArr[i];
  const FPArray x = rebuild(i, n, m_bits, e_bits, is, iz, im, ie);
  // The constants are built with the input's own mantissa and exponent widths, so that every
  // product and sum below has both operands in one format.
  const FPArray half = constant(i, n, 0.5f, m_bits, e_bits);
  const FPArray one = constant(i, n, 1.0f, m_bits, e_bits);
  const FPArray c1 = constant(i, n, 0.79788f, m_bits, e_bits);
  const FPArray c2 = constant(i, n, 0.044715f, m_bits, e_bits);
  const FPArray x3 = fp->mul(fp->mul(x, x, true), x, true);
  const FPArray u = fp->add(x, fp->mul(x3, c2, true), false, true, true, -1);
  const FPArray w = fp->mul(u, c1, true);
  // The tanh comes straight from this thread's FPMath; going through Tanh would start a second
  // split from inside a worker.
  const FPArray th = m_bits == 23 ? fpmathArr[i]->tanh_fp32(w) : fpmathArr[i]->tanh_bf16(w);
  const FPArray v = fp->add(one, th, false, true, true, -1);
  // For large positive x, th nears 1 and v nears 2, so the result nears x; for large negative x, v
  // nears 0 and pulls the product to 0.
  store(fp->mul(fp->mul(half, x, true), v, true), os, oz, om, oe);
}
