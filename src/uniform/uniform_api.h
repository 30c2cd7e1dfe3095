#pragma once
// The uniform fixed-point interface: shares modulo one prime `prime_mod` for the whole network,
// linear layers under HE. A generated program sets party, port, address, num_threads and (in its
// definition) bitlength, calls StartComputation(), the layer functions in the same order on both
// machines, and EndComputation(). The process-wide variables are declared here and defined by the
// calling program; compiling in uniform_globals.cpp defines them all.
#include <chrono>
#include <cstdint>
#include <string>

#include "LinearHE/globals.h"
#include "LinearHE/he_convolution.h"
#include "LinearHE/he_dense.h"
#include "LinearHE/he_hadamard.h"
#include "NonLinear/argmax.h"
#include "NonLinear/maxpool.h"
#include "NonLinear/relu-field.h"
#include "NonLinear/relu-ring.h"
#include "OT/iknp.h"
#include "OT/kkot.h"
#include "OT/ot-pack.h"
#include "utils/io_pack.h"
#include "utils/prg128.h"

constexpr int MAX_THREADS = 16;

using uniform_relu_t = ReLUProtocol<uint64_t>;

// num_threads, bitlength and prime_mod are declared with the HE layers (LinearHE/globals.h).
extern int party;
extern int port;
extern std::string address;

extern vesk::NetIO* io;
extern vesk::IOPack* iopack;
extern vesk::OTPack* otpack;
extern vesk::NetIO* ioArr[MAX_THREADS];
extern vesk::IOPack* iopackArr[MAX_THREADS];
extern vesk::OTPack* otpackArr[MAX_THREADS];
extern vesk::IKNP<vesk::NetIO>* otInstanceArr[MAX_THREADS];
extern vesk::KKOT<vesk::NetIO>* kkotInstanceArr[MAX_THREADS];
extern vesk::PRG128* prgInstanceArr[MAX_THREADS];
extern uniform_relu_t* reluArr[MAX_THREADS];
extern MaxPoolProtocol<uint64_t>* maxpoolArr[MAX_THREADS];

extern vesk::IKNP<vesk::NetIO>* iknpOT;
extern vesk::IKNP<vesk::NetIO>* iknpOTRoleReversed;
extern vesk::KKOT<vesk::NetIO>* kkot;
extern vesk::PRG128* prg128Instance;
extern ReLUFieldProtocol<uint64_t>* relu;
extern MaxPoolProtocol<uint64_t>* maxpool;
extern ArgMaxProtocol<uint64_t>* argmax;
extern ConvField* he_conv;
extern FCField* he_fc;
extern ElemWiseProdField* he_prod;

extern uint64_t comm_threads[MAX_THREADS];
extern std::chrono::time_point<std::chrono::system_clock> start_time;
extern uint64_t num_rounds;

// Per-layer time (whole milliseconds) and bytes: what this party sent on each thread's first channel
// (ioArr[i]) during the layer's calls. The protocols also send on the second channel (io_rev), which
// only "Total data sent" counts, so these lie below a layer's full traffic.
extern uint64_t ConvTimeInMilliSec, ConvCommSent;
extern uint64_t MatMulTimeInMilliSec, MatMulCommSent;
extern uint64_t BatchNormInMilliSec, BatchNormCommSent;
extern uint64_t TruncationTimeInMilliSec, TruncationCommSent;
extern uint64_t ReluTimeInMilliSec, ReluCommSent;
extern uint64_t MaxpoolTimeInMilliSec, MaxpoolCommSent;
extern uint64_t AvgpoolTimeInMilliSec, AvgpoolCommSent;
extern uint64_t ArgMaxTimeInMilliSec, ArgMaxCommSent;
extern uint64_t MatAddTimeInMilliSec, MatAddCommSent;
extern uint64_t MatAddBroadCastTimeInMilliSec, MatAddBroadCastCommSent;
extern uint64_t MulCirTimeInMilliSec, MulCirCommSent;
extern uint64_t ScalarMulTimeInMilliSec, ScalarMulCommSent;
extern uint64_t SigmoidTimeInMilliSec, SigmoidCommSent;
extern uint64_t TanhTimeInMilliSec, TanhCommSent;
extern uint64_t SqrtTimeInMilliSec, SqrtCommSent;
extern uint64_t NormaliseL2TimeInMilliSec, NormaliseL2CommSent;

