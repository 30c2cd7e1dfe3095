#pragma once
// The public tables of the floating-point functions: knot lists (the first index of every piece
// but the first), coefficient tables (row r holds coefficient r of every piece, packed (27, 8)
// words) and direct lookup tables. They are process-wide constants built at load from the
// generated fp-tables-data.cpp, identical at both parties and read-only, so every worker thread
// reads them without locks (but no other file's static initialiser may read them: the order of
// construction across files is unspecified). In the secure lookups ALICE serves them: FPOp::GetCoeffs reads the
// coefficient rows at both parties and the knots at ALICE only; FPOp::LUT reads its table at ALICE.
#include <cstdint>
#include <vector>

using CoeffRows = std::vector<std::vector<uint64_t>>;

// tan(pi i / 512), i = 0..127 (entry 0 the zero word).
extern const std::vector<uint64_t> tan_N;
// tan(pi t) ~ t (c0 + c1 t^2) on remainders below 2^-9.
extern const std::vector<uint64_t> trig_knots_bits;
extern const CoeffRows tan_coeffs;
// 2^t ~ c0 + c1 t + c2 t^2 on the 64 intervals [j/64, (j+1)/64).
extern const std::vector<uint64_t> exp2_knots_bits;
extern const CoeffRows exp2_coeffs;
// Logarithms: rows 0-3 give -log(1 - t) as a cubic (inputs in [1/2, 1), t = 1 - x), rows 4-7
// log(1 + t); _1 one piece per binade of t below 2^-5, _2 the main range.
extern const std::vector<uint64_t> log_knots_bits_1;
extern const CoeffRows log2_coeffs_1;
extern const CoeffRows ln_coeffs_1;
extern const std::vector<uint64_t> log_knots_bits_2;
extern const CoeffRows log2_coeffs_2;
extern const CoeffRows ln_coeffs_2;
// i - 127 packed (6, 8), and (i - 127) ln 2 packed (27, 8); entry 127 is the zero word in both.
extern const std::vector<uint64_t> log2_int_to_float;
extern const std::vector<uint64_t> ln_int_to_float;
// sin(pi t) ~ t (c0 + c1 t^2 + c2 t^4); the cosine tables hold a fit of the same function for the
// arguments the cosine produces.
extern const std::vector<uint64_t> sin_knots_bits_1;
extern const CoeffRows sin_coeffs_1;
extern const CoeffRows cos_coeffs_1;
extern const std::vector<uint64_t> sin_knots_bits_2;
extern const CoeffRows sin_coeffs_2;
extern const CoeffRows cos_coeffs_2;
// Rows 0-2 e^t, rows 3-5 e^-t, quadratics in t >= 0.
extern const std::vector<uint64_t> exp_knots_bits_1;
extern const CoeffRows exp_coeffs_1;
extern const std::vector<uint64_t> exp_knots_bits_2;
extern const CoeffRows exp_coeffs_2;
// erf(t) ~ c0 + c1 t + c2 t^2 + c3 t^3; _1 for t below 1, _2 from 1.
extern const std::vector<uint64_t> erf_knots_bits_1;
extern const CoeffRows erf_coeffs_1;
extern const std::vector<uint64_t> erf_knots_bits_2;
extern const CoeffRows erf_coeffs_2;

// A coefficient table with its knots and the index that picks its piece from a working-format
// argument t of biased exponent e: ((e - e0) mod 2^c) 2^b + the b fraction bits after the hidden
// one (get_idx_from_input with d = -e0). Rows holds the number of coefficient rows.
struct PiecewiseTable {
  const CoeffRows& coeffs;
  const std::vector<uint64_t>& knots;
  int b, c, e0;
  int pieces() const { return static_cast<int>(knots.size()) + 1; }
  int rows() const { return static_cast<int>(coeffs.size()); }
};

// The table pairs of the functions; a _small table serves arguments below the function's
// threshold, the _main table the rest.
namespace fp_pieces {
inline const PiecewiseTable exp2{exp2_coeffs, exp2_knots_bits, 5, 3, 120};  // exponents below 121 index as 120
inline const PiecewiseTable exp_small{exp_coeffs_1, exp_knots_bits_1, 0, 5, 103};
inline const PiecewiseTable exp_main{exp_coeffs_2, exp_knots_bits_2, 5, 3, 121};
inline const PiecewiseTable ln_small{ln_coeffs_1, log_knots_bits_1, 0, 5, 103};
inline const PiecewiseTable ln_main{ln_coeffs_2, log_knots_bits_2, 4, 3, 122};
inline const PiecewiseTable log2_small{log2_coeffs_1, log_knots_bits_1, 0, 5, 103};
inline const PiecewiseTable log2_main{log2_coeffs_2, log_knots_bits_2, 4, 3, 122};
inline const PiecewiseTable sin_small{sin_coeffs_1, sin_knots_bits_1, 0, 4, 113};
inline const PiecewiseTable sin_main{sin_coeffs_2, sin_knots_bits_2, 5, 2, 122};
inline const PiecewiseTable cos_small{cos_coeffs_1, sin_knots_bits_1, 0, 4, 113};
inline const PiecewiseTable cos_main{cos_coeffs_2, sin_knots_bits_2, 5, 2, 122};
inline const PiecewiseTable tan{tan_coeffs, trig_knots_bits, 2, 3, 113};
inline const PiecewiseTable erf_small{erf_coeffs_1, erf_knots_bits_1, 3, 3, 121};  // exponents below 122 index as 121
inline const PiecewiseTable erf_main{erf_coeffs_2, erf_knots_bits_2, 5, 1, 127};
}  // namespace fp_pieces
