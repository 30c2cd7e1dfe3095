#pragma once
// Secret-shared floating point: FPArray holds per element a sign and a zero flag (XOR-shared bits),
// a mantissa of m_bits + 1 bits with its leading one explicit and a biased exponent kept signed in
// e_bits + 2 bits (additive shares). FPOp computes on them through its own FixOp and BoolOp; its
// reveals and its oblivious selection run the first channel (ALICE's messages) and the second
// (BOB's) at once.
//
// Invariant kept by every operation: bit m_bits of m is 1 exactly when z = 0; a zero has z = 1,
// m = 0, e = 0 and keeps its sign; overflow saturates to the all-ones exponent with m = 2^m_bits,
// which reads as an infinity. There are no subnormal numbers and no NaN.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "FloatingPoint/bool-op.h"
#include "FloatingPoint/fixed-op.h"
#include "OT/ot-pack.h"
#include "utils/array_size.h"
#include "utils/io_pack.h"

class FPArray {
 public:
  int party = 0;
  int size = 0;
  uint8_t* s = nullptr;   // signs, 1 = negative
  uint8_t* z = nullptr;   // zero flags
  uint64_t* m = nullptr;  // mantissas, m_bits + 1 bits
  uint64_t* e = nullptr;  // biased exponents, e_bits + 2 bits read as signed
  uint8_t m_bits = 23;
  uint8_t e_bits = 8;

  FPArray() = default;
  // Contents are undefined until written; a negative size throws std::bad_array_new_length, and
  // memory refused for the four buffers (18 bytes an element) std::bad_alloc.
  FPArray(int party, int size, int m_bits, int e_bits);
  FPArray(const FPArray& other);
  FPArray(FPArray&& other) noexcept;
  FPArray& operator=(const FPArray& other);
  FPArray& operator=(FPArray&& other) noexcept;
  ~FPArray();

  // 64 bits: the exponent words reach e_bits + 2 = 59 bits.
  int64_t ebias() const { return (int64_t{1} << (e_bits - 1)) - 1; }

  // Elements [i, j) in the same format, 0 <= i <= j <= size.
  FPArray subset(int i, int j) const;

  // The numbers of a clear array (on a secret one, of this party's shares): the mantissa rounded
  // to the native width ties to even, e read as a signed (e_bits + 2)-bit value, e = 0 or z = 1 a
  // signed zero, the all-ones exponent (or beyond the native range) a signed infinity.
  template <typename T>
  std::vector<T> get_native_type() const;

 private:
  void allocate();
  void release();
  void take_header(const FPArray& other);
};

// A row-major dim1 x dim2 matrix of floating-point numbers.
class FPMatrix : public FPArray {
 public:
  int dim1 = 0;
  int dim2 = 0;

  FPMatrix() = default;
  // dim1 * dim2 elements: a negative dimension, or a product above INT_MAX, throws
  // std::bad_array_new_length before anything is allocated.
  FPMatrix(int party, int dim1, int dim2, int m_bits, int e_bits)
      : FPArray(party, vesk::int_array_size(dim1, dim2), m_bits, e_bits), dim1(dim1), dim2(dim2) {}
  // A deep copy of `other` seen as dim1_ x dim2_. Dimensions no matrix can hold throw as above;
  // otherwise the sizes must agree or the program stops. Both are checked before the copy.
  FPMatrix(int dim1_, int dim2_, const FPArray& other)
      : FPArray(shaped(dim1_, dim2_, other)), dim1(dim1_), dim2(dim2_) {}

  // dim2 x dim1, element (r, c) = this (c, r), all four components moved together.
  FPMatrix transpose() const;

 private:
  static const FPArray& shaped(int dim1_, int dim2_, const FPArray& other) {
    if (vesk::int_array_size(dim1_, dim2_) != other.size) matrix_size_failure();
    return other;
  }
  // The standard assertion message and abort, naming the module's source in every build.
  [[noreturn]] static void matrix_size_failure();
};

// All elements in vector order with the first array's party and format; an empty vector gives an
// empty PUBLIC array. The other arrays' headers are not compared. A total above INT_MAX throws
// std::bad_array_new_length.
FPArray concat(const std::vector<FPArray>& arrays);

// "[1.5 s=0 e=127 (01111111) m=4194304 (10000000000000000000000)\t]"; e_bits <= 16 for printing.
std::ostream& operator<<(std::ostream& os, const FPArray& x);
// "[" then per row "[" the row's elements "]\n", then "]".
std::ostream& operator<<(std::ostream& os, const FPMatrix& x);

