#pragma once
// The cleartext side of the floating-point cross-check: every case computed with plain_flp_api
// from its drawn inputs, with the magnitude each output is measured against.
#include <vector>

#include "flp_crosscheck_cases.h"

namespace flp_cross {

// The outputs of case c, flat and row-major, in the order listed beside each kind in
// flp_crosscheck_twin.cpp (the order in which the secure runner writes them too).
Expected twin_expected(const Case& c, const std::vector<std::vector<float>>& inputs);

}  // namespace flp_cross