// Start-up and end of run.
// Sets prime_mod from bitlength, opens every thread's three channels (port + i, + 50, + 100), runs
// the base OTs and the HE key exchange, and synchronises the parties. Call before any other function.
void StartComputation();
// Prints this party's time, bytes and rounds since the start-up, per layer too; ALICE also the
// totals of both and a row of the results file. Both parties call it, after opening their results.
void EndComputation();

// Share conversion and output.
// ALICE's share of a constant x (public or hers), reduced into [0, p), a negative x as p - |x|; BOB's 0.
uint64_t funcSSCons(int x);
// The same for a long.
uint64_t funcSSCons(long x);
// x as a field element in [0, p), negatives as p - |x|: a party's share of its own value.
uint64_t getRingElt(long x);
// A field element read as signed: x - p above p / 2, x otherwise.
long getAnyRingSignedVal(uint64_t x);
// (a + b) mod p, local: two shares of one party, or a value its owner adds to its own share.
uint64_t SecretAdd(uint64_t a, uint64_t b);
// (a - b) mod p, local.
uint64_t SecretSub(uint64_t a, uint64_t b);
// (a b) mod p, local. A share times a public constant is a share of the product; two shares give
// no share of anything (no protocol multiplies shares in this interface).
uint64_t SecretMult(uint64_t a, uint64_t b);
// In place, local: each word times 2^s mod p, raising the scale by s. Needs s + bitlength <= 63.
void ScaleUp(int size, uint64_t* arr, int s);
// In place, local: ALICE shifts her word right by s, BOB rounds his quotient up. Field shares wrap
// past p when added, so this is no truncation of them: ScaleDown is.
void funcLocalTruncate(int size, uint64_t* arr, int s);
// floor(a / b) in the clear, b != 0.
long div_floor(long a, long b);
// Does nothing: out is not written. ScaleDown and funcFieldDivWrapper compute floors.
void Floor(int size, uint64_t* in, uint64_t* out, int sf);
// Opens size shares to BOB over thread 0's channel: BOB gets the signed values in out, which must not
// overlap in; ALICE sends hers and leaves out unwritten.
void funcReconstruct2PCCons(long* out, const uint64_t* in, int size);
// Appends this party's share to secret_shares.txt in the working directory and returns it unchanged;
// nothing is sent, bitwidth is not read.
uint64_t funcReconstruct2PCCons(uint64_t share, int bitwidth);
// Opens size shares to BOB, who prints the signed values one per line; ALICE prints nothing.
void printAllReconstructedValuesSigned(int size, uint64_t* arr);
// For tests, revealing: BOB opens the values and keeps floor(v / 2^s) in the clear as his word (a
// negative one as 64-bit two's complement, not p - |v|); ALICE's words become 0. In place.
void funcTruncationIdeal(int size, uint64_t* arr, int s);
// For tests, revealing: BOB gets (ALICE's x + his x) / d in signed 64 bits, rounded towards zero and
// not reduced mod p, so right only when the two words add up without wrapping; ALICE gets 0.
long funcSigendDivIdeal(uint64_t x, unsigned int d);