// ---- the packed floating-point word ---------------------------------------------------------------
// One number in m_bits + e_bits + 5 bits (at most 64), from bit 0: m (m_bits + 1 bits), e
// (e_bits + 2 bits), s, z. Shares of packed words combine field by field, so no carry crosses from
// one field into the next.

struct FPWord {
  uint64_t m;
  uint64_t e;
  uint8_t s;
  uint8_t z;
};

inline int fp_word_bits(int m_bits, int e_bits) { return m_bits + e_bits + 5; }

inline uint64_t pack_fp_word(const FPWord& w, int m_bits, int e_bits) {
  return (w.m & ring_mask(m_bits + 1)) | ((w.e & ring_mask(e_bits + 2)) << (m_bits + 1)) |
         (static_cast<uint64_t>(w.s & 1) << (m_bits + e_bits + 3)) |
         (static_cast<uint64_t>(w.z & 1) << (m_bits + e_bits + 4));
}

inline FPWord unpack_fp_word(uint64_t word, int m_bits, int e_bits) {
  return {word & ring_mask(m_bits + 1), (word >> (m_bits + 1)) & ring_mask(e_bits + 2),
          static_cast<uint8_t>((word >> (m_bits + e_bits + 3)) & 1),
          static_cast<uint8_t>((word >> (m_bits + e_bits + 4)) & 1)};
}

// a + b field by field: m and e added modulo their widths, s and z XORed (sign -1 subtracts b).
inline uint64_t combine_fp_words(uint64_t a, uint64_t b, int m_bits, int e_bits, int sign = 1) {
  const FPWord x = unpack_fp_word(a, m_bits, e_bits), y = unpack_fp_word(b, m_bits, e_bits);
  const uint64_t k = sign < 0 ? ~0ULL : 1;
  return pack_fp_word({x.m + k * y.m, x.e + k * y.e, static_cast<uint8_t>(x.s ^ y.s), static_cast<uint8_t>(x.z ^ y.z)},
                      m_bits, e_bits);
}

// a / 2^k rounded to nearest, ties to even, 1 <= k <= 63.
uint64_t RoundTiesToEven(uint64_t a, int k);

// ---- FPOp -------------------------------------------------------------------------------------------
// Both parties call the same operations in the same order with the same sizes, formats and flags.
// Operands of one operation have equal sizes and formats. Results are new arrays; operands are
// never changed (normalize and round_and_check replace the two arrays they are given).

class FPOp {
 public:
  int party;
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  FixOp* fix;
  BoolOp* bool_op;
  FPOp* fp_op;  // this object

