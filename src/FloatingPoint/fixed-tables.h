#pragma once
// The public tables of the fixed-point functions, built at call time by both parties in double
// precision, each entry truncated toward zero.
#include <cstdint>
#include <vector>

namespace vesk::arrays {

// e^-(j / 2^s) at scale s_y for the 2^bits values j of a digit of scale s (s may be negative).
std::vector<uint64_t> exp_digit_table(int bits, int s, int s_y);

// The index width of the reciprocal tables of a division with s_out fraction bits: the top m
// fraction bits of the normalised divisor. Above `threshold` (18 for one divisor per numerator,
// 20 for batches) a refinement step follows, and the tables can be narrower.
int reciprocal_index_bits(int s_out, int threshold);

// The linear reciprocal 1/d ~ T2[i] - T1[i] * (d - a_i) on the interval a_i = 1 + i / 2^m of
// [1, 2): T1 at scale m + 3 (m + 3 bits), T2 at scale 2m + 2 (2m + 2 bits).
std::vector<uint64_t> reciprocal_slope_table(int m);
std::vector<uint64_t> reciprocal_base_table(int m);

}  // namespace vesk::arrays
