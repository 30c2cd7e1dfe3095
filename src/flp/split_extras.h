#pragma once
// Two more operand kinds of flp_detail::split_elementwise (flp/work_split.h): a format rule, which
// refuses a call whose format the function cannot compute before any worker starts, and an
// operand that the worker both reads and writes (weights, optimiser state).
#include <string>
#include <tuple>
#include <vector>

#include "flp/work_split.h"

namespace flp_detail {

// Takes no part in the worker's arguments. It must follow the first FP operand, which sets the
// call's format that its check reads.
class FormatRule {
 public:
  using Accepts = bool (*)(int m_bits, int e_bits);
  FormatRule(Accepts accepts, const char* needs) : accepts_(accepts), needs_(needs) {}
  void check(const char* fn, int, Format& f) {
    if (f.known && !accepts_(f.m_bits, f.e_bits))
      refuse(fn, "widths (" + std::to_string(f.m_bits) + ", " + std::to_string(f.e_bits) + ") are not supported: " +
                     needs_);
  }
  void prepare(int) {}
  std::tuple<> at(int) const { return {}; }
  void finish(int, const Format&) {}

 private:
  Accepts accepts_;
  const char* needs_;
};

// The sigmoid and tanh exist for single precision and bfloat16 only.
inline FormatRule sigmoid_formats() {
  return FormatRule([](int m, int e) { return e == 8 && (m == 23 || m == 7); }, "only (23, 8) and (7, 8)");
}
// The exponential's and logarithm's domain, with the rounding of the piecewise scheme.
inline FormatRule exp_log_formats() {
  return FormatRule([](int m, int e) { return e == 8 && m >= 1 && m <= 26; },
                    "needs 8 exponent bits and 1 to 26 mantissa bits");
}

// An FP operand read and written in place: checked and flattened as an input, written back as
// an output; the worker gets its four pointers once.
class FPInOut : public FPIn {
 public:
  using FPIn::FPIn;
  void finish(int sz, const Format& f) { b_.scatter(v_, sz, f); }
};

inline FPInOut fp_inout(std::vector<FPArray>& v) { return FPInOut(v); }

}  // namespace flp_detail