  FPOp(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
      : party(party), iopack(iopack), otpack(otpack) {
    fix = new FixOp(party, iopack, otpack);
    bool_op = new BoolOp(party, iopack, otpack);
    fp_op = this;
  }
  FPOp(const FPOp&) = delete;
  FPOp& operator=(const FPOp&) = delete;
  ~FPOp() {
    delete bool_op;
    delete fix;
  }

  // ---- input, output and components --------------------------------------------------------------

  // PUBLIC when party_in is PUBLIC, else this party. The owner (party_in = this party) and PUBLIC
  // copy the components masked to their widths; the other party holds zeros and reads no pointer.
  FPArray input(int party_in, int size, const uint8_t* s, const uint8_t* z, const uint64_t* m, const uint64_t* e,
                int m_bits, int e_bits);
  FPArray input(int party_in, int size, const BoolArray& s, const BoolArray& z, const FixArray& m, const FixArray& e,
                int m_bits, int e_bits) {
    return input(party_in, size, s.data, z.data, m.data, e.data, m_bits, e_bits);
  }
  // Native numbers converted to (m_bits, e_bits), rounded to nearest even. With check_bounds_ an
  // exponent <= 0 (or a zero) becomes zero and one above 2^e_bits - 2 saturates to infinity;
  // without it exponents are kept as they come, wrapped to e_bits + 2 bits.
  // Arrays of float or double, const or not.
  template <typename T>
  FPArray input(int party_in, int size, const T* data, int m_bits, int e_bits, bool check_bounds_ = true) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>,
                  "FPOp::input reads arrays of float or double only");
    return input_native(party_in, size, data, m_bits, e_bits, check_bounds_);
  }
  // The other party's call, which reads no data.
  FPArray input(int party_in, int size, std::nullptr_t, int m_bits, int e_bits, bool check_bounds_ = true) {
    return input_native(party_in, size, static_cast<const float*>(nullptr), m_bits, e_bits, check_bounds_);
  }
  // One value for every element. Only arithmetic types take this form (a pointer must not): a float
  // stays float, any other number enters as a double.
  template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
  FPArray input(int party_in, int size, T value, int m_bits, int e_bits, bool check_bounds_ = true) {
    using Native = std::conditional_t<std::is_same_v<T, float>, float, double>;
    const std::vector<Native> copies(size > 0 ? size : 0, static_cast<Native>(value));
    return input_native(party_in, size, copies.data(), m_bits, e_bits, check_bounds_);
  }

  // Reveals x to party_out (ALICE, BOB, or both for PUBLIC). The receivers get a PUBLIC array; the
  // party that only sends gets zeros under x's party.
  FPArray output(int party_out, const FPArray& x);

  // (s, z, m, e) with x's party: m unsigned, m_bits + 1 bits, scale m_bits; e signed,
  // e_bits + 2 bits, scale 0. Local.
  std::tuple<BoolArray, BoolArray, FixArray, FixArray> get_components(const FPArray& x);

  // ---- normalisation, rounding, bounds and conversions --------------------------------------------

  // Moves each element's top set bit j of m to bit width - 1 (m keeps its width, scale width - 1)
  // and adds j - point to e. Needs j <= width - 1 <= m.ell - 1; an all-zero m stays 0 and e moves
  // by -point. A PUBLIC m is normalised locally.
  void normalize(FixArray& m, FixArray& e, int point, int width);
  // Drops the k low bits of m (1 <= k < m.ell), to nearest even or half up; where rounding would
  // carry out of the top (m >= 2^ell - 2^(k-1), as unsigned), m becomes 2^(ell-1-k) and e grows by
  // one. m = 0 stays 0. Secret m.
  void round_and_check(FixArray& m, FixArray& e, int k, bool ties_to_even);
  // Flushes e < 1 (and, unless underflow_only, z = 1) to zero: z = 1, m = e = 0, sign kept; unless
  // underflow_only, e > 2^e_bits - 2 saturates to m = 2^m_bits, e = 2^e_bits - 1.
  FPArray check_bounds(const FPArray& x, bool underflow_only = false);
  // The integer in x (scale ignored) rounded to nearest even: unsigned x needs ell >= m_bits + 2,
  // signed x ell >= m_bits + 3 and x > -2^(ell-1). No saturation.
  FPArray int_to_float(const FixArray& x, int m_bits, int e_bits);
  // (7, 8) to (23, 8), exact.
  FPArray bfloat16_to_FP32(const FPArray& x);
  // (23, 8) to (7, 8), rounded half up; no bounds check (a carry from 254 gives the overflow code).
  FPArray FP32_to_bfloat16(const FPArray& x);

  // ---- comparison and selection --------------------------------------------------------------------
  // same_sign promises that the operands of every element have one sign and are not both zero.

  BoolArray LT(const FPArray& x, const FPArray& y, bool same_sign = false);
  BoolArray GT(const FPArray& x, const FPArray& y, bool same_sign = false);
  BoolArray LE(const FPArray& x, const FPArray& y, bool same_sign = false);
  BoolArray GE(const FPArray& x, const FPArray& y, bool same_sign = false);
  // Against the constant c converted to x's format with the bounds check (T float or double).
  template <typename T>
  BoolArray LT(const FPArray& x, T c, bool same_sign = false);
  template <typename T>
  BoolArray GT(const FPArray& x, T c, bool same_sign = false);
  template <typename T>
  BoolArray LE(const FPArray& x, T c, bool same_sign = false);
  template <typename T>
  BoolArray GE(const FPArray& x, T c, bool same_sign = false);
  // Ties return y.
  FPArray max(const FPArray& x, const FPArray& y);
  FPArray min(const FPArray& x, const FPArray& y);

  // cond ? x : y per element, all four components in one OT of a packed word per direction. cond,
  // x and y secret; m_bits + e_bits <= 58. The result has this party and x's format.
  FPArray if_else(const BoolArray& cond, const FPArray& x, const FPArray& y);
  // y is c entered by ALICE in x's format, without the bounds check.
  FPArray if_else(const BoolArray& cond, const FPArray& x, float c);
  FPArray if_else(const BoolArray& cond, const FPArray& x, double c);

  // ---- arithmetic ------------------------------------------------------------------------------------

  // x + y in (m_out, e_bits), m_out = -1 for x's m_bits. Exact mode rounds once, to nearest even
  // (m_bits <= 30, m_out <= 2 m_bits); cheap mode truncates the aligned bits and the last bit and
  // keeps m_bits (m_out -1 or m_bits). Without sort the caller guarantees e_x >= e_y everywhere and
  // |x| >= |y| where the signs differ. Secret operands.
  FPArray add(const FPArray& x, const FPArray& y, bool cheap = false, bool sort = true, bool check_bounds_ = true,
              int m_out = -1);
  FPArray sub(const FPArray& x, const FPArray& y, bool cheap = false, bool sort = true, bool check_bounds_ = true);
  // x * y rounded to nearest even. A PUBLIC operand is allowed (the result is PUBLIC only when both
  // are).
  FPArray mul(const FPArray& x, const FPArray& y, bool check_bounds_ = true);
  // -x, local; party of x.
  FPArray flip_sign(const FPArray& x);
  // x * 2^k, k secret or PUBLIC per element; party of x (secret for a PUBLIC x and a secret k).
  FPArray mulpow2(const FPArray& x, const FixArray& k, bool check_bounds_ = true);
  FPArray mulpow2(const FPArray& x, int k, bool check_bounds_ = true);

 // ---- division and square root ---------------------------------------------------------------------
  // Secret operands of one format; the mantissas come from a table-seeded Newton iteration.

  // x[k] / y for every k, in y's format. The divisor's reciprocal is formed once for all numerator
  // arrays. Exact mode rounds the mantissa to nearest even; cheap truncates it (at most one unit
  // low). check_bounds_ flushes underflow (and zero numerators) and saturates overflow. A zero
  // divisor gives no defined quotient. m_bits <= 27.
  std::vector<FPArray> div(const std::vector<FPArray>& x, const FPArray& y, bool cheap = false,
                           bool check_bounds_ = true);
  FPArray div(const FPArray& x, const FPArray& y, bool cheap = false, bool check_bounds_ = true);
  // The square root of |x| rounded to nearest, sign 0; zeros stay zeros. No bounds check. m_bits <= 24.
  FPArray sqrt(const FPArray& x);

  // ---- table lookup and coefficient fetch ----------------------------------------------------------
  // idx is a secret index of 1..8 bits; tables hold packed words of (m_bits, e_bits). ALICE serves the
  // masked rows.

  // table[idx] per element (an index beyond the table reads the all-zero word); table has at most
  // 2^idx.ell entries and is read at ALICE only.
  FPArray LUT(const std::vector<uint64_t>& table, const FixArray& idx, int m_bits, int e_bits);
  // For each row r of coeffs, coeffs[r][piece of idx] per element, the pieces bounded by the knots:
  // num_pieces - 1 knots are the interior bounds; num_pieces add a lower end; num_pieces + 1 both
  // ends. An index in no piece, or any other number of knots, gives all-zero words. One piece-indicator
  // lookup per 64 pieces serves every row. The knots are read at ALICE only, the coefficients (public)
  // at both; e_bits + 2 <= m_bits + 1.
  std::vector<FPArray> GetCoeffs(const std::vector<std::vector<uint64_t>>& coeffs, const std::vector<uint64_t>& knots,
                                 const FixArray& idx, int num_pieces, int m_bits, int e_bits);

  // ---- vector reductions, sums and dot products -----------------------------------------------------
  // x holds N vectors of one length L >= 1 and one format; one result per vector. The trees take
  // ceil(log2 L) batched levels over all vectors at once: an odd level carries the first column, so
  // (a, b, c) gives a + (b + c). Batches these counts cannot hold throw std::bad_array_new_length
  // before anything is sent: N * (L / 2) above INT_MAX for the trees, N * L for the others.

  // Sums by exact, rounded additions with the bounds check.
  FPArray treesum(const std::vector<FPArray>& x);
  // Maxima; of equal candidates the later one wins each comparison.
  FPArray max(const std::vector<FPArray>& x);
  // Maxima and one-hot masks of L bits marking the first position that holds the maximum.
  std::pair<FPArray, std::vector<BoolArray>> max_with_mask(const std::vector<FPArray>& x);
  // x[j] * y[j] element-wise, one batched product with the bounds check.
  std::vector<FPArray> mul(const std::vector<FPArray>& x, const std::vector<FPArray>& y);
  // Exact sums rounded once, half up, to (m_bits_out, e_bits_out): an element's value is
  // m * 2^(e - bias - scale_bits) with frac_bits fraction bits in its mantissa. Elements more than
  // K = w_m - frac_bits + scale_bits + ceil(log2 L) binades below their vector's largest exponent add
  // nothing (w_m = m_bits + 1 of the inputs). Zeros must carry m = 0. Vectors too long for 63 bits are
  // summed in chunks whose rounded sums are summed again. A zero sum, or one with an exponent below 1,
  // is a zero (sign kept); overflow is not saturated. x is not changed.
  FPArray general_vector_sum(std::vector<FPArray>& x, int frac_bits, int scale_bits, int m_bits_out, int e_bits_out);
  // One exact pass: needs 2 w_m - frac_bits + scale_bits + 2 ceil(log2 L) <= 63.
  FPArray general_vector_sum_core(const std::vector<FPArray>& x, int frac_bits, int scale_bits, int m_bits_out,
                                  int e_bits_out);
  // sum_i x[j][i] * y[j][i] in x[0]'s format: exact products for (7, 8), (10, 5) and (10, 8), products
  // rounded half up to m_bits + 2 bits otherwise, then the exact sum.
  FPArray dot_product(const std::vector<FPArray>& x, const std::vector<FPArray>& y);

  // ---- matrix multiplication ------------------------------------------------------------------------
  // A (d1 x d2) times B (d2 x d3), secret, one format; work in batches of about 2^chunk_exp products,
  // 0 <= chunk_exp <= 30, and in pieces of at most 2^15 multiply-adds (fp-products.h). The vector forms
  // multiply pairs of equal dimensions in one product run; each result equals the single product of
  // its pair. d1 * d3 above INT_MAX throws std::bad_array_new_length before anything is sent.

  // Rounded products summed by treesum.
  FPMatrix matrix_multiplication_tolvane(const FPMatrix& A, const FPMatrix& B, int chunk_exp);
  std::vector<FPMatrix> matrix_multiplication_tolvane(const std::vector<FPMatrix>& A, const std::vector<FPMatrix>& B,
                                                      int chunk_exp);
  // Mantissa products by the OT matrix product, summed by general_vector_sum.
  FPMatrix matrix_multiplication_brisel(const FPMatrix& A, const FPMatrix& B, int chunk_exp);
  std::vector<FPMatrix> matrix_multiplication_brisel(const std::vector<FPMatrix>& A, const std::vector<FPMatrix>& B,
                                                     int chunk_exp);

 private:
  FPArray input_native(int party_in, int size, const float* data, int m_bits, int e_bits, bool check_bounds_);
  FPArray input_native(int party_in, int size, const double* data, int m_bits, int e_bits, bool check_bounds_);
  // e * 2^m_bits + m in m_bits + e_bits + 2 bits (unsigned, scale m_bits), NOT z as m's top bit.
  FixArray magnitude_key(const FixArray& m, const FixArray& e, const BoolArray& z, int m_bits);
};

