#pragma once
// What the function tables stand for, in long double: the packed (27, 8) word, the piece index
// scheme of each coefficient table, the function each row group approximates and the arguments
// that each piece receives from the functions that read it. The table generator fits the pieces
// from this description and the table tests check the generated data against it.
//
// Nothing here calls the C library's exp, log, pow, sin, cos, tan or erf: the checked-in tables
// are compared byte for byte with a fresh run, and those functions' last bits differ between C
// libraries and, in long double, between processor makers (x87 f2xm1, fyl2x). The functions below
// use + - * / and exact scalings only, which every x86-64 processor rounds alike.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fp_table_model {

using LD = long double;

constexpr LD kPi = 3.141592653589793238462643383279502884L;
constexpr LD kLn2 = 0.693147180559945309417232121458176568L;
constexpr uint64_t kZeroWord = 0x8000000000ULL;  // (27, 8): only the zero flag

inline LD pow2(int k) { return std::ldexp(1.0L, k); }

// v rounded to nearest with `frac` fraction bits after its leading one; also returns how far the
// dropped part lies from the half-way point, in units of the kept last bit (0.5 = exactly kept).
struct Rounded {
  uint64_t m;  // with its leading one at bit frac
  int exp;     // unbiased: |v| ~ m 2^(exp - frac)
  LD tie_distance;
};

inline Rounded round_mantissa(LD v, int frac) {
  int ex = 0;
  const LD f = std::frexp(std::fabs(v), &ex);  // [0.5, 1)
  const LD scaled = std::ldexp(f, frac + 1);   // [2^frac, 2^(frac+1))
  LD whole = std::floor(scaled);
  const LD rest = scaled - whole;
  if (rest > 0.5L || (rest == 0.5L && std::fmod(whole, 2.0L) != 0)) whole += 1;
  Rounded r{static_cast<uint64_t>(whole), ex - 1, std::fabs(rest - 0.5L)};
  if (r.m >> (frac + 1)) r.m >>= 1, r.exp += 1;
  return r;
}

// The packed word of v: m_bits fraction bits, bias 127, exponent field e_bits + 2 bits. Values
// below the smallest normal number are zero words.
inline uint64_t pack(LD v, int m_bits = 27, int e_bits = 8) {
  const Rounded r = round_mantissa(v, m_bits);
  if (v == 0 || r.exp + 127 < 1) return 1ULL << (m_bits + e_bits + 4);
  const uint64_t e = static_cast<uint64_t>(r.exp + 127) & ((1ULL << (e_bits + 2)) - 1);
  return r.m | (e << (m_bits + 1)) | (static_cast<uint64_t>(v < 0) << (m_bits + e_bits + 3));
}

inline LD unpack(uint64_t w, int m_bits = 27, int e_bits = 8) {
  if ((w >> (m_bits + e_bits + 4)) & 1) return 0;
  const uint64_t m = w & ((1ULL << (m_bits + 1)) - 1);
  int e = static_cast<int>((w >> (m_bits + 1)) & ((1ULL << (e_bits + 2)) - 1));
  if (e >> (e_bits + 1)) e -= 1 << (e_bits + 2);  // the field is signed
  const LD v = std::ldexp(static_cast<LD>(m), e - 127 - m_bits);
  return (w >> (m_bits + e_bits + 3)) & 1 ? -v : v;
}

// v cut to 28 significant bits, as the conversion to the working format truncates.
inline LD truncate28(LD v) {
  if (v <= 0) return v;
  int ex = 0;
  std::frexp(v, &ex);
  const LD q = pow2(ex - 28);
  return std::floor(v / q) * q;
}

// ---- the functions, from basic operations ------------------------------------------------------------
// Each is good to a few units in the last place of long double on the arguments the tables use, far
// below the 2^-23 the tables are held to.

// e^x: x = k ln 2 + r with |r| <= ln 2 / 2, ln 2 in two parts so that k ln2_hi is exact for any k a
// long double exponent can take; then the Taylor series of e^r to r^20 / 20! (below 2^-70).
inline LD exp_ld(LD x) {
  constexpr LD ln2_hi = 0xb17217f7p-32L;  // ln 2 to 32 bits
  constexpr LD ln2_lo = 1.90821492927058781614426568075500134e-10L;
  const LD k = std::floor(x / kLn2 + 0.5L);
  const LD r = (x - k * ln2_hi) - k * ln2_lo;
  LD s = 1;
  for (int n = 20; n >= 1; --n) s = 1 + s * r / n;
  return std::ldexp(s, static_cast<int>(k));
}

inline LD exp2_ld(LD x) { return exp_ld(x * kLn2); }

