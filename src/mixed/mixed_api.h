#pragma once
// The mixed-width fixed-point interface: every secret value is a flat array of 64-bit words, the
// calling party's share modulo 2^bw, with a bit width and a scale for each operand; products and
// comparisons run over OT on each worker thread's building blocks.
//
// A generated program sets party, port, address and num_threads, calls initialize(), the layer
// functions in the same order and with the same public arguments on both machines, and finalize().
// The channels, OT bundles, shared counters and funcSSCons come from the uniform interface
// (uniform_api.h); the building-block objects below are this module's own variables, defined by
// the calling program (or by linking mixed_globals).
//
// Core forms take word arrays; signed forms take int64_t arrays, mask each input to its width,
// turn each scale divisor (a positive power of two) into a shift and write the output sign-extended
// from its width. The cores overwrite their inputs A and B with intermediate values (MatAdd,
// AddOrSubCir, MatAddBroadCast): callers that need them keep a copy.
#include <cstdint>
#include <vector>

#include "building-blocks/aux-protocols.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "math/math-functions.h"
#include "ot-products/linear-ot.h"
#include "uniform/uniform_api.h"

extern AuxProtocols* auxArr[MAX_THREADS];
extern Truncation* truncationArr[MAX_THREADS];
extern XTProtocol* xtArr[MAX_THREADS];
extern LinearOT* multArr[MAX_THREADS];
extern MathFunctions* mathArr[MAX_THREADS];
// Thread 0's objects, used by the layers that run on the calling thread.
extern AuxProtocols* aux;
extern Truncation* truncation;
extern XTProtocol* xt;
extern LinearOT* mult;
extern MathFunctions* math;

// Start-up and end of run. num_threads must lie in 1..16. initialize runs no base OT: every OT
// instance sets itself up on its first use. finalize prints the statistics, lets ALICE print both
// sides' traffic, frees each thread's first channel, OT bundle and building blocks and leaves
// their pointers null (the IOPacks and their other channels stay open).
void initialize();
void finalize();

// Chunk sizes for `total` instances over at most `threads` threads, at least min_chunk each where
// possible: each total / n, the last one the remainder.
std::vector<int> divide_instances(int threads, int total, int min_chunk);

// Conversions. typecast_from_uint64 reads the low bw bits as a two's-complement number.
void typecast_to_uint64(int64_t* in, uint64_t* out, int I, int J, int bw);
void typecast_from_uint64(uint64_t* in, int64_t* out, int I, int J, int bw);

// Opens shares to BOB on thread 0's first channel: BOB gets the values, ALICE zeros. The signed
// outputs are sign-extended from bw bits. Not while a layer's workers use the channel.
void reconstruct(int n, uint64_t* x, uint64_t* y, int bw);
void reconstruct(int64_t* x, int64_t* y, int I, int J, int bw);
void reconstruct(uint64_t* x, int64_t* y, int I, int J, int bw);
// Opens x to BOB, who prints the signed values on one line.
void output_vector(int64_t* x, int I, int J, int bw);
// 2^k, 1 for k <= 0; k <= 62.
int64_t pow_2(int k);

// Element-wise layers, on the calling thread with thread 0's objects unless stated. Divisions by
// powers of two round toward zero; shifts must stay at most the division's width - 2.
//
// B = A / 2^shift at width bw; A and B may be one array.
void AdjustScaleShr(uint64_t* A, uint64_t* B, int32_t I, int32_t J, int32_t bw, int32_t shift);
// A = A / divisor in place, the shift rounded up to ceil(log2 divisor).
void AdjustScaleShr(int32_t I, int32_t J, int32_t divisor, int64_t bw, int64_t* A);
// A = A * factor, locally on each share.
void AdjustScaleShl(int64_t I, int64_t J, int64_t factor, int64_t* A);

// C = ((A / 2^(sA+sC)) + (B / 2^(sB+sC))) / 2^sD, formed in bwTemp bits and returned in bwC bits.
// bwA, bwB, bwC <= bwTemp <= 64. A subroutine call keeps no statistics.
void MatAdd(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB, int32_t bwC,
            int32_t bwTemp, int32_t sA, int32_t sB, int32_t sC, int32_t sD, bool subroutine);
void MatAdd(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA, int64_t bwB,
            int64_t bwTemp, int64_t bwC, int64_t* A, int64_t* B, int64_t* C, bool verbose);
void MatSub(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA, int64_t bwB,
            int64_t bwTemp, int64_t bwC, int64_t* A, int64_t* B, int64_t* C);