// ---- free functions beside FPOp ---------------------------------------------------------------------

// Mantissa quotients nm[k] / dm: dm has K bits at scale K - 1 with its leading one, each numerator
// K + 2 bits at the same scale, every ratio in [1, 2). K bits at scale K - 1, rounded to nearest even
// unless cheap (then truncated). K <= 28.
std::vector<FixArray> quotient_mantissa(FixOp* fix, const std::vector<FixArray>& nm, const FixArray& dm, bool cheap);
// sqrt(m * 2^odd) rounded to nearest: m has K bits at scale K - 1 with its leading one; K bits at
// scale K - 1. K <= 25.
FixArray sqrt_mantissa(FixOp* fix, const BoolArray& odd, const FixArray& m);

// The seed tables of the two iterations, 2^M entries truncated toward zero: 2^(M+1) / (1 + i/2^M),
// and 2^(M+1) / sqrt((1 + f) 2^b) for i = b 2^(M-1) + f 2^(M-1).
std::vector<uint64_t> reciprocal_seed_table(int M);
std::vector<uint64_t> inverse_root_seed_table(int M);

// The d1 * d3 arrays of the d2 products A[i][k] * B[k][j] (output element h = i * d3 + j), rounded
// floating-point products.
std::vector<FPArray> matmul_intermediate_products_tolvane(FPOp* op, const FPMatrix& A, const FPMatrix& B);
// The same products with their mantissas from the OT matrix product in row chunks: exact (2m + 2
// bits, m_bits 2m + 1, exponent raised by 23 - 2m) for (7, 8), (10, 5), (10, 8), else rounded half up
// to m + 2 bits (m_bits m + 1); exponents below 1 flushed.
std::vector<FPArray> matmul_intermediate_products_brisel(FPOp* op, const FPMatrix& A, const FPMatrix& B,
                                                         int chunk_exp);
// Output elements per batch of the matrix products: ceil(2^chunk_exp / d2).
int matmul_batch_outputs(int chunk_exp, int d2);
// Rows of A per OT matrix product in the brisel products: ceil(2^chunk_exp / (d2 * d3)).
int matmul_rows_per_call(int chunk_exp, int d2, int d3);
