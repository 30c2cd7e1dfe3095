// The back end's own state: its chunk exponent, which the command line may overwrite, and the
// formats its products and sums take.
#include "flp/backend_variant.h"
#include "flp/flp_backend.h"
#include "flp/flp_state.h"

int __chunk_exp = flp_backend::kDefaultChunkExp;

const flp_formats::Domain* backend_formats() { return flp_backend::kBrisel ? &flp_formats::kExactSums : nullptr; }
