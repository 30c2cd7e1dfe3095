// FPMath: the error function, odd, evaluated on |x| by a cubic with piecewise coefficients: a fine
// table below 1, the main table from 1, the first-order term for tiny arguments and 1 from 3.875.
#include <vector>

#include "FloatingPoint/fp-math.h"

FPArray FPMath::erf(const FPArray& x) {
  const int n = x.size;
  auto [s, z, mant, e] = fp_op->get_components(x);
  const FPArray a = working_abs(x);
  auto [as, az, ma, ea] = fp_op->get_components(a);
  const BoolArray below1 = fix->LT(ea, 127);
  // Every |x| below 2^-5 indexes as exponent 121: all of [0, 2^-5) is the fine table's piece 0.
  const FixArray ec = fix->if_else(fix->LT(ea, 122), 121, ea);
  const std::vector<FPArray> C = fetch_small_main(fp_pieces::erf_small, piece_index(fp_pieces::erf_small, ma, ec),
                                                  fp_pieces::erf_main, piece_index(fp_pieces::erf_main, ma, ea), below1);
  FPArray P = horner(C, a);
  // erf(t) = 2/sqrt(pi) t to single precision below 2^-12.
  const FPArray k = fp_op->input<double>(PUBLIC, n, 1.1283791670955126, kWorkM, kWorkE, false);
  P = fp_op->if_else(fix->LT(e, 115), fp_op->mul(a, k, true), P);
  const BoolArray zeros = bool_op->input(ALICE, n, 0);
  const FPArray abs_x = fp_op->input(x.party, n, zeros, z, mant, e, x.m_bits, x.e_bits);
  P = merge_constant(fp_op->GE<double>(abs_x, 3.875, false), 1.0, P);
  return round_to_caller(x, P, &s, nullptr);
}