// ln(1 + t) = 2 atanh(s), s = t / (2 + t), for t in [-1/2, 1]: |s| <= 1/3, so 22 odd terms reach
// below 2^-66, and a small t keeps its relative precision.
inline LD log1p_ld(LD t) {
  const LD s = t / (2 + t), s2 = s * s;
  LD sum = 0;
  for (int k = 43; k >= 1; k -= 2) sum = 1.0L / k + s2 * sum;
  return 2 * s * sum;
}

// sin(pi t) for |t| <= 1/2: the Taylor series to x^29 / 29! (below 2^-75 at x = pi / 2).
inline LD sin_pi(LD t) {
  const LD x = kPi * t, x2 = x * x;
  LD s = 1;
  for (int n = 29; n >= 3; n -= 2) s = 1 - s * x2 / (n * (n - 1));
  return x * s;
}

// tan(pi t) for t in [0, 1/2).
inline LD tan_pi(LD t) { return sin_pi(t) / sin_pi(0.5L - t); }

// erf x for x >= 0 as 2/sqrt(pi) e^(-x^2) sum_n 2^n x^(2n+1) / (1 3 ... (2n+1)): every term is
// positive, so nothing cancels however large x is, and the rounding of x^2 that e^(-x^2) sees is
// the one the sum sees.
inline LD erf_ld(LD x) {
  constexpr LD two_over_sqrt_pi = 1.128379167095512573896158903121545172L;
  const LD x2 = x * x;
  LD term = x, sum = x;
  for (int n = 1; term > sum * pow2(-70); ++n) {
    term = term * (2 * x2) / (2 * n + 1);
    sum += term;
  }
  return two_over_sqrt_pi * exp_ld(-x2) * sum;
}

// The bfloat16 sigmoid's argument never overflows e^|x|.
inline LD sigmoid_ld(LD x) {
  if (x >= 0) return 1 / (1 + exp_ld(-x));
  const LD e = exp_ld(x);
  return e / (1 + e);
}

// Chebyshev point i of count on [-1, 1], rising: -cos(pi i / (count - 1)).
inline LD chebyshev_point(int i, int count) {
  return sin_pi(static_cast<LD>(2 * i - (count - 1)) / (2 * (count - 1)));
}

// ---- knot lists ------------------------------------------------------------------------------------

// first, first + step, ..., last.
inline void append_range(std::vector<uint64_t>& k, uint64_t first, uint64_t last, uint64_t step) {
  for (uint64_t v = first; v <= last; v += step) k.push_back(v);
}

inline std::vector<uint64_t> knots_by_list(std::initializer_list<std::initializer_list<uint64_t>> ranges) {
  std::vector<uint64_t> k;
  for (auto r : ranges) {
    const uint64_t* p = r.begin();
    append_range(k, p[0], p[1], p[2]);
  }
  return k;
}

// ---- the coefficient tables -------------------------------------------------------------------------

// The arguments one row group sees over the whole table: [lo, hi] (hi excluded unless hi_in),
// multiples of `quantum` (0: any working-format value).
struct Domain {
  LD lo, hi;
  bool hi_in;
  LD quantum;
};

// One polynomial of a table: rows [first_row, first_row + degree] approximate f(t) as
// sum_r c_r t^r, or for odd tables t sum_r c_r t^(2r).
struct Variant {
  std::string what;
  int first_row;
  std::function<LD(LD)> f;
  Domain domain;
};

struct Telling {
  int piece;
  std::vector<uint64_t> rows;  // every row of the table, in order
};

struct CoeffTable {
  std::string name;
  std::string knots;  // name of its knot list
  int b, c, e0;       // index: ((e - e0) mod 2^c) 2^b + the top b fraction bits
  int rows;
  bool odd;
  std::vector<Variant> variants;
  std::vector<Telling> telling;
};

struct KnotList {
  std::string name;
  std::vector<uint64_t> knots;
};

inline const std::vector<KnotList>& knot_lists() {
  static const std::vector<KnotList> k = {
      {"trig_knots_bits", knots_by_list({{1, 19, 1}})},
      {"exp2_knots_bits", knots_by_list({{32, 32, 1}, {64, 80, 16}, {96, 120, 8}, {128, 156, 4}, {160, 190, 2}, {192, 223, 1}})},
      {"log_knots_bits_1", knots_by_list({{1, 18, 1}})},
      {"log_knots_bits_2", knots_by_list({{8, 32, 8}, {36, 48, 4}, {50, 58, 2}, {59, 79, 1}})},
      {"sin_knots_bits_1", knots_by_list({{1, 8, 1}})},
      {"sin_knots_bits_2", knots_by_list({{32, 64, 16}, {72, 96, 8}, {100, 104, 2}, {105, 127, 1}})},
      {"exp_knots_bits_1", knots_by_list({{1, 17, 1}})},
      {"exp_knots_bits_2", knots_by_list({{32, 64, 16}, {72, 96, 8}, {100, 128, 4}, {130, 160, 2}, {161, 172, 1}})},
      {"erf_knots_bits_1", knots_by_list({{8, 16, 8}, {20, 24, 4}, {26, 32, 2}, {33, 47, 1}})},
      {"erf_knots_bits_2", knots_by_list({{2, 32, 2}, {33, 61, 1}})},
  };
  return k;
}

