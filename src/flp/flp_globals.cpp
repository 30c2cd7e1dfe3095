// The per-thread tables of the floating-point interface, for programs that do not define them
// themselves.
#include "flp/flp_state.h"

vesk::IOPack* iopackArr[FLP_MAX_THREADS];
vesk::OTPack* otpackArr[FLP_MAX_THREADS];
BoolOp* boolopArr[FLP_MAX_THREADS];
FixOp* fixopArr[FLP_MAX_THREADS];
FPOp* fpopArr[FLP_MAX_THREADS];
FPMath* fpmathArr[FLP_MAX_THREADS];
