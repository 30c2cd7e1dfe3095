// The optimiser steps on secret-shared weights: gradient descent, momentum and Adam, each
// updating its tensors in place, element by element over the worker threads.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <tuple>

#include "flp/flp_api.h"
#include "flp/split_extras.h"
#include "flp/work_split.h"

using flp_detail::constant;
using flp_detail::fp_in;
using flp_detail::fp_inout;
using flp_detail::rebuild;
using flp_detail::store;

namespace {

// n copies of the plain value, known to both parties.
FPArray public_constant(int i, int n, float c, int m_bits, int e_bits) {
  return fpopArr[i]->input<float>(PUBLIC, n, c, m_bits, e_bits, true);
}

FPArray mul(FPOp* fp, const FPArray& a, const FPArray& b) { return fp->mul(a, b, true); }
FPArray add(FPOp* fp, const FPArray& a, const FPArray& b) { return fp->add(a, b, false, true, true, -1); }
FPArray sub(FPOp* fp, const FPArray& a, const FPArray& b) { return fp->sub(a, b, false, true, true); }
// The corrected quotient.
FPArray div(FPOp* fp, const FPArray& a, const FPArray& b) { return fp->div(std::vector<FPArray>{a}, b, false, true)[0]; }

// Adam's arithmetic runs in single precision at least: below it the usual rates do not hold
// (0.999 rounds to 1 in bfloat16, so 1 - beta2 and 1 - beta2^T vanish and the step divides by
// zero), as mixed-precision training keeps its optimiser in single precision.
constexpr int kAdamMBits = 23;

// x with its mantissa widened to m_bits, the exponent kept (exact). By value: an x already that
// wide, as at 23 bits and more, is moved through, not copied.
FPArray widen(FPOp* fp, FPArray x, int m_bits) {
  if (x.m_bits >= m_bits) return x;
  auto [s, z, m, e] = fp->get_components(x);
  const FixArray wide = fp->fix->mul(m, 1ULL << (m_bits - x.m_bits), m_bits + 1);
  return fp->input(x.party, x.size, s, z, wide, e, m_bits, x.e_bits);
}

// x rounded back to m_bits mantissa bits, to nearest, ties to even.
FPArray narrow(FPOp* fp, FPArray x, int m_bits) {
  if (x.m_bits <= m_bits) return x;
  auto [s, z, m, e] = fp->get_components(x);
  fp->round_and_check(m, e, x.m_bits - m_bits, true);
  return fp->input(x.party, x.size, s, z, m, e, m_bits, x.e_bits);
}

// M, V and T of one Adam call share one format: W's, or (23, 8) beside a narrower W. Each is
// checked and flattened in it, and written back in it.
class AdamState : public flp_detail::FPIn {
 public:
  AdamState(std::vector<FPArray>& v, flp_detail::Format& state) : FPIn(v), state_(state) {}
  void check(const char* fn, int sz, flp_detail::Format&) {
    flp_detail::check_length(fn, v_.size(), sz);
    for (int k = 0; k < sz; ++k) flp_detail::check_fp_input(fn, v_[k], state_);
  }
  void finish(int sz, const flp_detail::Format&) { b_.scatter(v_, sz, state_); }

 private:
  flp_detail::Format& state_;
};

// Follows the three state operands: refuses a state format other than those two, and warns once
// per process about a state kept in a format too narrow for it.
class AdamStateRule {
 public:
  explicit AdamStateRule(const flp_detail::Format& state) : state_(state) {}
  void check(const char* fn, int, flp_detail::Format& f) {
    const bool own = state_.m_bits == f.m_bits && state_.e_bits == f.e_bits;
    const bool wide = state_.m_bits == kAdamMBits && state_.e_bits == 8 && f.m_bits < kAdamMBits;
    if (!own && !wide)
      flp_detail::refuse(fn, "M, V and T in " + flp_detail::format_name(state_) + " beside W in " +
                                 flp_detail::format_name(f) +
                                 ": they take W's format, or (23, 8) beside fewer than 23 mantissa bits");
    narrow_ = own && f.m_bits < kAdamMBits;
  }
  void prepare(int) {
    static std::once_flag warned;
    if (!narrow_) return;
    std::call_once(warned, [this] {
      std::fprintf(stderr,
                   "warning: updateWeightsAdam: M, V and T in W's format (%d, 8) cannot hold Adam's state: T stops "
                   "counting at %ld and V stops decaying where beta2 V rounds back to V; keep M, V and T in (23, 8) "
                   "(said once per process)\n",
                   state_.m_bits, 1L << (state_.m_bits + 1));
    });
  }
  std::tuple<> at(int) const { return {}; }
  void finish(int, const flp_detail::Format&) {}