void MatAdd4(int N, int H, int W, int C, int dA, int dB, int dC, int dD, int bwA, int bwB, int bwTemp, int bwC,
             int64_t* A, int64_t* B, int64_t* X);

// MatAdd with one operand a public scalar that ALICE holds (element 0 of A or B; BOB's is
// ignored), scaled by ALICE in the clear.
void MatAddBroadCast(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB,
                     int32_t bwC, int32_t bwTemp, int32_t sA, int32_t sB, int32_t sC, int32_t sD, bool scalarIsA);
void MatAddBroadCastA(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA,
                      int64_t bwB, int64_t bwTemp, int64_t bwC, int64_t A, int64_t* B, int64_t* C, bool verbose);
void MatAddBroadCastB(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA,
                      int64_t bwB, int64_t bwTemp, int64_t bwC, int64_t* A, int64_t B, int64_t* C, bool verbose);
void MatSubBroadCastA(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA,
                      int64_t bwB, int64_t bwTemp, int64_t bwC, int64_t A, int64_t* B, int64_t* C);
void MatSubBroadCastB(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dC, int64_t dD, int64_t bwA,
                      int64_t bwB, int64_t bwTemp, int64_t bwC, int64_t* A, int64_t B, int64_t* C);

// A bias B of J entries added to (add) or subtracted from every row of the I x J matrix A.
void AddOrSubCir(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB,
                 int32_t bwC, int32_t bwTemp, int32_t sA, int32_t sB, int32_t sC, bool add, int32_t sD);
void AddOrSubCir4D(int N, int H, int W, int C, int dA, int dB, int dC, bool add, int dD, int bwA, int bwB,
                   int bwTemp, int bwC, int64_t* A, int64_t* B, int64_t* X);

// C = a * B / 2^(s1+s2+s3) with the public scalar a = A[0], a bwA-bit two's-complement number.
void ScalarMul(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB,
               int32_t bwTemp, int32_t bwC, int32_t s1, int32_t s2, int32_t s3);
void ScalarMul(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dD, int64_t bwA, int64_t bwB, int64_t bwTemp,
               int64_t bwC, int64_t A, int64_t* B, int64_t* C);

// C = A * B / (dA dB dD) element by element, both secret-shared, over the worker threads (at least
// 128 elements each); bwA + bwB <= 64, bwTemp is not used. The signed form passes its arrays as
// they are and leaves the unsigned bwC-bit words in C.
void MulCir(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dD, int64_t bwA, int64_t bwB, int64_t bwTemp,
            int64_t bwC, uint64_t* A, uint64_t* B, uint64_t* C);
void MulCir(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t dD, int64_t bwA, int64_t bwB, int64_t bwTemp,
            int64_t bwC, int64_t* A, int64_t* B, int64_t* C);

// Pooling, on the calling thread with a comparison object built for the call. Entries of a row
// (of A) must differ by less than 2^(bwA-1).
//
// B[r] = maximum of row r of the rows x cols matrix A, sign-extended or reduced to bwB bits.
void MaxPool2D(uint64_t* A, int rows, int cols, int bwA, int bwB, uint64_t* B);
void MaxPool2D(int rows, int cols, int bwA, int bwB, int64_t* A, int64_t* B);
// out[0] = row-major index of the maximum of the I*J elements (the first among equals), in bwB bits.
void ArgMax(uint64_t* A, int I, int J, int bwA, int bwB, uint64_t* out);
void ArgMax(int64_t I, int64_t J, int bwA, int bwB, int64_t* A, int64_t* out);

// Non-linear layers. Sigmoid, TanH and Sqrt split their elements over the worker threads (at least
// 128 each); the others run on the calling thread with thread 0's objects. Widths and scales must
// keep the ranges of MathFunctions (math-functions.h); dA, dB, dC are positive powers of two.
//
// B = 1/(1 + exp(-A)) (unsigned), tanh(A) (signed), sqrt(A) or with inverse 1/sqrt(A) (A > 0).
void Sigmoid(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, uint64_t* A, uint64_t* B);
void TanH(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, uint64_t* A, uint64_t* B);
void Sqrt(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, bool inverse, uint64_t* A,
          uint64_t* B);
void Sigmoid(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, int64_t* A, int64_t* B);
void TanH(int64_t I, int64_t J, int64_t dA, int64_t dB, int64_t bwA, int64_t bwB, int64_t* A, int64_t* B);
// The same with the scales given as exponents (2^s, 1 for s <= 0).
void Sigmoid(int32_t I, int32_t J, int32_t sA, int32_t sB, int32_t bwA, int32_t bwB, uint64_t* A, uint64_t* B);
void TanH(int32_t I, int32_t J, int32_t sA, int32_t sB, int32_t bwA, int32_t bwB, uint64_t* A, uint64_t* B);
void Sqrt(int32_t I, int32_t J, int32_t sA, int32_t sB, int32_t bwA, int32_t bwB, bool inverse, uint64_t* A,
          uint64_t* B);
