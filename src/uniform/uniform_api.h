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

// Per-layer time (whole milliseconds) and bytes sent by this party.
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
void StartComputation();
void EndComputation();

// Share conversion and output.
uint64_t funcSSCons(int x);
uint64_t funcSSCons(long x);
uint64_t getRingElt(long x);
long getAnyRingSignedVal(uint64_t x);
uint64_t SecretAdd(uint64_t a, uint64_t b);
uint64_t SecretSub(uint64_t a, uint64_t b);
uint64_t SecretMult(uint64_t a, uint64_t b);
void ScaleUp(int size, uint64_t* arr, int s);
void funcLocalTruncate(int size, uint64_t* arr, int s);
long div_floor(long a, long b);
void Floor(int size, uint64_t* in, uint64_t* out, int sf);
void funcReconstruct2PCCons(long* out, const uint64_t* in, int size);
uint64_t funcReconstruct2PCCons(uint64_t share, int bitwidth);
void printAllReconstructedValuesSigned(int size, uint64_t* arr);
void funcTruncationIdeal(int size, uint64_t* arr, int s);
long funcSigendDivIdeal(uint64_t x, unsigned int d);

// Ring truncation and ring average pool (shares modulo 2^bitlength).
void funcTruncateTwoPowerRingWrapper(int size, uint64_t* inp, uint64_t* outp, int shift, uint8_t* msb, bool exact);
void funcAvgPoolTwoPowerRingWrapper(int size, uint64_t* inp, uint64_t* outp, uint64_t divisor);
void funcTruncateTwoPowerRing(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                              uniform_relu_t* relu, vesk::PRG128* prg, int size, uint64_t* inp, uint64_t* outp,
                              int shift, uint8_t* msb, bool exact);
void funcAvgPoolTwoPowerRing(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                             vesk::KKOT<vesk::NetIO>* kkot, uniform_relu_t* relu, vesk::PRG128* prg, int size,
                             uint64_t* inp, uint64_t* outp, uint64_t divisor);

// ReLU-family layers.
void funcReLUThread(int tid, uint64_t* result, uint64_t* share, int num_relu, uint8_t* drelu_res, bool skip_ot);
void Relu(int size, uint64_t* inArr, uint64_t* outArr, int sf, bool doTruncation);
void Max(int size, uint64_t* inArr, int alpha, uint64_t* outArr, int sf, bool doTruncation);
void Min(int size, uint64_t* inArr, int alpha, uint64_t* outArr, int sf, bool doTruncation);
void HardSigmoid(int size, uint64_t* inArr, uint64_t* outArr, int sf, bool doTruncation);

// Pooling and argmax.
void MaxPool(int N, int H, int W, int C, int ksizeH, int ksizeW, int zPadHLeft, int zPadHRight, int zPadWLeft,
             int zPadWRight, int strideH, int strideW, int N1, int imgH, int imgW, int C1, uint64_t* inArr,
             uint64_t* outArr);
void funcMaxpoolThread(int tid, int rows, int cols, uint64_t* in, uint64_t* max, uint64_t* maxIdx);
void AvgPool(int N, int H, int W, int C, int ksizeH, int ksizeW, int zPadHLeft, int zPadHRight, int zPadWLeft,
             int zPadWRight, int strideH, int strideW, int N1, int imgH, int imgW, int C1, uint64_t* inArr,
             uint64_t* outArr);
void ArgMax(int s1, int s2, uint64_t* inArr, uint64_t* outArr);

// Linear layers.
void MatMul2D(int32_t s1, int32_t s2, int32_t s3, const uint64_t* A, const uint64_t* B, uint64_t* C, bool modelIsA);
void Conv2DWrapper(int64_t N, int64_t H, int64_t W, int64_t CI, int64_t FH, int64_t FW, int64_t CO, int64_t zPadHLeft,
                   int64_t zPadHRight, int64_t zPadWLeft, int64_t zPadWRight, int64_t strideH, int64_t strideW,
                   uint64_t* inputArr, uint64_t* filterArr, uint64_t* outArr);
void Conv2DGroupWrapper(int64_t N, int64_t H, int64_t W, int64_t CI, int64_t FH, int64_t FW, int64_t CO,
                        int64_t zPadHLeft, int64_t zPadHRight, int64_t zPadWLeft, int64_t zPadWRight, int64_t strideH,
                        int64_t strideW, int64_t G, uint64_t* inputArr, uint64_t* filterArr, uint64_t* outArr);
void ConvTranspose2DWrapper(int N, int H, int W, int CI, int FH, int FW, int CO, int H_prime, int W_prime,
                            int zPadHLeft, int zPadHRight, int zPadWLeft, int zPadWRight, int strideH, int strideW,
                            uint64_t* inputArr, uint64_t* filterArr, uint64_t* outArr);
void ElemWiseActModelVectorMult(int32_t size, uint64_t* inArr, uint64_t* multArr, uint64_t* outArr);
void ElemWiseSecretSharedVectorMult(int32_t size, uint64_t* inArr, uint64_t* multArr, uint64_t* outArr);

// Field division by a public divisor.
void funcFieldDivWrapper(int size, uint64_t* inp, uint64_t* outp, uint64_t divisor, uint8_t* msbShare);
void funcFieldDiv(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                  vesk::KKOT<vesk::NetIO>* kkot, uniform_relu_t* relu, vesk::PRG128* prg, int size, uint64_t* inp,
                  uint64_t* outp, uint64_t divisor, uint8_t* msbShare);
void ScaleDown(int size, uint64_t* arr, int sf);
void ElemWiseVectorPublicDiv(int size, uint64_t* inArr, int divisor, uint64_t* outArr);
