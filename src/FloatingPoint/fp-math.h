#pragma once
// The per-thread object of the secure floating-point functions: one worker thread's channel pack,
// OT pack and the four operation objects of the layers below. Its methods only call those
// objects; none touches a channel itself. Both parties make every call together, on the same
// thread index, with arrays of the same sizes and widths.
//
// Method groups live in their own source files (fp-exp.cpp, fp-log.cpp, ...); each group below
// is declared in the section named after its file.
#include <memory>

#include "FloatingPoint/bool-op.h"
#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/floating-point.h"
#include "math/math-functions.h"

namespace vesk {
class IOPack;
class OTPack;
}  // namespace vesk

class FPMath {
 public:
  int party;
  vesk::IOPack* iopack;  // not owned
  vesk::OTPack* otpack;  // not owned
  // Owned, created in this order; fp_op holds a FixOp and a BoolOp of its own.
  BoolOp* bool_op;
  FixOp* fix;
  FPOp* fp_op;
  MathFunctions* math;

  FPMath(int party, vesk::IOPack* iopack, vesk::OTPack* otpack);
  ~FPMath();
  FPMath(const FPMath&) = delete;
  FPMath& operator=(const FPMath&) = delete;

  // ---- piecewise polynomial scheme (fp-piecewise.cpp) -------------------------------------------

  // ---- exponentials (fp-exp.cpp) -----------------------------------------------------------------

  // ---- logarithms (fp-log.cpp) -------------------------------------------------------------------

  // ---- sigmoid and tanh (fp-sigmoid.cpp) ---------------------------------------------------------

  // ---- sine, cosine and tangent (fp-trig.cpp) ----------------------------------------------------

  // ---- error function (fp-erf.cpp) ---------------------------------------------------------------

  // ---- floating-point softmax (fp-softmax.cpp) ---------------------------------------------------

  // ---- bitonic sort (fixed-sort.cpp) -------------------------------------------------------------

  // ---- fixed-point exponentials (fixed-exp.cpp) --------------------------------------------------

  // ---- GELU and tanh approximations (fixed-gelu.cpp) ---------------------------------------------

  // ---- fixed-point softmax (fixed-softmax.cpp) ---------------------------------------------------

  // ---- layer normalisation (fixed-layernorm.cpp) -------------------------------------------------
};