// One worker's chunk of the threaded layers, on thread c's MathFunctions.
void Sigmoid_thread(int c, uint64_t* A, uint64_t* B, int count, int bwA, int bwB, int sA, int sB);
void TanH_thread(int c, uint64_t* A, uint64_t* B, int count, int bwA, int bwB, int sA, int sB);
void Sqrt_thread(int c, uint64_t* A, uint64_t* B, int count, int bwA, int bwB, int sA, int sB, bool inverse);

// B = exp(A) for A <= 0 (signed bwA bits, scale sA) into unsigned bwB bits at scale sB. No
// statistics.
void Exp(uint64_t* A, uint64_t* B, int32_t I, int32_t J, int32_t bwA, int32_t bwB, int32_t sA, int32_t sB);
void Exp(int32_t I, int32_t J, int32_t dA, int32_t dB, int32_t bw, int64_t* A, int64_t* B);
// C = A / B, A signed (bwA, sA), every divisor in [1, 2) at its scale: 2^sB <= B < 2^(sB+1). No
// statistics.
void Div(uint64_t* A, uint64_t* B, uint64_t* C, int32_t I, int32_t J, int32_t bwA, int32_t bwB, int32_t bwC,
         int32_t sA, int32_t sB, int32_t sC);
void Div(int32_t I, int32_t J, int32_t dA, int32_t dB, int32_t dC, int32_t bw, int64_t* A, int64_t* B, int64_t* C);
// B = min(max(A, 0), six) / 2^shift (max(A, 0) / 2^shift when six = 0), rounded down, in bwB <= bwA
// bits; six at A's scale and width.
void ReLU(uint64_t* A, uint64_t* B, int32_t I, int32_t J, int32_t bwA, int32_t bwB, uint64_t six, int32_t shift);
// The same on N*H*W rows of C channels, divided by dOut; six is passed as it is, unmasked.
void Relu6(int32_t N, int32_t H, int32_t W, int32_t C, int64_t six, int32_t dOut, int32_t bwA, int32_t bwB,
           int64_t* A, int64_t* B);
// Each row of the I x J matrix A (signed bwA bits, a word w standing for w * 2^e) divided by its
// Euclidean length, into B at one fractional bit fewer (scale -e - 1). B serves as scratch while A
// is still read, so A and B must be different arrays. A row whose squares vanish after the shift
// gives meaningless shares.
void NormaliseL2(uint64_t* A, uint64_t* B, int32_t I, int32_t J, int32_t bwA, int32_t e, int32_t shift);
void NormaliseL2(int32_t N, int32_t H, int32_t W, int32_t C, int32_t e, int32_t shift, int32_t bw, int64_t* A,
                 int64_t* B);

// Linear layers: the weights are ALICE's in the clear, and BOB's share of them must be zero. Each
// product's shares are taken modulo 2^(bwA + bwB), so a sum of J products must fit bwA + bwB signed
// bits; it is then divided by 2^S toward zero (or shifted left for S <= 0) and brought to bwC bits.
// Sizes, strides and groups must be positive and bwA + bwB + ceil(log2 J) at most 64: other shapes
// end the run on both parties before anything is sent.
//
// C (I x K) = A (I x J) x B (J x K), S = log2 dA + log2 dB + H1 + log2 dD - ceil(log2 J); rows split
// over the threads (at least 128 products' outputs each). Only a verbose call prints its line and
// keeps statistics. H2, bwTemp and D are not used.
void MatMul(int64_t I, int64_t J, int64_t K, int64_t dA, int64_t dB, int64_t H1, int64_t H2, int64_t dD,
            int32_t bwA, int32_t bwB, int32_t bwTemp, int32_t bwC, uint64_t* A, uint64_t* B, uint64_t* C,
            uint64_t* D, bool verbose);
void MatMul(int64_t I, int64_t J, int64_t K, int64_t dA, int64_t dB, int64_t H1, int64_t H2, int64_t dD,
            int32_t bwA, int32_t bwB, int32_t bwTemp, int32_t bwC, int64_t* A, int64_t* B, int64_t* C, int64_t* D,
            bool verbose);
