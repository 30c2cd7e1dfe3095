// The back end's own state: its chunk exponent, which the command line may overwrite.
#include "flp/backend_variant.h"
#include "flp/flp_state.h"

int __chunk_exp = flp_backend::kDefaultChunkExp;
