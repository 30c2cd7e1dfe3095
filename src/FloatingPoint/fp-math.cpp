#include "FloatingPoint/fp-math.h"

FPMath::FPMath(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
    : party(party), iopack(iopack), otpack(otpack) {
  // The order is part of the contract: each constructor may talk to the peer's twin in turn.
  bool_op = new BoolOp(party, iopack, otpack);
  fix = new FixOp(party, iopack, otpack);
  fp_op = new FPOp(party, iopack, otpack);
  math = new MathFunctions(party, iopack, otpack);
}

FPMath::~FPMath() {
  delete math;
  delete fp_op;
  delete fix;
  delete bool_op;
}
