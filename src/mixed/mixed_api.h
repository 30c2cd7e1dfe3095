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
