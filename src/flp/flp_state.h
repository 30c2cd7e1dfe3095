#pragma once
// The process-wide state of the floating-point interface: the command-line settings, the
// per-thread protocol objects and the statistics of the run. __init writes it, everything else
// only reads it. The six per-thread tables are defined by the calling program (or by linking
// flp_globals); __chunk_exp by the back end; the rest by flp_api.
#include <cstdint>
#include <string>

#include "FloatingPoint/bool-op.h"
#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/fp-math.h"
#include "OT/ot-pack.h"
#include "utils/io_pack.h"

// Room in the per-thread tables: nt lies in 1..FLP_MAX_THREADS.
constexpr int FLP_MAX_THREADS = 16;

// Settings, in the order of their command-line keys.
extern int __party;         // "r": 1 = ALICE (listens), 2 = BOB (connects)
extern int __nt;            // "nt": worker threads
extern int __m_bits;        // "mbits": widths of values made from plain numbers
extern int __e_bits;        // "ebits"
extern int __chunk_exp;     // "chunk": log2 of a matrix product's work step; defined by the back end
extern int __port;          // "port": thread i uses port + i, + i + 50, + i + 100
extern std::string __address;  // "add": the server's dotted-decimal IPv4 address, read by BOB
extern int __sz1, __sz2, __sz3, __sz4;  // "sz1".."sz4": for the calling program only

// Entry i belongs to worker thread i, whose role is __party on even i and 3 - __party on odd i.
extern vesk::IOPack* iopackArr[FLP_MAX_THREADS];
extern vesk::OTPack* otpackArr[FLP_MAX_THREADS];
extern BoolOp* boolopArr[FLP_MAX_THREADS];
extern FixOp* fixopArr[FLP_MAX_THREADS];
extern FPOp* fpopArr[FLP_MAX_THREADS];
extern FPMath* fpmathArr[FLP_MAX_THREADS];

// Entry 0 of each table, for work on the calling thread.
extern vesk::IOPack* __iopack;
extern vesk::OTPack* __otpack;
extern BoolOp* __bool_op;
extern FixOp* __fix_op;
extern FPOp* __fp_op;
extern FPMath* __fp_math;

// Empty values offered to the calling program; the library never touches them.
extern BoolArray __bool_pub;
extern FixArray __fix_pub;
extern FPArray __fp_pub;

// Recorded by __init for __end.
extern int64_t __start;         // system clock, nanoseconds
extern float __comm_start;      // bytes sent on every channel of every thread
extern int64_t __initial_rounds;  // rounds of thread 0's first and third channels
