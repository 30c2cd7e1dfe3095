// Definitions of the uniform interface's process-wide variables, for programs that do not define
// them themselves. bitlength gets its value here, at constant initialisation, because the HE layers
// read it while the program loads. The build passes the CMake cache variable VESK_BITLENGTH
// (32..41, default 41); compiled on its own the file takes 41.
#include "uniform/uniform_api.h"

#ifndef VESK_BITLENGTH
#define VESK_BITLENGTH 41
#endif

int party = 0;
int port = 32000;
std::string address = "127.0.0.1";
int num_threads = 1;
int bitlength = VESK_BITLENGTH;
uint64_t prime_mod = 0;

vesk::NetIO* io = nullptr;
vesk::IOPack* iopack = nullptr;
vesk::OTPack* otpack = nullptr;
vesk::NetIO* ioArr[MAX_THREADS];
vesk::IOPack* iopackArr[MAX_THREADS];
vesk::OTPack* otpackArr[MAX_THREADS];
vesk::IKNP<vesk::NetIO>* otInstanceArr[MAX_THREADS];
vesk::KKOT<vesk::NetIO>* kkotInstanceArr[MAX_THREADS];
vesk::PRG128* prgInstanceArr[MAX_THREADS];
uniform_relu_t* reluArr[MAX_THREADS];
MaxPoolProtocol<uint64_t>* maxpoolArr[MAX_THREADS];

vesk::IKNP<vesk::NetIO>* iknpOT = nullptr;
vesk::IKNP<vesk::NetIO>* iknpOTRoleReversed = nullptr;
vesk::KKOT<vesk::NetIO>* kkot = nullptr;
vesk::PRG128* prg128Instance = nullptr;
ReLUFieldProtocol<uint64_t>* relu = nullptr;
MaxPoolProtocol<uint64_t>* maxpool = nullptr;
ArgMaxProtocol<uint64_t>* argmax = nullptr;
ConvField* he_conv = nullptr;
FCField* he_fc = nullptr;
ElemWiseProdField* he_prod = nullptr;

uint64_t comm_threads[MAX_THREADS];
std::chrono::time_point<std::chrono::system_clock> start_time;
uint64_t num_rounds = 0;

uint64_t ConvTimeInMilliSec = 0, ConvCommSent = 0;
uint64_t MatMulTimeInMilliSec = 0, MatMulCommSent = 0;
uint64_t BatchNormInMilliSec = 0, BatchNormCommSent = 0;
uint64_t TruncationTimeInMilliSec = 0, TruncationCommSent = 0;
uint64_t ReluTimeInMilliSec = 0, ReluCommSent = 0;
uint64_t MaxpoolTimeInMilliSec = 0, MaxpoolCommSent = 0;
uint64_t AvgpoolTimeInMilliSec = 0, AvgpoolCommSent = 0;
uint64_t ArgMaxTimeInMilliSec = 0, ArgMaxCommSent = 0;
uint64_t MatAddTimeInMilliSec = 0, MatAddCommSent = 0;
uint64_t MatAddBroadCastTimeInMilliSec = 0, MatAddBroadCastCommSent = 0;
uint64_t MulCirTimeInMilliSec = 0, MulCirCommSent = 0;
uint64_t ScalarMulTimeInMilliSec = 0, ScalarMulCommSent = 0;
uint64_t SigmoidTimeInMilliSec = 0, SigmoidCommSent = 0;
uint64_t TanhTimeInMilliSec = 0, TanhCommSent = 0;
uint64_t SqrtTimeInMilliSec = 0, SqrtCommSent = 0;
uint64_t NormaliseL2TimeInMilliSec = 0, NormaliseL2CommSent = 0;
