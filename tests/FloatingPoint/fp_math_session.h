#pragma once
// A two-party session with an FPMath beside the fixture's FPOp, FixOp and BoolOp, for the tests of
// the floating-point functions. Values enter through the fixture (its random shares included); any
// operation object can work on the shares, since they are plain words.
#include <functional>

#include "FloatingPoint/fp-math.h"
#include "fp_values.h"

namespace vesk_test {

// The fixture's session with an FPMath and no FPOp of its own, for the fixed-point functions.
inline void with_fixed_math(const std::function<void(FpSession&, FPMath&)>& body, seconds timeout = seconds(120)) {
  with_fp_session([&](FpSession& s) {
    FPMath math(s.party, s.iopack, s.otpack);
    body(s, math);
  }, timeout);
}

inline void with_fp_math(const std::function<void(FpOpSession&, FPMath&)>& body, seconds timeout = seconds(120)) {
  with_fp_op([&](FpOpSession& f) {
    FPMath math(f.party(), f.s.iopack, f.s.otpack);
    body(f, math);
  }, timeout);
}

}  // namespace vesk_test
