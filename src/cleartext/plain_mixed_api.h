#pragma once
// The mixed-width fixed-point layers computed in the clear on 64-bit integers, with the truncations
// and approximations of the secure interface, for checking a network's fixed-point arithmetic.
// No peer, channel or cryptography: every function works on the caller's arrays only.
//
// Conventions of every function:
// - Matrices and tensors are flat row-major int64_t arrays (N x H x W x C: channels last);
//   dimensions and counts are int32_t. Outputs are arrays the caller provides.
// - A scale argument is the divisor 2^s itself (a power of two >= 1); where the exponent is needed
//   it is the integer part of log2 of the divisor.
// - "÷" is signed division truncating toward zero (-5 ÷ 4 = -1), never a shift; ">>" is
//   arithmetic. Sums and products wrap in 64 bits; a product of divisors is a 32-bit int.
// - int32(x) is the low 32 bits of x read as signed, stored sign-extended.
//
// The approximated functions (sqrt, div, Exp_lookup, Sigmoid, TanH, NormaliseL2) print their
// average absolute error, in units of the output's last bit, when the process-wide `party` is 2.
#include <cstdint>

// This process's role (1 = server, 2 = client), defined by the calling program.
extern int party;

// ---- Exact integer layers ----

// C = int32((a ÷ (sa·sc) ± b ÷ (sb·sc)) ÷ f) element by element; the BroadCast forms take A[0]
// (BroadCastA) or B[0] (BroadCastB) for every element.
void cleartext_MatAdd(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb, int32_t sc,
                      int32_t f);
void cleartext_MatSub(int64_t* A, const int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                      int32_t sc, int32_t f);
void cleartext_MatAddBroadCastA(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                                int32_t sc, int32_t f);
void cleartext_MatAddBroadCastB(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                                int32_t sc, int32_t f);
void cleartext_MatSubBroadCastA(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                                int32_t sc, int32_t f);
void cleartext_MatSubBroadCastB(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb,
                                int32_t sc, int32_t f);
// C = int32((A[0]·b) ÷ (sb·f·sa)).
void cleartext_ScalarMul(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb, int32_t f);
// C = int32((a·b) ÷ (sb·f·sa)).
void cleartext_MulCir(int64_t* A, int64_t* B, int64_t* C, int32_t I, int32_t J, int32_t sa, int32_t sb, int32_t f);

// X[n][h][w][c] = int32((A[n][h][w][c] ÷ (sa·sc) ± B[c] ÷ (sb·sc)) ÷ f), + when add is true.
void cleartext_AddOrSubCir4D(int64_t* A, int64_t* B, int64_t* X, int32_t N, int32_t H, int32_t W, int32_t C,
                             int32_t sa, int32_t sb, int32_t sc, bool add, int32_t f);
// B = min(max(A, 0), six) ÷ f, kept in 64 bits.
void cleartext_Relu6(int64_t* A, int64_t* B, int32_t N, int32_t H, int32_t W, int32_t C, int64_t six, int32_t f);
// B[i][j] = int32(sh((sh(A[i][j], tA) + sh(Bias[j], tBias))·M[j], tB)), where the shift counts are
// signed: sh(x, t) = x ÷ 2^t for t >= 1 and x << -t for t <= 0.
void cleartext_BNorm(int64_t* A, int64_t* M, int64_t* Bias, int64_t* B, int32_t I, int32_t J, int32_t tA,
                     int32_t tBias, int32_t tB);
// C (I x K) = A (I x J) · B (J x K): each dot product is shifted right by L = ceil(log2 J), then
// divided by 2^(e + log2 sa + log2 sb + log2 f - L), or shifted left where that is negative.
// scratch and n are not read. Requires J >= 1.
void cleartext_MatMul(int64_t* A, int64_t* B, int64_t* C, int64_t* scratch, int32_t I, int32_t J, int32_t K,
                      int32_t sa, int32_t sb, int32_t e, int32_t n, int32_t f);
// A = A ÷ s in place.
void cleartext_AdjustScaleShr(int64_t* A, int32_t I, int32_t J, int32_t s);
// B[i] = the largest value of row i, compared by the sign of the wrapped difference as the secure
// layer does.
void cleartext_MaxPool2D(int64_t* A, int32_t I, int32_t J, int64_t* B);
// out[0] = the row-major index of the first largest element (0 for an empty matrix).
void cleartext_ArgMax(int64_t* A, int32_t I, int32_t J, int32_t* out);

// ---- Convolution and inverted-residual block (odd filter sizes only) ----