inline const std::vector<uint64_t>& knots_named(const std::string& name) {
  for (const KnotList& k : knot_lists())
    if (k.name == name) return k.knots;
  static const std::vector<uint64_t> none;
  return none;
}

inline LD ln_1p(LD t) { return log1p_ld(t); }
inline LD ln_1m(LD t) { return -log1p_ld(-t); }

// The largest single-precision value the exponential leaves unreduced is below ln 2 rounded to
// single precision; reduced remainders stay below ln 2 / 2.
constexpr LD kLn2Single = 0.693147182464599609375L;

inline const std::vector<CoeffTable>& coeff_tables() {
  const LD q24 = pow2(-24), q23 = pow2(-23), q37 = pow2(-37);
  auto sin_t = [](LD t) { return sin_pi(t); };
  auto exp_p = [](LD t) { return exp_ld(t); };
  auto exp_m = [](LD t) { return exp_ld(-t); };
  auto log2_1p = [](LD t) { return log1p_ld(t) / kLn2; };
  auto log2_1m = [](LD t) { return -log1p_ld(-t) / kLn2; };
  // The logarithms see t = 1 - x for x in [1/2, 1) (multiples of 2^-24) and the mantissa's
  // fraction u (multiples of 2^-23) from single-precision inputs; bfloat16 inputs give a subset.
  const Domain low1{q24, pow2(-5), false, q24}, low2{pow2(-5), 0.5L, true, q24};
  const Domain gen1{q23, pow2(-5), false, q23}, gen2{pow2(-5), 1, false, q23};
  static const std::vector<CoeffTable> t = {
      {"tan_coeffs", "trig_knots_bits", 2, 3, 113, 2, true,
       {{"tan(pi t)", 0, tan_pi, {pow2(-14), pow2(-9), true, 0}}},
       {{19, {0x80c90fd76, 0x82a91ab98}}}},
      {"exp2_coeffs", "exp2_knots_bits", 5, 3, 120, 3, false,
       {{"2^t", 0, exp2_ld, {q24, 1, false, 0}}},
       {{0, {0x7f8000008, 0x7eb16fda0, 0x7cf91ee2d}}, {63, {0x7f8be86e6, 0x7ddaf2f7f, 0x7df56b505}}}},
      {"log2_coeffs_1", "log_knots_bits_1", 0, 5, 103, 8, false,
       {{"-log2(1 - t)", 0, log2_1m, low1}, {"log2(1 + t)", 4, log2_1p, gen1}}, {}},
      {"ln_coeffs_1", "log_knots_bits_1", 0, 5, 103, 8, false,
       {{"-ln(1 - t)", 0, ln_1m, low1}, {"ln(1 + t)", 4, ln_1p, gen1}}, {}},
      {"log2_coeffs_2", "log_knots_bits_2", 4, 3, 122, 8, false,
       {{"-log2(1 - t)", 0, log2_1m, low2}, {"log2(1 + t)", 4, log2_1p, gen2}},
       {{34, {kZeroWord, kZeroWord, kZeroWord, kZeroWord, 0x78df50698, 0x7fab29e9d, 0x47ddf9511e, 0x7bafcba09}}}},
      {"ln_coeffs_2", "log_knots_bits_2", 4, 3, 122, 8, false,
       {{"-ln(1 - t)", 0, ln_1m, low2}, {"ln(1 + t)", 4, ln_1p, gen2}},
       {{0, {0x46bb9a1e7b, 0x7f8004158, 0x7dfdeca5c, 0x7dc705d51, 0x468b3fff17, 0x7f8000020, 0x47dffa5878, 0x7d9e20c81}}}},
      {"sin_coeffs_1", "sin_knots_bits_1", 0, 4, 113, 3, true,
       {{"sin(pi t)", 0, sin_t, {pow2(-14), pow2(-5), false, 0}}}, {}},
      // The cosine reaches the same polynomial through r = 1/2 - |x| and the like: multiples of
      // 2^-(m + 14), m = 23 the finest mantissa in use.
      {"cos_coeffs_1", "sin_knots_bits_1", 0, 4, 113, 3, true,
       {{"sin(pi t)", 0, sin_t, {pow2(-14), pow2(-5), false, q37}}}, {}},
      {"sin_coeffs_2", "sin_knots_bits_2", 5, 2, 122, 3, true,
       {{"sin(pi t)", 0, sin_t, {pow2(-5), 0.5L, true, 0}}},
       {{0, {0x80c90fdca, 0x481a561e85, 0x80a977765}}}},
      {"cos_coeffs_2", "sin_knots_bits_2", 5, 2, 122, 3, true,
       {{"sin(pi t)", 0, sin_t, {pow2(-5), 0.5L, true, q37}}}, {}},
      {"exp_coeffs_1", "exp_knots_bits_1", 0, 5, 103, 6, false,
       {{"e^t", 0, exp_p, {q24, pow2(-6), false, 0}}, {"e^-t", 3, exp_m, {q24, pow2(-6), false, 0}}}, {}},
      {"exp_coeffs_2", "exp_knots_bits_2", 5, 3, 121, 6, false,
       {{"e^t", 0, exp_p, {pow2(-6), kLn2Single, false, 0}}, {"e^-t", 3, exp_m, {pow2(-6), kLn2Single, false, 0}}},
       {{0, {0x7f800016c, 0x7effe9e54, 0x7e8369342, 0x7effffe33, 0x47effeff3a, 0x7dfa413cc}},
        {43, {0x7f8cc753f, 0x7e98e56a6, 0x7f8186e6a, 0x7ef852386, 0x47edb2ed12, 0x7d839007c}}}},
      {"erf_coeffs_1", "erf_knots_bits_1", 3, 3, 121, 4, false,
       {{"erf(t)", 0, erf_ld, {pow2(-12), 1, false, 0}}}, {}},
      {"erf_coeffs_2", "erf_knots_bits_2", 5, 1, 127, 4, false,
       {{"erf(t)", 0, erf_ld, {1, 3.875L, false, 0}}},
       {{45, {0x7fb4b70e2, 0x47da4ae0de, 0x7bab7b278, 0x477ee14486}}}},
  };
  return t;
}

