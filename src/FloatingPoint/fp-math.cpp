#include "FloatingPoint/fp-math.h"

FPMath::FPMath(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
    : party(party), iopack(iopack), otpack(otpack) {
  // The order is part of the contract: each constructor may talk to the peer's twin in turn.
  bool_op = new BoolOp(party, iopack, otpack);
  fix = new FixOp(party, iopack, otpack);
  fp_op = new FPOp(party, iopack, otpack);
  math = new MathFunctions(party, iopack, otpack);
}

FPMath::FPMath(BoolOp* bool_op, FixOp* fix, FPOp* fp_op)
    : party(fp_op->party), iopack(fp_op->iopack), otpack(fp_op->otpack), bool_op(bool_op), fix(fix), fp_op(fp_op),
      math(nullptr), owns_(false) {}

FPMath::~FPMath() {
  if (!owns_) return;
  delete math;
  delete fp_op;
  delete fix;
  delete bool_op;
}