// Grouped convolution of the N x H x W x CIN image A with the G x HF x WF x CINF x COUTF filter B
// (CINF = CIN / G) into N x HOUT x WOUT x (G*COUTF), zero padding, S = log2 dA + log2 dB + log2 dD - H2.
// Groups (G > 1) or output channels are split over the threads. The core ignores the dilations,
// bwTemp and H1; the signed form requires HDL = WDL = 1 and ignores D and the flag.
void Convolution(int32_t N, int32_t H, int32_t W, int32_t CIN, int32_t HF, int32_t WF, int32_t CINF, int32_t COUTF,
                 int32_t HOUT, int32_t WOUT, int32_t HPADL, int32_t HPADR, int32_t WPADL, int32_t WPADR, int32_t HSTR,
                 int32_t WSTR, int32_t HDL, int32_t WDL, int32_t G, int32_t bwA, int32_t bwB, int32_t bwC,
                 int32_t bwTemp, int32_t dA, int32_t dB, int32_t H1, int32_t H2, int32_t dD, uint64_t* A, uint64_t* B,
                 uint64_t* C);
void Convolution(int32_t N, int32_t H, int32_t W, int32_t CIN, int32_t HF, int32_t WF, int32_t CINF, int32_t COUTF,
                 int32_t HOUT, int32_t WOUT, int32_t HPADL, int32_t HPADR, int32_t WPADL, int32_t WPADR, int32_t HSTR,
                 int32_t WSTR, int32_t HDL, int32_t WDL, int32_t G, int32_t dA, int32_t dB, int32_t H1, int32_t H2,
                 int32_t dD, int32_t bwA, int32_t bwB, int32_t bwTemp, int32_t bwC, int64_t* A, int64_t* B, int64_t* C,
                 int64_t* D, bool unused);
// Per channel j of the I x J matrix A: B = ((A >> sA) + (bias >> sBNB)) * multiplier >> sOut, formed
// in bwTemp bits (a shift count of 0 or below multiplies by 2^-s) and returned in bwB bits; on the
// calling thread. The core overwrites A and bias with their shifted forms.
void BNorm(uint64_t* A, uint64_t* multiplier, uint64_t* bias, uint64_t* B, int32_t I, int32_t J, int32_t bwA,
           int32_t bwBNW, int32_t bwBNB, int32_t bwTemp, int32_t bwB, int32_t sA, int32_t sBNB, int32_t sOut);
void BNorm(int32_t I, int32_t J, int32_t sA, int32_t sBNB, int32_t sOut, int32_t bwA, int32_t bwBNW, int32_t bwBNB,
           int32_t bwTemp, int32_t bwB, int64_t* A, int64_t* multiplier, int64_t* bias, int64_t* B);
// Inverted bottleneck: 1x1 expansion (P2) -> BNorm (P3, P4) -> Relu6 -> depthwise HF x WF (P5) ->
// BNorm (P6, P7) -> Relu6 -> 1x1 projection (P8) -> BNorm (P9, P10) into P11. Each BNorm's shifts are
// log2 of the quotients of its divisors; a33 > 1 multiplies the first Relu6's output; a36 and P12 to
// P14 are not used.
void MBConv(int32_t N, int32_t H, int32_t W, int32_t CIN, int32_t CT, int32_t HF, int32_t WF, int32_t COUT,
            int32_t HOUT, int32_t WOUT, int32_t HPADL, int32_t HPADR, int32_t WPADL, int32_t WPADR, int32_t HSTR,
            int32_t WSTR, int32_t H1a, int32_t H1b, int32_t H1c, int64_t six1, int64_t six2, int32_t a22, int32_t a23,
            int32_t a24, int32_t a25, int32_t a26, int32_t a27, int32_t a28, int32_t a29, int32_t a30, int32_t a31,
            int32_t a32, int32_t a33, int32_t a34, int32_t a35, int32_t a36, int32_t a37, int32_t a38, int32_t a39,
            int32_t bwA, int32_t bwF1, int32_t bwBNW1, int32_t bwBNB1, int32_t bwF2, int32_t bwBNW2, int32_t bwBNB2,
            int32_t bwF3, int32_t bwBNW3, int32_t bwBNB3, int32_t bwOut, int32_t bwR1, int32_t bwR2, int32_t bwConv,
            int32_t bwBN1, int32_t bwBN2, int32_t bwBN3, int64_t* P1, int64_t* P2, int64_t* P3, int64_t* P4,
            int64_t* P5, int64_t* P6, int64_t* P7, int64_t* P8, int64_t* P9, int64_t* P10, int64_t* P11,
            int64_t* P12, int64_t* P13, int64_t* P14);