// Ring truncation and ring average pool (shares modulo 2^bitlength).
// outp = floor(inp / 2^shift) of shares modulo 2^bitlength, split over the threads; without exact it
// may be one less. msb: XOR shares of the sign bits, or nullptr to compute them. outp may be inp.
void funcTruncateTwoPowerRingWrapper(int size, uint64_t* inp, uint64_t* outp, int shift, uint8_t* msb, bool exact);
// outp = floor(inp / divisor) of shares modulo 2^bitlength, split over the threads. Masks inp to
// bitlength bits in place and reads it after writing outp, so the two must not overlap.
void funcAvgPoolTwoPowerRingWrapper(int size, uint64_t* inp, uint64_t* outp, uint64_t divisor);
// One thread's part of funcTruncateTwoPowerRingWrapper, on the channel and objects it is given.
void funcTruncateTwoPowerRing(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                              uniform_relu_t* relu, vesk::PRG128* prg, int size, uint64_t* inp, uint64_t* outp,
                              int shift, uint8_t* msb, bool exact);
// One thread's part of funcAvgPoolTwoPowerRingWrapper, on the channel and objects it is given.
void funcAvgPoolTwoPowerRing(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                             vesk::KKOT<vesk::NetIO>* kkot, uniform_relu_t* relu, vesk::PRG128* prg, int size,
                             uint64_t* inp, uint64_t* outp, uint64_t divisor);

// ReLU-family layers.
// Thread tid's part of Relu: max(share, 0) into result. drelu_res, if given, gets XOR shares of the
// sign bits; skip_ot stops after them and leaves result unwritten.
void funcReLUThread(int tid, uint64_t* result, uint64_t* share, int num_relu, uint8_t* drelu_res, bool skip_ot);
// max(x, 0), split over the threads, at the input's scale; with doTruncation floor(max(x, 0) / 2^sf),
// taking a product at scale 2 sf back to sf. outArr may be inArr.
void Relu(int size, uint64_t* inArr, uint64_t* outArr, int sf, bool doTruncation);
// max(x, alpha) for a public integer alpha, at scale sf: the input at sf, or at 2 sf floored to sf with
// doTruncation. Split over the threads; outArr may be inArr.
void Max(int size, uint64_t* inArr, int alpha, uint64_t* outArr, int sf, bool doTruncation);
// min(x, alpha), as Max; with doTruncation an x below alpha is rounded up, not down, to scale sf.
void Min(int size, uint64_t* inArr, int alpha, uint64_t* outArr, int sf, bool doTruncation);
// max(min((x + 3) / 6, 1), 0) at scale sf, the input at sf or (doTruncation) at 2 sf. Split over the
// threads; outArr may be inArr.
void HardSigmoid(int size, uint64_t* inArr, uint64_t* outArr, int sf, bool doTruncation);

// Pooling and argmax.
// Window maxima of an N x imgH x imgW x C image (NHWC) into N x H x W x C, padding cells counting as 0;
// the windows are split over the threads. N1 and C1 are not read; outArr may be inArr.
void MaxPool(int N, int H, int W, int C, int ksizeH, int ksizeW, int zPadHLeft, int zPadHRight, int zPadWLeft,
             int zPadWRight, int strideH, int strideW, int N1, int imgH, int imgW, int C1, uint64_t* inArr,
             uint64_t* outArr);
// Thread tid's part of MaxPool: the row maxima of a rows x cols matrix into max; maxIdx is not written.
void funcMaxpoolThread(int tid, int rows, int cols, uint64_t* in, uint64_t* max, uint64_t* maxIdx);
// Window sums of an N x imgH x imgW x C image (NHWC) divided by ksizeH ksizeW and floored, into
// N x H x W x C; padding cells add 0 but count in the divisor. The division is split over the threads.
void AvgPool(int N, int H, int W, int C, int ksizeH, int ksizeW, int zPadHLeft, int zPadHRight, int zPadWLeft,
             int zPadWRight, int strideH, int strideW, int N1, int imgH, int imgW, int C1, uint64_t* inArr,
             uint64_t* outArr);
// A share of the 0-based position of the largest of inArr's first s2 values (the first of equal ones)
// into outArr[0]; s1 is only printed. On the calling thread over thread 0's first two channels (io
// and io_rev: its OTs run both ways at once).
void ArgMax(int s1, int s2, uint64_t* inArr, uint64_t* outArr);