// Grouped, strided, dilated convolution: A is N x H x W x CI, F is G x FH x FW x CIG x COG, Out is
// N x HOUT x WOUT x (G·COG). Taps in the padding contribute 0. Each sum of P = FH·FW·CIG products
// is truncated as in cleartext_MatMul. The scratch pointer and the argument after e are not read.
void cleartext_Convolution(int64_t* A, int64_t* F, int64_t* Out, int64_t* scratch, int32_t N, int32_t H, int32_t W,
                           int32_t CI, int32_t FH, int32_t FW, int32_t CIG, int32_t COG, int32_t HOUT, int32_t WOUT,
                           int32_t padTop, int32_t padBottom, int32_t padLeft, int32_t padRight, int32_t strideH,
                           int32_t strideW, int32_t dilationH, int32_t dilationW, int32_t G, int32_t sa, int32_t sb,
                           int32_t e, int32_t unused, int32_t f);

// Inverted-residual block: 1 x 1 expansion (F1: Cin x Ct) with batch normalisation (M1, B1) and a
// rectifier clipped to c1, FH x FW depthwise convolution (F2: Ct x FH x FW) with (M2, B2) clipped to
// c2, 1 x 1 projection (F3: Ct x Cout) with (M3, B3). r1..r3 are pre-shifts, d1..d9 divisors and
// u1..u9 multipliers of the three stages. X (at least FH·W·Ct values) and T (Ct values) are working
// space, allocated here when null; U is not read.
void cleartext_MBConv(int64_t* A, int64_t* F1, int64_t* M1, int64_t* B1, int64_t* F2, int64_t* M2, int64_t* B2,
                      int64_t* F3, int64_t* M3, int64_t* B3, int64_t* Out, int64_t* X, int64_t* T, int64_t* U,
                      int32_t N, int32_t H, int32_t W, int32_t Cin, int32_t Ct, int32_t FH, int32_t FW, int32_t Cout,
                      int32_t Hout, int32_t Wout, int32_t padTop, int32_t padBottom, int32_t padLeft,
                      int32_t padRight, int32_t strideH, int32_t strideW, int32_t r1, int32_t r2, int32_t r3,
                      int64_t c1, int64_t c2, int64_t d1, int64_t d2, int64_t d3, int64_t d4, int64_t d5, int64_t d6,
                      int64_t d7, int64_t d8, int64_t d9, int64_t u1, int64_t u2, int64_t u3, int64_t u4, int64_t u5,
                      int64_t u6, int64_t u7, int64_t u8, int64_t u9);

// ---- Approximations of the secure lookup-table and Newton-step protocols ----

// B = sqrt(A), or 1/sqrt(A) when inverse, from scale pA to scale pB; inputs are non-negative
// values of width bw. sqrt(0) = 0; the inverse of 0 is 2^31 - 1, the largest output.
void cleartext_sqrt(int64_t* A, int32_t I, int32_t J, int32_t pA, int32_t pB, int32_t bw, int32_t unused, int64_t* B,
                    bool inverse);
// C = A / B at scale pC; every denominator lies in [1, 2) at its scale pB. normalise must be false.
void cleartext_div(int64_t* A, int64_t* B, int32_t I, int32_t J, int32_t pA, int32_t pB, int32_t pC, int64_t* C,
                   bool normalise);
// B = exp(A) >> log2 pD for A <= 0 of width bw >= 1, from scale pA to scale pB, by 8-bit digits.
void cleartext_Exp_lookup(int64_t* A, int32_t I, int32_t J, int bw, int32_t pA, int32_t pB, int64_t* B, int32_t pD);
// B = 1 / (1 + exp(-A)) at scale pB, masked to bwOut bits.
void cleartext_Sigmoid(int64_t* A, int32_t I, int32_t J, int32_t pA, int32_t pB, int32_t bw, int32_t bwOut,
                       int64_t* B);
// B = tanh(A) at scale pB.
void cleartext_TanH(int64_t* A, int32_t I, int32_t J, int64_t pA, int64_t pB, int32_t bw, int32_t unused, int64_t* B);
// Each row of C channels divided by its L2 norm; A holds values times 2^(-a), t is the shift of the
// square sum. A zero row gives zeros.
void cleartext_NormaliseL2(int64_t* A, int64_t* B, int32_t N, int32_t H, int32_t W, int32_t C, int32_t a, int32_t t,
                           int32_t bw, int32_t unused);
// The integer variant: the inverse norm by binary search, no report.
void cleartext_NormaliseL2_lumbra(int64_t* A, int64_t* B, int32_t N, int32_t H, int32_t W, int32_t C, int32_t a,
                                  int32_t t);
