// Element-wise arithmetic on floating-point tensors, each worker on its thread's FPOp.
#include "flp/flp_api.h"
#include "flp/work_split.h"

using flp_detail::bool_in;
using flp_detail::bool_out;
using flp_detail::constant;
using flp_detail::fp_in;
using flp_detail::fp_out;
using flp_detail::rebuild;
using flp_detail::store;
using flp_detail::store_bits;

// The wrappers must follow the order of the worker's parameters: a tensor becomes four component
// pointers, here a's, then b's, then the output's. The other functions here rely on the same
// matching.
void ElemWiseAdd(int sz, std::vector<FPArray>& a, std::vector<FPArray>& b, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("ElemWiseAdd", sz, ElemWiseAdd_thread, fp_in(a), fp_in(b), fp_out(out));
}

// Computes a - b, so swapping the two inputs would flip the sign of the result.
void ElemWiseSub(int sz, std::vector<FPArray>& a, std::vector<FPArray>& b, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("ElemWiseSub", sz, ElemWiseSub_thread, fp_in(a), fp_in(b), fp_out(out));
}

void ElemWiseMul(int sz, std::vector<FPArray>& a, std::vector<FPArray>& b, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("ElemWiseMul", sz, ElemWiseMul_thread, fp_in(a), fp_in(b), fp_out(out));
}

void ElemWiseDiv(int sz, std::vector<FPArray>& a, std::vector<FPArray>& b, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("ElemWiseDiv", sz, ElemWiseDiv_thread, fp_in(a), fp_in(b), fp_out(out));
}

// Computes 1 - in, not in - 1: an input of 0.25 gives 0.75. The constant 1 is made in the worker,
// so one input tensor is enough.
void SubtractOne(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out) {
  flp_detail::split_elementwise("SubtractOne", sz, SubtractOne_thread, fp_in(in), fp_out(out));
}

// The flag is a plain value that the worker takes last, after the output pointers. Both parties
// must pass the same one, since it decides which side of the selection is zero.
void IfElse(int sz, std::vector<FPArray>& in, std::vector<BoolArray>& cond, std::vector<FPArray>& out, bool flag) {
  flp_detail::split_elementwise("IfElse", sz, IfElse_thread, fp_in(in), bool_in(cond), fp_out(out),
                                flp_detail::value(flag));
}

// The mask is a second output and comes last, as in the worker's parameter list.
void Relu(int sz, std::vector<FPArray>& in, std::vector<FPArray>& out, std::vector<BoolArray>& mask) {
  flp_detail::split_elementwise("Relu", sz, Relu_thread, fp_in(in), fp_out(out), bool_out(mask));
}

void Leaky_Relu(int sz, float alpha, std::vector<FPArray>& in, std::vector<FPArray>& out,
                std::vector<BoolArray>& mask) {
  // The worker takes alpha first.
  auto worker = [alpha](auto... args) { Leaky_Relu_thread(alpha, args...); };
  // The lambda takes its arguments generically and puts its own copy of alpha in front, so the
  // splitting code needs to know nothing about the extra parameter.
  flp_detail::split_elementwise("Leaky_Relu", sz, worker, fp_in(in), fp_out(out), bool_out(mask));
}

// ---- workers ----------------------------------------------------------------------------------------

void ElemWiseAdd_thread(int i, int n, int m_bits, int e_bits, uint8_t* as, uint8_t* az, uint64_t* am, uint64_t* ae,
                        uint8_t* bs, uint8_t* bz, uint64_t* bm, uint64_t* be, uint8_t* os, uint8_t* oz, uint64_t* om,
                        uint64_t* oe) {
  // Both operands are rebuilt on thread i's objects with one pair of widths, so they must share a
  // format.
  const FPArray a = rebuild(i, n, m_bits, e_bits, as, az, am, ae);
  const FPArray b = rebuild(i, n, m_bits, e_bits, bs, bz, bm, be);
  store(fpopArr[i]->add(a, b, false, true, true, -1), os, oz, om, oe);
}

void ElemWiseSub_thread(int i, int n, int m_bits, int e_bits, uint8_t* as, uint8_t* az, uint64_t* am, uint64_t* ae,
                        uint8_t* bs, uint8_t* bz, uint64_t* bm, uint64_t* be, uint8_t* os, uint8_t* oz, uint64_t* om,
                        uint64_t* oe) {
  const FPArray a = rebuild(i, n, m_bits, e_bits, as, az, am, ae);
  const FPArray b = rebuild(i, n, m_bits, e_bits, bs, bz, bm, be);
  // The order of the operands matters here: a is what b is taken from.
  store(fpopArr[i]->sub(a, b, false, true, true), os, oz, om, oe);
}

