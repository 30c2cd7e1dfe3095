#include "cleartext/plain_mixed_api.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "utils/check.h"

// Only KKOT_LIMIT, the widest index of a secret table lookup, is taken from here: a constant, so
// nothing of the protocol library is linked.
#include "math/math-functions.h"

namespace {

// 64-bit two's-complement arithmetic that wraps instead of overflowing.
int64_t wadd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wsub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
int64_t wmul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
int64_t wneg(int64_t a) { return wsub(0, a); }

int64_t shl(int64_t x, int s);
// Arithmetic right shift; a negative count shifts left, so x >> s always means x · 2^-s rounded down.
int64_t sar(int64_t x, int s) {
  if (s < 0) return shl(x, -s);
  return s >= 64 ? (x < 0 ? -1 : 0) : x >> s;
}
int64_t shl(int64_t x, int s) {
  if (s < 0) return sar(x, -s);
  return s >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(x) << s);
}
// x ÷ 2^s, truncating toward zero.
int64_t div_pow2(int64_t x, int s) {
  if (s < 63) return x / (int64_t{1} << s);
  return (s == 63 && x == INT64_MIN) ? -1 : 0;
}

// The low 32 bits read as a signed value.
int64_t cut32(int64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x))); }

// Products of divisors are 32-bit ints, as in the secure layers.
int32_t divisors(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
int32_t divisors(int32_t a, int32_t b, int32_t c) { return divisors(divisors(a, b), c); }

// The exponent s of a divisor 2^s.
int scale_of(int64_t divisor) {
  VESK_ASSERT(divisor >= 1);
  return static_cast<int>(std::log2(static_cast<double>(divisor)));
}

double pow2(int s) { return std::ldexp(1.0, s); }

// A reference value brought to the output's scale, truncated toward zero (saturated where the
// double does not fit, e.g. an infinite reference).
int64_t truncate_ref(double r) {
  if (std::isnan(r)) return 0;
  if (r >= 9.2233720368547748e18) return INT64_MAX;
  if (r <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(r);
}

int64_t abs_diff(int64_t ref, int64_t out) {
  const int64_t d = wsub(ref, out);
  return d < 0 ? wneg(d) : d;
}

void report_error(const char* label, int64_t sum, int64_t n) {
  if (party != 2) return;
  std::printf("%s%" PRId64 "\n", label, n > 0 ? sum / n : 0);
  std::fflush(stdout);
}

int64_t count(int32_t a, int32_t b) { return static_cast<int64_t>(a) * b; }

// The end of a dot product of width `width`: shifted right by L = ceil(log2 width), then divided by
// 2^(T - L), or shifted left by L - T where T is smaller.
struct SumTruncation {
  int L, T;
  SumTruncation(int64_t width, int e, int32_t sa, int32_t sb, int32_t f)
      : L(static_cast<int>(std::ceil(std::log2(static_cast<double>(width))))),
        T(e + scale_of(sa) + scale_of(sb) + scale_of(f)) {}
  int64_t operator()(int64_t sum) const {
    const int64_t t = sar(sum, L);
    return T - L >= 0 ? cut32(div_pow2(t, T - L)) : cut32(shl(t, L - T));
  }
};

// Centre positions of a filter window along one axis: from `first` while below `end`, by `stride`.
int window_count(int first, int end, int stride) { return first < end ? (end - first + stride - 1) / stride : 0; }

// ---- the element-wise family ----

template <typename GetA, typename GetB>
void add_or_sub(int64_t* C, int64_t n, int32_t sa, int32_t sb, int32_t sc, int32_t f, bool subtract, GetA a,
                GetB b) {
  const int32_t da = divisors(sa, sc), db = divisors(sb, sc);
  for (int64_t i = 0; i < n; ++i) {
    int64_t qb = b(i) / db;
    if (subtract) qb = wneg(qb);  // negated after the division: equals (-b) ÷ db
    C[i] = cut32(wadd(a(i) / da, qb) / f);
  }
}

// ---- approximations, on scale exponents ----

void sqrt_core(const int64_t* A, int64_t n, int sA, int sB, int bw, int64_t* B, bool inverse) {
  const double c0 = std::ceil(sB * 0.5);
  const bool two_steps = sB > 14;
  const int m = static_cast<int>(two_steps ? std::ceil(c0 * 0.5) : c0);
  VESK_ASSERT(m <= KKOT_LIMIT);
  VESK_ASSERT(sA >= m);
  const double three_halves = 1.5 * pow2(sB + 1);
  int64_t err = 0;
  for (int64_t i = 0; i < n; ++i) {
    VESK_ASSERT(A[i] >= 0);
    const int64_t x = A[i];
    if (x == 0) {  // no leading one: the root is 0, the inverse the largest value the output holds
      B[i] = inverse ? INT32_MAX : 0;
      continue;  // the inverse's reference is infinite; neither case adds to the error
    }
    const int k = 63 - __builtin_clzll(static_cast<uint64_t>(x));
    int h, e;
    if (inverse) {
      h = static_cast<int>(std::floor((bw - 1 - sA) * 0.5));
      e = h + static_cast<int>(std::floor((sA - k + 1) * 0.5));
    } else {
      h = static_cast<int>(std::floor((sA + 1) * 0.5));
      e = h + static_cast<int>(std::floor((k - sA) * 0.5));
    }
    const int64_t xn = shl(x, bw - 2 - k);
    const int64_t f = sar(xn, bw - 2 - m) & (shl(1, m) - 1);
    const int p = (k - sA) & 1;
    const double z = (1.0 + f / pow2(m)) * (p ? 2.0 : 1.0);
    const int64_t Y0 = static_cast<int64_t>(pow2(m + 2) / std::sqrt(z));
    const int64_t X = p ? shl(xn, 1) : xn;
    int64_t W = Y0;
    if (!inverse) W = sB >= bw + m ? shl(wmul(X, Y0), sB - bw - m) : sar(wmul(X, Y0), bw + m - sB);
    const int64_t Xs = bw - 2 <= sB ? shl(X, sB + 2 - bw) : sar(X, bw - 2 - sB);
    const int64_t D = sar(wmul(wmul(Y0, Y0), Xs), 2 * m + 4);
    const int64_t g = static_cast<int64_t>(three_halves - static_cast<double>(D));
    int64_t R = sar(wmul(W, g), inverse ? m + 3 : sB + 1);
    if (two_steps) {
      const int64_t D2 = sar(wmul(D, sar(wmul(g, g), sB + 2)), sB);
      const int64_t g2 = static_cast<int64_t>(three_halves - static_cast<double>(D2));
      R = sar(wmul(R, g2), sB + 1);
    }
    B[i] = cut32(sar(shl(R, e), h));
    const double real = static_cast<double>(x) / pow2(sA);
    err += abs_diff(truncate_ref((inverse ? 1.0 / std::sqrt(real) : std::sqrt(real)) * pow2(sB)), B[i]);
  }
  report_error("Sqrt Average Error: ", err, n);
}

// Division with denominators in [1, 2) at scale 2^sB: a reciprocal from a two-entry linear table
// indexed by m bits of the denominator, and above scale 18 one Newton correction.
void divide(const int64_t* A, const int64_t* B, int64_t n, int sA, int sB, int sC, int64_t* C) {
  const int m = sC > 18 ? static_cast<int>(std::ceil((std::ceil(sC * 0.5) - 2) * 0.5))
                        : static_cast<int>(std::ceil((sC - 2) * 0.5));
  VESK_ASSERT(m <= KKOT_LIMIT);
  VESK_ASSERT(sB >= m);
  // The two table entries for each value f of the m bits below the denominator's leading one.
  const int64_t entries = shl(1, m);
  std::vector<int64_t> A0(entries > 0 ? entries : 0), A1(A0.size());
  for (int64_t f = 0; f < static_cast<int64_t>(A0.size()); ++f) {
    const double v = 1.0 + f / pow2(m);
    const double u = (v + pow2(-m)) * v;
    A1[f] = static_cast<int64_t>(pow2(m + 3) / u);
    A0[f] = static_cast<int64_t>(((pow2(-(m + 1)) + std::sqrt(u)) / u) * pow2(2 * m + 2));
  }
  const int64_t low_mask = shl(1, sB - m) - 1;
  int64_t err = 0;
  for (int64_t i = 0; i < n; ++i) {
    VESK_ASSERT((B[i] >= (1LL << sB)) && (B[i] < (2LL << sB)));
    const int64_t b = B[i];
    const int64_t f = sar(b, sB - m) & (entries - 1);
    const int64_t w = sar(wsub(shl(A0[f], sB + 1 - m), wmul(A1[f], b & low_mask)), sB + m + 3 - sC);
    int64_t q = sar(wmul(A[i], w), sA);
    if (sC > 18) {
      const int64_t e = sar(wmul(w, b), sB);
      q = sar(wmul(q, wsub(shl(1, sC + 1), e)), sC);
    }
    C[i] = cut32(q);
    const double ref = (static_cast<double>(A[i]) / pow2(sA)) / (static_cast<double>(b) / pow2(sB)) * pow2(sC);
    err += abs_diff(truncate_ref(ref), C[i]);
  }
  report_error("Div Average Error: ", err, n);
}

// exp(x) for x <= 0 from one table per 8-bit digit of -x, the digit factors multiplied up a tree.
void exp_lookup(const int64_t* A, int64_t n, int bw, int sA, int sB, int64_t* B, int sD) {
  VESK_ASSERT(bw >= 1);
  const int digits = static_cast<int>(std::ceil(bw / 8.0));
  std::vector<int64_t> table(static_cast<size_t>(digits) * 256), T(digits);
  for (int j = 0; j < digits; ++j)
    for (int d = 0; d < 256; ++d)
      table[j * 256 + d] = static_cast<int64_t>(std::exp(-d * pow2(8 * j - sA)) * pow2(sB));
  int64_t err = 0;
  for (int64_t i = 0; i < n; ++i) {
    VESK_ASSERT(A[i] <= 0);
    const int64_t y = wneg(A[i]);
    for (int j = 0; j < digits; ++j) T[j] = table[j * 256 + (sar(y, 8 * j) & 255)];
    for (int s = 1; s < digits; s *= 2)
      for (int k = s; k < digits; k += 2 * s) T[k - s] = sar(wmul(T[k], T[k - s]), sB);
    B[i] = cut32(sar(T[0], sD));
    err += abs_diff(truncate_ref(std::exp(static_cast<double>(A[i]) / pow2(sA)) * pow2(sB)), B[i]);
  }
  report_error("Exp Average Error: ", err, n);
}

// -|x|, the argument whose exponential the sigmoid and tanh look up.
std::vector<int64_t> negated_magnitudes(const int64_t* A, int64_t n) {
  std::vector<int64_t> X(n);
  for (int64_t i = 0; i < n; ++i) X[i] = A[i] < 0 ? A[i] : wneg(A[i]);
  return X;
}

// one + E, kept below 2 at scale 2^sB so that it is a valid denominator.
std::vector<int64_t> one_plus(const std::vector<int64_t>& E, int sB) {
  const int64_t one = int64_t{1} << sB;
  std::vector<int64_t> den(E.size());
  for (size_t i = 0; i < E.size(); ++i) den[i] = wadd(one, E[i]) - (E[i] == one ? 1 : 0);
  return den;
}

}  // namespace

// ---------------------------------------------------------------- exact integer layers

void cleartext_MatAdd(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb, int32_t sc,
                      int32_t f) {
  add_or_sub(C, count(I, J), sa, sb, sc, f, false, [&](int64_t i) { return A[i]; }, [&](int64_t i) { return B[i]; });
}

void cleartext_MatSub(int64_t* A, const int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                      int32_t sc, int32_t f) {
  add_or_sub(C, count(I, J), sa, sb, sc, f, true, [&](int64_t i) { return A[i]; }, [&](int64_t i) { return B[i]; });
}

void cleartext_MatAddBroadCastA(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                                int32_t sc, int32_t f) {
  add_or_sub(C, count(I, J), sa, sb, sc, f, false, [&](int64_t) { return A[0]; }, [&](int64_t i) { return B[i]; });
}

void cleartext_MatAddBroadCastB(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                                int32_t sc, int32_t f) {
  add_or_sub(C, count(I, J), sa, sb, sc, f, false, [&](int64_t i) { return A[i]; }, [&](int64_t) { return B[0]; });
}

void cleartext_MatSubBroadCastA(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                                int32_t sc, int32_t f) {
  add_or_sub(C, count(I, J), sa, sb, sc, f, true, [&](int64_t) { return A[0]; }, [&](int64_t i) { return B[i]; });
}

void cleartext_MatSubBroadCastB(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                                int32_t sc, int32_t f) {
  add_or_sub(C, count(I, J), sa, sb, sc, f, true, [&](int64_t i) { return A[i]; }, [&](int64_t) { return B[0]; });
}

void cleartext_ScalarMul(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                         int32_t f) {
  const int32_t d = divisors(sb, f, sa);
  for (int64_t i = 0, n = count(I, J); i < n; ++i) C[i] = cut32(wmul(A[0], B[i]) / d);
}

void cleartext_MulCir(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb, int32_t f) {
  const int32_t d = divisors(sb, f, sa);
  for (int64_t i = 0, n = count(I, J); i < n; ++i) C[i] = cut32(wmul(A[i], B[i]) / d);
}

void cleartext_AddOrSubCir4D(int64_t* A, int64_t* B, int64_t* X, int32_t N, int32_t H, int32_t W, int32_t C,
                             int32_t sa, int32_t sb, int32_t sc, bool add, int32_t f) {
  add_or_sub(X, count(N, H) * W * C, sa, sb, sc, f, !add, [&](int64_t i) { return A[i]; },
             [&](int64_t i) { return B[i % C]; });
}

void cleartext_Relu6(int64_t* A, int64_t* B, int32_t N, int32_t H, int32_t W, int32_t C, int64_t six, int32_t f) {
  for (int64_t i = 0, n = count(N, H) * W * C; i < n; ++i) {
    const int64_t v = A[i] < 0 ? 0 : A[i];
    B[i] = (v < six ? v : six) / f;
  }
}

void cleartext_BNorm(int64_t* A, int64_t* M, int64_t* Bias, int64_t* B, int32_t I, int32_t J, int32_t tA,
                     int32_t tBias, int32_t tB) {
  auto sh = [](int64_t x, int t) { return t >= 1 ? div_pow2(x, t) : shl(x, -t); };
  for (int32_t i = 0; i < I; ++i)
    for (int32_t j = 0; j < J; ++j) {
      const int64_t idx = count(i, J) + j;
      B[idx] = cut32(sh(wmul(wadd(sh(A[idx], tA), sh(Bias[j], tBias)), M[j]), tB));
    }
}

void cleartext_MatMul(int64_t* A, int64_t* B, int64_t* C, int64_t* /*scratch*/, int32_t I, int32_t J, int32_t K,
                      int32_t sa, int32_t sb, int32_t e, int32_t /*n*/, int32_t f) {
  VESK_ASSERT(J >= 1);  // ceil(log2 J) is not defined for an empty product
  const SumTruncation finish(J, e, sa, sb, f);
  for (int32_t i = 0; i < I; ++i)
    for (int32_t k = 0; k < K; ++k) {
      int64_t t = 0;
      for (int32_t j = 0; j < J; ++j) t = wadd(t, wmul(A[count(i, J) + j], B[count(j, K) + k]));
      C[count(i, K) + k] = finish(t);
    }
}

void cleartext_AdjustScaleShr(int64_t* A, int32_t I, int32_t J, int32_t s) {
  for (int64_t i = 0, n = count(I, J); i < n; ++i) A[i] /= s;
}

void cleartext_MaxPool2D(int64_t* A, int32_t I, int32_t J, int64_t* B) {
  VESK_ASSERT(I <= 0 || J >= 1);  // every row needs a first element
  for (int32_t i = 0; i < I; ++i) {
    const int64_t* row = A + count(i, J);
    int64_t m = row[0];
    for (int32_t j = 0; j < J; ++j)
      if (wsub(m, row[j]) <= 0) m = row[j];
    B[i] = m;
  }
}

void cleartext_ArgMax(int64_t* A, int32_t I, int32_t J, int32_t* out) {
  out[0] = 0;
  if (I <= 0 || J <= 0) return;
  int64_t best = A[0];
  for (int64_t i = 1, n = count(I, J); i < n; ++i)
    if (A[i] > best) {
      best = A[i];
      out[0] = static_cast<int32_t>(i);
    }
}

// ---------------------------------------------------------------- convolution and block

void cleartext_Convolution(int64_t* A, int64_t* F, int64_t* Out, int64_t* /*scratch*/, int32_t N, int32_t H,
                           int32_t W, int32_t CI, int32_t FH, int32_t FW, int32_t CIG, int32_t COG, int32_t HOUT,
                           int32_t WOUT, int32_t padTop, int32_t padBottom, int32_t padLeft, int32_t padRight,
                           int32_t strideH, int32_t strideW, int32_t dilationH, int32_t dilationW, int32_t G,
                           int32_t sa, int32_t sb, int32_t e, int32_t /*unused*/, int32_t f) {
  // An even filter would have FH + 1 taps, more than the products of one output value.
  VESK_ASSERT(FH % 2 == 1);
  VESK_ASSERT(FW % 2 == 1);
  const int64_t P = count(FH, FW) * CIG;
  VESK_ASSERT(P >= 1);
  VESK_ASSERT(strideH >= 1 && strideW >= 1);
  const int hh = (FH - 1) / 2, hw = (FW - 1) / 2;
  const int y0 = dilationH * hh - padTop, y_end = H + padBottom - dilationH * hh;
  const int x0 = dilationW * hw - padLeft, x_end = W + padRight - dilationW * hw;
  const int rows = window_count(y0, y_end, strideH), cols = window_count(x0, x_end, strideW);
  VESK_ASSERT(rows <= HOUT && cols <= WOUT);  // every visited window has its place in Out
  const SumTruncation finish(P, e, sa, sb, f);
  const int64_t CO = count(G, COG);
  for (int32_t n = 0; n < N; ++n)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const int y = y0 + r * strideH, x = x0 + c * strideW;
        int64_t* out = Out + ((count(n, HOUT) + r) * WOUT + c) * CO;
        for (int32_t g = 0; g < G; ++g)
          for (int32_t k = 0; k < COG; ++k) {
            int64_t t = 0;
            for (int l = -hh; l <= hh; ++l) {
              const int iy = y + l * dilationH;
              if (iy < 0 || iy >= H) continue;  // taps in the padding contribute 0
              for (int m = -hw; m <= hw; ++m) {
                const int ix = x + m * dilationW;
                if (ix < 0 || ix >= W) continue;
                const int64_t* a = A + ((count(n, H) + iy) * W + ix) * CI + count(g, CIG);
                const int64_t* fk = F + ((count(g, FH) + l + hh) * FW + m + hw) * CIG * COG + k;
                for (int32_t ci = 0; ci < CIG; ++ci) t = wadd(t, wmul(a[ci], fk[count(ci, COG)]));
              }
            }
            out[count(g, COG) + k] = finish(t);
          }
      }
}

