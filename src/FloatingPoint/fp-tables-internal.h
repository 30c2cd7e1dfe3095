#pragma once
// Tables that only the floating-point functions' own sources read.
#include <cstdint>
#include <vector>

namespace flp_detail {
// bfloat16 patterns of sigmoid(x) for x = (-1)^s (1 + f/128) 2^(g - 8), entry s 2^11 + g 2^7 + f:
// the exact value rounded to single precision, then to bfloat16, nearest even both times.
extern const std::vector<uint64_t> sigmoid_bfloat16;
}  // namespace flp_detail