 private:
  const flp_detail::Format& state_;
  bool narrow_ = false;  // M, V and T in W's format, below 23 mantissa bits
};

}  // namespace

void updateWeights(int sz, float lr, std::vector<FPArray>& W, std::vector<FPArray>& G) {
  const vesk::RefusingMemory memory("updateWeights");
  auto worker = [lr](int i, int n, int m_bits, int e_bits, auto... p) { updateWeights_thread(i, n, lr, m_bits, e_bits, p...); };
  flp_detail::split_elementwise("updateWeights", sz, worker, fp_inout(W), fp_in(G));
}

void updateWeightsMomentum(int sz, float lr, float beta, std::vector<FPArray>& W, std::vector<FPArray>& G,
                           std::vector<FPArray>& V) {
  const vesk::RefusingMemory memory("updateWeightsMomentum");
  auto worker = [lr, beta](int i, int n, int m_bits, int e_bits, auto... p) {
    updateWeightsMomentum_thread(i, n, lr, beta, m_bits, e_bits, p...);
  };
  flp_detail::split_elementwise("updateWeightsMomentum", sz, worker, fp_inout(W), fp_in(G), fp_inout(V));
}

void updateWeightsAdam(int sz, std::vector<FPArray>& T, float lr, float beta1, float beta2, float eps,
                       std::vector<FPArray>& W, std::vector<FPArray>& G, std::vector<FPArray>& M,
                       std::vector<FPArray>& V) {
  const vesk::RefusingMemory memory("updateWeightsAdam");
  flp_detail::Format state;  // M's, V's and T's, set by their checks before any worker starts
  auto worker = [&](int i, int n, int m_bits, int e_bits, auto... p) {
    updateWeightsAdam_thread(i, n, lr, beta1, beta2, eps, m_bits, e_bits, p..., state.m_bits);
  };
  flp_detail::split_elementwise("updateWeightsAdam", sz, worker, fp_inout(W),
                                flp_detail::format_rule(flp_formats::kAdam), fp_in(G), AdamState(M, state),
                                AdamState(V, state), AdamState(T, state), AdamStateRule(state));
}

// ---- workers ----------------------------------------------------------------------------------------

void updateWeights_thread(int i, int n, float lr, int m_bits, int e_bits, uint8_t* ws, uint8_t* wz, uint64_t* wm,
                          uint64_t* we, uint8_t* gs, uint8_t* gz, uint64_t* gm, uint64_t* ge) {
  FPOp* fp = fpopArr[i];
  const FPArray W = rebuild(i, n, m_bits, e_bits, ws, wz, wm, we);
  const FPArray G = rebuild(i, n, m_bits, e_bits, gs, gz, gm, ge);
  const FPArray L = public_constant(i, n, lr, m_bits, e_bits);
  store(sub(fp, W, mul(fp, G, L)), ws, wz, wm, we);
}