// Linear layers.
// C (s1 x s3) = A (s1 x s2, shared) B (s2 x s3, ALICE's model; BOB's copy is not used), row-major, at
// the sum of the scales, for every shape that fits in memory. HE on the calling thread over thread 0's
// channel, on the key set made at start-up: all rows of A in one product. modelIsA is not read; C
// must not overlap A.
void MatMul2D(int32_t s1, int32_t s2, int32_t s3, const uint64_t* A, const uint64_t* B, uint64_t* C, bool modelIsA);
// A shared N x H x W x CI image (NHWC) convolved with ALICE's FH x FW x CI x CO filters, zero padded,
// into N x H' x W' x CO, H' = (H + zPadHLeft + zPadHRight - FH) / strideH + 1 (W' alike), at the sum
// of the scales. HE on the calling thread with an OpenMP team of num_threads; outArr must not overlap inputArr.
void Conv2DWrapper(int64_t N, int64_t H, int64_t W, int64_t CI, int64_t FH, int64_t FW, int64_t CO, int64_t zPadHLeft,
                   int64_t zPadHRight, int64_t zPadWLeft, int64_t zPadWRight, int64_t strideH, int64_t strideW,
                   uint64_t* inputArr, uint64_t* filterArr, uint64_t* outArr);
// Conv2DWrapper in G groups: group g maps input channels [g CI/G, (g+1) CI/G) to output channels
// [g CO/G, (g+1) CO/G); filters FH x FW x (CI/G) x CO. G must divide CI and CO.
void Conv2DGroupWrapper(int64_t N, int64_t H, int64_t W, int64_t CI, int64_t FH, int64_t FW, int64_t CO,
                        int64_t zPadHLeft, int64_t zPadHRight, int64_t zPadWLeft, int64_t zPadWRight, int64_t strideH,
                        int64_t strideW, int64_t G, uint64_t* inputArr, uint64_t* filterArr, uint64_t* outArr);
// Not computed: prints its line and stops both parties with status 1, since an output left unwritten
// would hand wrong shares to the next layer.
void ConvTranspose2DWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int H_prime, int W_prime,
                            int zPadHLeft, int zPadHRight, int zPadWLeft, int zPadWRight, int strideH, int strideW,
                            uint64_t* inputArr, uint64_t* filterArr, uint64_t* outArr);
// outArr[i] = inArr[i] (shared) times multArr[i] (ALICE's model; BOB's copy is not used), at the sum
// of the scales. HE on the calling thread over thread 0's channel; outArr may be inArr.
void ElemWiseActModelVectorMult(int32_t size, uint64_t* inArr, uint64_t* multArr, uint64_t* outArr);
// Not computed (a product of two shared vectors): prints its line and stops both parties with
// status 1, as ConvTranspose2DWrapper.
void ElemWiseSecretSharedVectorMult(int32_t size, uint64_t* inArr, uint64_t* multArr, uint64_t* outArr);

// Field division by a public divisor.
// outp = floor(inp / divisor) for a public divisor in [1, p), split over the threads. msbShare: XOR
// shares of the sign bits (1 = negative), or nullptr to compute them. outp may be inp.
void funcFieldDivWrapper(int size, uint64_t* inp, uint64_t* outp, uint64_t divisor, uint8_t* msbShare);
// One thread's part of funcFieldDivWrapper, on the channel and objects it is given; it reads inp after
// writing outp, so the two must not overlap.
void funcFieldDiv(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                  vesk::KKOT<vesk::NetIO>* kkot, uniform_relu_t* relu, vesk::PRG128* prg, int size, uint64_t* inp,
                  uint64_t* outp, uint64_t divisor, uint8_t* msbShare);
// In place: floor(arr / 2^sf), taking a product at scale 2 sf back to sf. Split over the threads.
void ScaleDown(int size, uint64_t* arr, int sf);
// outArr = floor(inArr / divisor) for a public divisor > 0, split over the threads; outArr may be inArr.
void ElemWiseVectorPublicDiv(int size, uint64_t* inArr, int divisor, uint64_t* outArr);
