#pragma once
// Fixed-point functions on additive shares modulo 2^bw: reciprocal and division, exponential,
// sigmoid, tanh, square root and inverse square root, ReLU, GELU and layer normalisation. Each call
// is a fixed sequence of building-block runs (lookups with ALICE sending, comparisons, products in
// both directions) on one worker thread's channels; both parties call with the same public
// arguments and their own shares.
//
// The constant and the table functions below need nothing else of the library: a header-only
// include may use them without linking.
#include <cstdint>

// Widest index of a secret table lookup: the OT pack holds 1-out-of-2^k instances for k = 1..8.
constexpr int KKOT_LIMIT = 8;

namespace vesk {
class IOPack;
class OTPack;
}  // namespace vesk
class AuxProtocols;
class XTProtocol;
class Truncation;
class LinearOT;

// Reciprocal table for m index bits: entry a covers [x_a, x_a + 2^-m) with x_a = 1 + a/2^m and
// approximates 1/x by A1/2^(2m+2) - A0/2^(m+3) * (x - x_a).
uint64_t lookup_A0(uint64_t a, int m);  // slope, m + 3 bits
uint64_t lookup_A1(uint64_t a, int m);  // intercept, 2m + 2 bits

// floor(2^s_out * exp(-v / 2^s_in)); a negative s_in multiplies v by 2^-s_in instead.
uint64_t lookup_neg_exp(uint64_t v, int s_in, int s_out);

// floor(2^(m+2) / sqrt((1 + a/2^m) * 2^p)): 1/sqrt at scale m + 2 of a value normalised to [1, 4).
uint64_t lookup_sqrt(int a, int m, int p);

// Lookup bits of div for an output scale; scales above div_refine_above get one Newton step.
constexpr int div_refine_above = 18;
int div_lookup_bits(int s_out);

// Lookup bits and Goldschmidt iterations of sqrt for an output scale (index width m + 1).
int sqrt_lookup_bits(int s_y);
int sqrt_iterations(int s_y);

class MathFunctions {
 public:
  int party;
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  AuxProtocols* aux = nullptr;
  XTProtocol* xt = nullptr;
  Truncation* trunc = nullptr;
  LinearOT* mult = nullptr;

  MathFunctions(int party, vesk::IOPack* iopack, vesk::OTPack* otpack);
  ~MathFunctions();
  MathFunctions(const MathFunctions&) = delete;
  MathFunctions& operator=(const MathFunctions&) = delete;

  // 1/x for a divisor x in [1, 2) at scale s_dn (m <= s_dn): out has scale s_dn + m + 3 and width
  // s_dn + m + 4. bw_dn, bw_out and s_out have no effect.
  void reciprocal_approximation(int N, int m, uint64_t* dn, uint64_t* out, int bw_dn, int bw_out, int s_dn,
                                int s_out);

  // out = nm / dn at width bw_out, scale s_out. nm: bw_nm bits at scale s_nm, two's complement when
  // signed_nm. dn: unsigned and positive, bw_dn bits at scale s_dn; without compute_msnzb the
  // caller guarantees 2^s_dn <= dn < 2^(s_dn+1). A zero divisor (or one outside [1, 2) without
  // compute_msnzb) gives meaningless shares. Asserted: 3 <= s_out <= 36, s' >= m and
  // m + s' + 3 >= s_out (s' = bw_dn - 1 with compute_msnzb, else s_dn), s_dn < bw_dn <= 63 with
  // compute_msnzb, and every width formed on the way at most 64.
  void div(int N, uint64_t* nm, uint64_t* dn, uint64_t* out, int bw_nm, int bw_dn, int bw_out, int s_nm, int s_dn,
           int s_out, bool signed_nm = true, bool compute_msnzb = false);

  // y = exp(x) for x <= 0 (signed, bw_x bits, scale s_x); y unsigned, bw_y bits, scale s_y.
  // A positive x gives exp of its negation modulo 2^bw_x. Asserted: s_y + 2 <= bw_y <= 64,
  // 2 s_y + 2 <= 64, bw_x <= 64.
  void lookup_table_exp(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y);

  // y = 1/(1 + exp(-x)), unsigned, bw_y bits at scale s_y; 3 <= s_y <= 31 (the division's range
  // and the products' 2 s_y + 2 bits).
  void sigmoid(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y);

  // y = tanh(x), signed, bw_y bits at scale s_y; 3 <= s_y <= 31 as for sigmoid. The exponential
  // reads x at scale s_x - 1, so s_x may be 0.
  void tanh(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y);

  // y = sqrt(x), or 1/sqrt(x) with inverse, for x > 0 (bw_x bits, scale s_x; zero gives
  // meaningless shares); y unsigned, bw_y bits at scale s_y. Asserted: 1 <= s_y <= 28,
  // m + 2 <= bw_x, s_y + 2 <= bw_x and every width formed on the way at most 64.
  void sqrt(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y, bool inverse = false);

  // y = max(x, 0), or min(max(x, 0), six) when six is non-zero; x, y, six in bw bits at one scale.
  void ReLU(int N, uint64_t* x, uint64_t* y, int bw, uint64_t six = 0);

  // Local arithmetic with public constants, modulo 2^64 and never reduced: the caller reduces.
  void scalar_add(int N, uint64_t c, uint64_t* x, uint64_t* y);  // ALICE adds c
  void scalar_sub(int N, uint64_t* x, uint64_t c, uint64_t* y);  // ALICE subtracts c
  void share_add(int N, uint64_t* x, uint64_t* y, uint64_t* z);
  void share_sub(int N, uint64_t* x, uint64_t* y, uint64_t* z);
  void scalar_mul(int N, uint64_t c, uint64_t* x, uint64_t* y);

  // y = 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))) for signed x of bw_x bits at scale s_x;
  // y has bw_y bits at scale s_x, and s_y is the scale of the inner tanh (3 <= s_y <= 31).
  // Every intermediate is a signed bw_x-bit share at scale s_x, so x^3 and the products at scale
  // 2 s_x must fit bw_x signed bits.
  void gelu_galder(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y);

  // y = (x - mean) / sqrt(sum of (x - mean)^2) over the N elements of one vector, signed, bw_y bits
  // at scale 2 s_x - s_y. Prints "layer_norm " and the party's own share in hex per element.
  // Needs bw_x <= 32, s_x <= 28 and a sum of squares that is non-zero and fits bw_x bits at scale
  // s_x; the mean is exact to two units while the sum of the elements fits bw_x signed bits.
  // N = 0 does nothing.
  void layer_norm_galder(int N, uint64_t* x, uint64_t* y, int bw_x, int bw_y, int s_x, int s_y);
};