void cleartext_MBConv(int64_t* A, int64_t* F1, int64_t* M1, int64_t* B1, int64_t* F2, int64_t* M2, int64_t* B2,
                      int64_t* F3, int64_t* M3, int64_t* B3, int64_t* Out, int64_t* X, int64_t* T, int64_t* /*U*/,
                      int32_t N, int32_t H, int32_t W, int32_t Cin, int32_t Ct, int32_t FH, int32_t FW, int32_t Cout,
                      int32_t Hout, int32_t Wout, int32_t padTop, int32_t padBottom, int32_t padLeft,
                      int32_t padRight, int32_t strideH, int32_t strideW, int32_t r1, int32_t r2, int32_t r3,
                      int64_t c1, int64_t c2, int64_t d1, int64_t d2, int64_t d3, int64_t d4, int64_t d5, int64_t d6,
                      int64_t d7, int64_t d8, int64_t d9, int64_t u1, int64_t u2, int64_t u3, int64_t u4, int64_t u5,
                      int64_t u6, int64_t u7, int64_t u8, int64_t u9) {
  VESK_ASSERT(FH % 2 == 1);
  VESK_ASSERT(FW % 2 == 1);
  VESK_ASSERT(strideH >= 1 && strideW >= 1);
  const int hh = (FH - 1) / 2, hw = (FW - 1) / 2;
  // Output row r reads input rows k0 = r·strideH - padTop to k0 + FH - 1; column q is centred on x.
  const int rows = window_count(hh - padTop, H + padBottom - hh, strideH);
  const int cols = window_count(hw - padLeft, W + padRight - hw, strideW);
  VESK_ASSERT(rows <= Hout && cols <= Wout);  // every visited window has its place in Out
  std::vector<int64_t> own_X, own_T;
  if (X == nullptr) own_X.resize(static_cast<size_t>(count(FH, W) * Ct)), X = own_X.data();
  if (T == nullptr) own_T.resize(static_cast<size_t>(Ct)), T = own_T.data();
  auto clip = [](int64_t v, int64_t top) { return v < 0 ? 0 : (v > top ? top : v); };

  for (int32_t n = 0; n < N; ++n) {
    // Expansion of input row j into ring slot j mod FH.
    auto expand_row = [&](int j) {
      int64_t* x_row = X + count(j % FH, W) * Ct;
      for (int32_t w = 0; w < W; ++w) {
        const int64_t* a = A + ((count(n, H) + j) * W + w) * Cin;
        for (int32_t l = 0; l < Ct; ++l) {
          int64_t s1 = 0;
          for (int32_t ci = 0; ci < Cin; ++ci) s1 = wadd(s1, wmul(a[ci], F1[count(ci, Ct) + l]));
          const int64_t v = wmul(wadd(wmul(sar(s1, r1), u1) / d1, wmul(u2, B1[l]) / d2), M1[l]);
          x_row[count(w, Ct) + l] = cut32(wmul(u3, clip(v, c1)) / d3);
        }
      }
    };
    int next_row = padTop > 0 ? 0 : -padTop;
    for (int r = 0; r < rows; ++r) {
      const int k0 = r * strideH - padTop;
      // The ring must hold rows k0 .. k0 + FH - 1: rows before k0 would be overwritten unread, rows
      // from H on are never read.
      if (next_row < k0) next_row = k0;
      for (; next_row <= k0 + FH - 1 && next_row < H; ++next_row) expand_row(next_row);
      for (int q = 0; q < cols; ++q) {
        const int x_left = q * strideW - padLeft;  // column of the window's first tap
        for (int32_t l = 0; l < Ct; ++l) {
          int64_t s2 = 0;
          for (int kr = 0; kr < FH; ++kr) {
            const int k = k0 + kr;
            if (k < 0 || k >= H) continue;
            const int64_t* x_row = X + count(k % FH, W) * Ct;
            for (int cc = 0; cc < FW; ++cc) {
              const int col = x_left + cc;
              if (col < 0 || col >= W) continue;
              s2 = wadd(s2, wmul(x_row[count(col, Ct) + l], F2[(count(l, FH) + kr) * FW + cc]));
            }
          }
          const int64_t v = wmul(wadd(wmul(sar(s2, r2), u4) / d4, wmul(u5, B2[l]) / d5), M2[l]);
          T[l] = cut32(wmul(u6, clip(v, c2)) / d6);
        }
        int64_t* out = Out + ((count(n, Hout) + r) * Wout + q) * Cout;
        for (int32_t o = 0; o < Cout; ++o) {
          int64_t s3 = 0;
          for (int32_t l = 0; l < Ct; ++l) s3 = wadd(s3, wmul(T[l], F3[count(l, Cout) + o]));
          const int64_t v = wadd(wmul(sar(s3, r3), u7) / d7, wmul(u8, B3[o]) / d8);
          out[o] = cut32(wmul(wmul(v, M3[o]), u9) / d9);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- approximations

void cleartext_sqrt(int64_t* A, int32_t I, int32_t J, int32_t pA, int32_t pB, int32_t bw, int32_t /*unused*/,
                    int64_t* B, bool inverse) {
  sqrt_core(A, count(I, J), scale_of(pA), scale_of(pB), bw, B, inverse);
}

void cleartext_div(int64_t* A, int64_t* B, int32_t I, int32_t J, int32_t pA, int32_t pB, int32_t pC, int64_t* C,
                   bool normalise) {
  // The normalising form would take the leading bit from the numerator but mask with the
  // denominator's scale; no caller uses it.
  VESK_ASSERT(!normalise);
  divide(A, B, count(I, J), scale_of(pA), scale_of(pB), scale_of(pC), C);
}

void cleartext_Exp_lookup(int64_t* A, int32_t I, int32_t J, int bw, int32_t pA, int32_t pB, int64_t* B,
                          int32_t pD) {
  exp_lookup(A, count(I, J), bw, scale_of(pA), scale_of(pB), B, scale_of(pD));
}

void cleartext_Sigmoid(int64_t* A, int32_t I, int32_t J, int32_t pA, int32_t pB, int32_t bw, int32_t bwOut,
                       int64_t* B) {
  const int64_t n = count(I, J);
  const int sA = scale_of(pA), sB = scale_of(pB);
  const std::vector<int64_t> X = negated_magnitudes(A, n);
  std::vector<int64_t> E(n), Q(n);
  exp_lookup(X.data(), n, bw, sA, sB, E.data(), 0);  // exp(-|x|) at scale 2^sB
  const std::vector<int64_t> num(n, 1), den = one_plus(E, sB);
  divide(num.data(), den.data(), n, 0, sB, sB, Q.data());  // 1 / (1 + exp(-|x|))
  const int64_t mask = bwOut >= 64 ? -1 : shl(1, bwOut) - 1;
  int64_t err = 0;
  for (int64_t i = 0; i < n; ++i) {
    // sigmoid(x) = exp(x) · sigmoid(-x) for a negative x
    const int64_t v = A[i] < 0 ? sar(wmul(Q[i], E[i]), sB) : Q[i];
    B[i] = v & mask;
    err += abs_diff(truncate_ref(1.0 / (std::exp(-static_cast<double>(A[i]) / pow2(sA)) + 1.0) * pow2(sB)), B[i]);
  }
  report_error("Sigmoid Average Error: ", err, n);
}

void cleartext_TanH(int64_t* A, int32_t I, int32_t J, int64_t pA, int64_t pB, int32_t bw, int32_t /*unused*/,
                    int64_t* B) {
  const int64_t n = count(I, J);
  const int sA = scale_of(pA), sB = scale_of(pB);
  const std::vector<int64_t> X = negated_magnitudes(A, n);
  std::vector<int64_t> E(n), Q(n);
  // Half the input divisor doubles the argument: E = exp(-2|x|). Both divisors go as 32-bit values.
  exp_lookup(X.data(), n, bw, scale_of(static_cast<int32_t>(pA / 2)), scale_of(static_cast<int32_t>(pB)), E.data(),
             0);
  const int64_t one = int64_t{1} << sB;
  std::vector<int64_t> num(n);
  for (int64_t i = 0; i < n; ++i) num[i] = wsub(one, E[i]);
  const std::vector<int64_t> den = one_plus(E, sB);
  divide(num.data(), den.data(), n, sB, sB, sB, Q.data());  // (1 - e^-2|x|) / (1 + e^-2|x|)
  int64_t err = 0;
  for (int64_t i = 0; i < n; ++i) {
    B[i] = A[i] < 0 ? cut32(wneg(Q[i])) : cut32(Q[i]);
    err += abs_diff(truncate_ref(std::tanh(static_cast<double>(A[i]) / pow2(sA)) * pow2(sB)), B[i]);
  }
  report_error("TanH Average Error: ", err, n);
}

void cleartext_NormaliseL2(int64_t* A, int64_t* B, int32_t N, int32_t H, int32_t W, int32_t C, int32_t a, int32_t t,
                           int32_t bw, int32_t /*unused*/) {
  const int64_t rows = count(N, H) * W;
  std::vector<int64_t> S(rows), R(rows);
  for (int64_t r = 0; r < rows; ++r) {
    int64_t s = 0;
    for (int32_t c = 0; c < C; ++c) s = wadd(s, sar(wmul(A[r * C + c], A[r * C + c]), 2 * t));
    S[r] = s;
  }
  // S is the squared norm at scale 2^(-2(a + t)); its inverse root comes at scale 2^(t - 1).
  sqrt_core(S.data(), rows, -2 * (a + t), t - 1, bw, R.data(), true);
  for (int64_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < C; ++c) B[r * C + c] = div_pow2(wmul(A[r * C + c], R[r]), t);
}

void cleartext_NormaliseL2_lumbra(int64_t* A, int64_t* B, int32_t N, int32_t H, int32_t W, int32_t C, int32_t a,
                                  int32_t t) {
  const int32_t d = static_cast<int32_t>(cut32(shl(1, t)));
  const int32_t target = static_cast<int32_t>(cut32(shl(1, -2 * a - 2)));
  const int64_t rows = count(N, H) * W;
  for (int64_t r = 0; r < rows; ++r) {
    uint32_t g = 0;  // 32-bit sum of 32-bit terms, as the integer variant of the secure layer
    for (int32_t c = 0; c < C; ++c) {
      const uint32_t v = static_cast<uint32_t>(A[r * C + c]);
      const int32_t sq = static_cast<int32_t>(v * v);
      g += static_cast<uint32_t>((sq >> t) / d);
    }
    const int64_t g64 = static_cast<int32_t>(g);
    int32_t lo = 1, hi = d - 1;
    while (hi > lo + 1) {
      const int32_t mid = (lo + hi) >> 1;
      if (target >= wmul(wmul(g64, mid), mid)) lo = mid;
      else hi = mid;
    }
    for (int32_t c = 0; c < C; ++c) B[r * C + c] = wmul(A[r * C + c] / d, lo);
  }
}
