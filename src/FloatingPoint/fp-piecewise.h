#pragma once
// The steps of the piecewise polynomial scheme on bare operation objects, for the subsystem's free
// functions that take them instead of an FPMath (sinpi_core). FPMath's methods of the same names
// (fp-math.h, where the steps are described) run these on its own fix, bool_op and fp_op.
#include <vector>

#include "FloatingPoint/bool-op.h"
#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/fp-tables.h"

namespace piecewise {

FPArray to_working(FPOp* fp_op, FixOp* fix, BoolOp* bool_op, const FPArray& x, const FixArray& v, int frac_bits,
                   const BoolArray* zero);
std::vector<FPArray> fetch_coeffs(FPOp* fp_op, const PiecewiseTable& table, const FixArray& idx);
std::vector<FPArray> select_rows(FPOp* fp_op, const BoolArray& cond, const std::vector<FPArray>& a,
                                 const std::vector<FPArray>& b);
std::vector<FPArray> fetch_small_main(FPOp* fp_op, const PiecewiseTable& small_table, const FixArray& small_idx,
                                      const PiecewiseTable& main_table, const FixArray& main_idx,
                                      const BoolArray& small);
FPArray horner_odd(FPOp* fp_op, const std::vector<FPArray>& c, const FPArray& t, bool square_first);

}  // namespace piecewise