void ElemWiseMul_thread(int i, int n, int m_bits, int e_bits, uint8_t* as, uint8_t* az, uint64_t* am, uint64_t* ae,
                        uint8_t* bs, uint8_t* bz, uint64_t* bm, uint64_t* be, uint8_t* os, uint8_t* oz, uint64_t* om,
                        uint64_t* oe) {
  const FPArray a = rebuild(i, n, m_bits, e_bits, as, az, am, ae);
  const FPArray b = rebuild(i, n, m_bits, e_bits, bs, bz, bm, be);
  store(fpopArr[i]->mul(a, b, true), os, oz, om, oe);
}

// The division works on a list of dividends and returns a list of quotients, so a is wrapped in a
// vector of one and element 0 is taken from the result.
void ElemWiseDiv_thread(int i, int n, int m_bits, int e_bits, uint8_t* as, uint8_t* az, uint64_t* am, uint64_t* ae,
                        uint8_t* bs, uint8_t* bz, uint64_t* bm, uint64_t* be, uint8_t* os, uint8_t* oz, uint64_t* om,
                        uint64_t* oe) {
  const FPArray a = rebuild(i, n, m_bits, e_bits, as, az, am, ae);
  const FPArray b = rebuild(i, n, m_bits, e_bits, bs, bz, bm, be);
  // cheap off: the corrected, nearest quotient.
  store(fpopArr[i]->div(std::vector<FPArray>{a}, b, false, true)[0], os, oz, om, oe);
}

void SubtractOne_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                        uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe) {
  const FPArray x = rebuild(i, n, m_bits, e_bits, is, iz, im, ie);
  // The constant has n elements in the input's format, matching x element by element, and goes in
  // as the first operand so that x is subtracted from it.
  const FPArray one = constant(i, n, 1.0f, m_bits, e_bits);
  store(fpopArr[i]->sub(one, x, false, true, true), os, oz, om, oe);
}

// if_else picks its second argument where the condition is 1 and its third where it is 0. With a
// condition of 1 and an input of 5, flag true stores 0 and flag false stores 5.
void IfElse_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                   uint8_t* cond, uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe, bool flag) {
  const FPArray x = rebuild(i, n, m_bits, e_bits, is, iz, im, ie);
  const BoolArray c = flp_detail::bits(i, n, cond);
  const FPArray zero = constant(i, n, 0.0f, m_bits, e_bits);
  // Branching in the clear is possible because flag is a plain bool; the condition c is
  // secret-shared and has to go through if_else.
  store(flag ? fpopArr[i]->if_else(c, zero, x) : fpopArr[i]->if_else(c, x, zero), os, oz, om, oe);
}

// Decides by the sign bit alone, without a comparison against zero. An input of -3.5 gives 0 and
// mask 1, 2.0 gives 2.0 and mask 0, and -0.0 counts as negative.
void Relu_thread(int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im, uint64_t* ie,
                 uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe, uint8_t* mask) {
  const FPArray x = rebuild(i, n, m_bits, e_bits, is, iz, im, ie);
  const BoolArray sign = std::get<0>(get_components(i, x));
  const FPArray zero = constant(i, n, 0.0f, m_bits, e_bits);
  store(fpopArr[i]->if_else(sign, zero, x), os, oz, om, oe);
  // Stores the very bits that made the selection, so the mask agrees with the output and can steer
  // a later IfElse.
  store_bits(sign, mask);
}

// For alpha = 0.5, an input of -2 gives -1 with mask 1, and an input of 3 stays 3 with mask 0.
void Leaky_Relu_thread(float alpha, int i, int n, int m_bits, int e_bits, uint8_t* is, uint8_t* iz, uint64_t* im,
                       uint64_t* ie, uint8_t* os, uint8_t* oz, uint64_t* om, uint64_t* oe, uint8_t* mask) {
  const FPArray x = rebuild(i, n, m_bits, e_bits, is, iz, im, ie);
  const BoolArray sign = std::get<0>(get_components(i, x));
  // The product is computed for all n elements, positive ones too, because the signs are secret
  // and the worker cannot skip any. The selection below then drops the products that are not
  // needed.
  const FPArray scaled = fpopArr[i]->mul(constant(i, n, alpha, m_bits, e_bits), x, true);
  store(fpopArr[i]->if_else(sign, scaled, x), os, oz, om, oe);
  store_bits(sign, mask);
}