void updateWeightsMomentum_thread(int i, int n, float lr, float beta, int m_bits, int e_bits, uint8_t* ws,
                                  uint8_t* wz, uint64_t* wm, uint64_t* we, uint8_t* gs, uint8_t* gz, uint64_t* gm,
                                  uint64_t* ge, uint8_t* vs, uint8_t* vz, uint64_t* vm, uint64_t* ve) {
  FPOp* fp = fpopArr[i];
  const FPArray W = rebuild(i, n, m_bits, e_bits, ws, wz, wm, we);
  const FPArray G = rebuild(i, n, m_bits, e_bits, gs, gz, gm, ge);
  FPArray V = rebuild(i, n, m_bits, e_bits, vs, vz, vm, ve);
  const FPArray L = public_constant(i, n, lr, m_bits, e_bits);
  const FPArray B = public_constant(i, n, beta, m_bits, e_bits);
  // 1 - beta in single precision, as the program's own float arithmetic has it (0.9 gives
  // 0.10000002384...).
  const FPArray B1 = public_constant(i, n, 1.0f - beta, m_bits, e_bits);
  const FPArray a = mul(fp, B1, G);
  const FPArray b = mul(fp, B, V);
  V = add(fp, b, a);
  store(sub(fp, W, mul(fp, L, V)), ws, wz, wm, we);
  store(V, vs, vz, vm, ve);
}

void updateWeightsAdam_thread(int i, int n, float lr, float beta1, float beta2, float eps, int m_bits, int e_bits,
                              uint8_t* ws, uint8_t* wz, uint64_t* wm, uint64_t* we, uint8_t* gs, uint8_t* gz,
                              uint64_t* gm, uint64_t* ge, uint8_t* ms, uint8_t* mz, uint64_t* mm, uint64_t* me,
                              uint8_t* vs, uint8_t* vz, uint64_t* vm, uint64_t* ve, uint8_t* ts, uint8_t* tz,
                              uint64_t* tm, uint64_t* te, int state_m_bits) {
  FPOp* fp = fpopArr[i];
  FPMath* math = fpmathArr[i];
  // The step's format; W is rounded back to its own, M, V and T to theirs.
  const int sm = std::max(m_bits, kAdamMBits);
  const int st = state_m_bits > 0 ? state_m_bits : m_bits;
  const FPArray W = widen(fp, rebuild(i, n, m_bits, e_bits, ws, wz, wm, we), sm);
  const FPArray G = widen(fp, rebuild(i, n, m_bits, e_bits, gs, gz, gm, ge), sm);
  FPArray M = widen(fp, rebuild(i, n, st, e_bits, ms, mz, mm, me), sm);
  FPArray V = widen(fp, rebuild(i, n, st, e_bits, vs, vz, vm, ve), sm);
  const FPArray T = widen(fp, rebuild(i, n, st, e_bits, ts, tz, tm, te), sm);
  const FPArray L = constant(i, n, lr, sm, e_bits);
  const FPArray B1 = constant(i, n, beta1, sm, e_bits);
  const FPArray B2 = constant(i, n, beta2, sm, e_bits);
  const FPArray E = constant(i, n, eps, sm, e_bits);
  const FPArray one = constant(i, n, 1.0f, sm, e_bits);

  // Each step its own statement: both parties must run the protocols in one order.
  FPArray p = mul(fp, G, sub(fp, one, B1));
  FPArray q = mul(fp, M, B1);
  M = add(fp, q, p);
  const FPArray a2 = sub(fp, one, B2);
  p = mul(fp, mul(fp, G, G), a2);
  q = mul(fp, V, B2);
  V = add(fp, q, p);
  // The stored moments are the uncorrected ones.
  store(narrow(fp, M, st), ms, mz, mm, me);
  store(narrow(fp, V, st), vs, vz, vm, ve);

  // beta^T = e^(T ln beta), T secret.
  const FPArray P1 = math->exp(mul(fp, T, math->ln(B1)));
  const FPArray P2 = math->exp(mul(fp, T, math->ln(B2)));
  const FPArray Mc = div(fp, M, sub(fp, one, P1));
  const FPArray Vc = div(fp, V, sub(fp, one, P2));
  const FPArray step = mul(fp, div(fp, Mc, add(fp, fp->sqrt(Vc), E)), L);
  store(narrow(fp, sub(fp, W, step), m_bits), ws, wz, wm, we);
  store(narrow(fp, add(fp, T, one), st), ts, tz, tm, te);
}
