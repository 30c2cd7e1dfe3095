#pragma once
// Two more operand kinds of flp_detail::split_elementwise (flp/work_split.h): a format rule, which
// refuses a call whose format is outside the function's domain before any worker starts, and an
// operand that the worker both reads and writes (weights, optimiser state).
#include <string>
#include <tuple>
#include <vector>

#include "flp/work_split.h"

namespace flp_detail {

// A function's narrower domain (flp/formats.h). Takes no part in the worker's arguments. It must
// follow the first FP operand, which sets the call's format that its check reads.
class FormatRule {
 public:
  explicit FormatRule(const flp_formats::Domain& domain) : domain_(domain) {}
  void check(const char* fn, int, Format& f) {
    if (f.known) check_domain(fn, domain_, f.m_bits, f.e_bits);
  }
  void prepare(int) {}
  std::tuple<> at(int) const { return {}; }
  void finish(int, const Format&) {}

 private:
  const flp_formats::Domain& domain_;
};

inline FormatRule format_rule(const flp_formats::Domain& domain) { return FormatRule(domain); }

// An FP operand read and written in place: checked and flattened as an input, written back as
// an output; the worker gets its four pointers once.
class FPInOut : public FPIn {
 public:
  using FPIn::FPIn;
  void finish(int sz, const Format& f) { b_.scatter(v_, sz, f); }
};

inline FPInOut fp_inout(std::vector<FPArray>& v) { return FPInOut(v); }

}  // namespace flp_detail