inline int pieces_of(const CoeffTable& t) { return static_cast<int>(knots_named(t.knots).size()) + 1; }

// Number of polynomial coefficients of one variant.
inline int variant_rows(const CoeffTable& t) { return t.rows / static_cast<int>(t.variants.size()); }

// The smallest argument with index i (i = 2^(b + c) gives the end of the last group).
inline LD index_start(const CoeffTable& t, uint64_t i) {
  const uint64_t group = i >> t.b, frac = i & ((1ULL << t.b) - 1);
  return std::ldexp(1.0L + std::ldexp(static_cast<LD>(frac), -t.b), t.e0 + static_cast<int>(group) - 127);
}

// The arguments piece p receives from one variant's domain: [lo, hi] with hi_in, quantum as the
// domain. Piece 0 also takes everything below its first index, the last piece everything above.
struct PieceArgs {
  bool empty;
  LD lo, hi;
  bool hi_in;
  LD quantum;
  // First and last argument and their count when quantised (count 0 for continuous).
  LD first = 0, last = 0;
  uint64_t count = 0;
};

inline PieceArgs piece_args(const CoeffTable& t, const Variant& v, int p) {
  const std::vector<uint64_t>& k = knots_named(t.knots);
  const int P = pieces_of(t);
  const Domain& d = v.domain;
  LD lo = d.lo, hi = d.hi;
  bool hi_in = d.hi_in;
  if (p > 0) lo = std::max(lo, index_start(t, k[p - 1]));
  if (p < P - 1) {
    const LD end = index_start(t, k[p]);
    if (end <= hi) hi = end, hi_in = false;
  }
  PieceArgs a{false, lo, hi, hi_in, d.quantum};
  if (hi < lo || (hi == lo && !hi_in)) {
    a.empty = true;
    return a;
  }
  if (d.quantum > 0) {
    const LD q = d.quantum;
    LD first = std::ceil(lo / q), last = std::floor(hi / q);
    if (!hi_in && last * q == hi) last -= 1;
    if (last < first) {
      a.empty = true;
      return a;
    }
    a.first = first * q, a.last = last * q, a.count = static_cast<uint64_t>(last - first) + 1;
  }
  return a;
}

// The value of variant v's polynomial (rows of one piece, decoded) at t.
inline LD eval_poly(const CoeffTable& t, const std::vector<LD>& c, LD x) {
  const LD y = t.odd ? x * x : x;
  LD p = 0;
  for (size_t r = c.size(); r-- > 0;) p = p * y + c[r];
  return t.odd ? p * x : p;
}

}  // namespace fp_table_model
