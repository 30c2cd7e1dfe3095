// Definitions of the mixed-width interface's own process-wide variables, for programs that do not
// define them themselves; the shared ones come from uniform_globals.
#include "mixed/mixed_api.h"

AuxProtocols* auxArr[MAX_THREADS];
Truncation* truncationArr[MAX_THREADS];
XTProtocol* xtArr[MAX_THREADS];
LinearOT* multArr[MAX_THREADS];
MathFunctions* mathArr[MAX_THREADS];

AuxProtocols* aux = nullptr;
Truncation* truncation = nullptr;
XTProtocol* xt = nullptr;
LinearOT* mult = nullptr;
MathFunctions* math = nullptr;
