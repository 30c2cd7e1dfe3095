// Start-up, synchronisation and end of run of the uniform interface.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "uniform/layer_frame.h"
#include "uniform/uniform_api.h"
#include "utils/error.h"
#include "utils/prime_table.h"

namespace {

const char* const kRule = "------------------------------------------------------";
const char* const kResultsFile = "results-Brennor2PC-server.csv";
// Multiplying a byte count by this gives MiB, for example 3145728 * kMiB = 3.0.
constexpr double kMiB = 1.0 / (1 << 20);

// Each row points at a layer's global counters instead of copying them, so the table can be
// constant and still yields the values current when EndComputation reads it.
struct LayerStats {
  const char* name;  // as in the time line
  uint64_t* time_ms;
  uint64_t* comm;
  const char* sent_prefix;  // null: no traffic line
  const char* both_prefix;
};

// Row order is part of two formats. The first eight rows must follow the column pairs of the
// results file, and BOB's counters reach ALICE by index alone, so both parties need the same rows
// in the same order. New layers belong after ArgMax unless the file header and the loop in
// write_results_row change too.
const LayerStats kLayers[] = {
    {"Conv", &ConvTimeInMilliSec, &ConvCommSent, "Conv data sent = ", "Conv data (sent+received) = "},
    {"MatMul", &MatMulTimeInMilliSec, &MatMulCommSent, "MatMul data sent = ", "MatMul data (sent+received) = "},
    {"BatchNorm", &BatchNormInMilliSec, &BatchNormCommSent, "BatchNorm data sent = ",
     "BatchNorm data (sent+received) = "},
    {"Truncation", &TruncationTimeInMilliSec, &TruncationCommSent, "Truncation data sent = ",
     "Truncation data (sent+received) = "},
    {"Relu", &ReluTimeInMilliSec, &ReluCommSent, "Relu data sent = ", "Relu data (sent+received) = "},
    {"MaxPool", &MaxpoolTimeInMilliSec, &MaxpoolCommSent, "Maxpool data sent = ", "Maxpool data (sent+received) = "},
    {"AvgPool", &AvgpoolTimeInMilliSec, &AvgpoolCommSent, "Avgpool data sent = ", "Avgpool data (sent+received) = "},
    {"ArgMax", &ArgMaxTimeInMilliSec, &ArgMaxCommSent, "ArgMax data sent = ", "ArgMax data (sent+received) = "},
    {"MatAdd", &MatAddTimeInMilliSec, &MatAddCommSent, "MatAdd data sent = ", "MatAdd data (sent+received) = "},
    {"MatAddBroadCast", &MatAddBroadCastTimeInMilliSec, &MatAddBroadCastCommSent, "MatAddBroadCast data sent = ",
     "MatAddBroadCast data (sent+received) = "},
    {"MulCir", &MulCirTimeInMilliSec, &MulCirCommSent, "MulCir data sent = ", "MulCir data (sent+received) = "},
    {"ScalarMul", &ScalarMulTimeInMilliSec, &ScalarMulCommSent, nullptr, "ScalarMul data (sent+received) = "},
    {"Sigmoid", &SigmoidTimeInMilliSec, &SigmoidCommSent, "Sigmoid data sent = ", "Sigmoid data (sent+received) = "},
    {"Tanh", &TanhTimeInMilliSec, &TanhCommSent, "Tanh data sent = ", "Tanh data (sent+received) = "},
    {"Sqrt", &SqrtTimeInMilliSec, &SqrtCommSent, "Sqrt data sent = ", "Sqrt data (sent+received) = "},
    {"NormaliseL2", &NormaliseL2TimeInMilliSec, &NormaliseL2CommSent, "NormaliseL2 data sent = ",
     "NormaliseL2 data (sent+received) = "},
};
constexpr int kNumLayers = sizeof(kLayers) / sizeof(kLayers[0]);

// Counts thread 0's io and io_GC only; rounds on its other channel and on the other threads are
// left out.
uint64_t thread0_rounds() { return io->num_rounds + iopack->io_GC->num_rounds; }

// Times in the row are this party's own, while traffic is the sum of both. bob_comm is indexed
// like kLayers and must hold at least eight entries.
void write_results_row(uint64_t total_ms, uint64_t both_sent, const uint64_t* bob_comm) {
  bool exists;
  {
    // The probe has to come before the append stream, which creates a missing file; checked
    // afterwards, the file would always exist and the header would never be written.
    std::ifstream probe(kResultsFile);
    exists = probe.good();
  }
  std::ofstream out(kResultsFile, std::ios::app);
  if (!out) {
    std::cerr << "error: cannot open " << kResultsFile << " for appending; no results row written" << std::endl;
    return;
  }
  if (!exists)
    out << "Algebra,Bitlen,Base,#Threads,Total Time,Total Comm,Conv Time,Conv Comm,MatMul Time,MatMul Comm,"
           "BatchNorm Time,BatchNorm Comm,Truncation Time,Truncation Comm,ReLU Time,ReLU Comm,MaxPool Time,"
           "MaxPool Comm,AvgPool Time,AvgPool Comm,ArgMax Time,ArgMax Comm\n";
  out << "Field," << bitlength << "," << 4 << "," << num_threads << "," << total_ms / 1000.0 << ","
      << both_sent * kMiB;
  // Eight time and traffic pairs after six leading fields make the 22 columns of the header. The
  // layers from MatAdd on are printed by EndComputation but get no column.
  for (int k = 0; k < 8; ++k)
    out << "," << *kLayers[k].time_ms / 1000.0 << "," << (*kLayers[k].comm + bob_comm[k]) * kMiB;
  out << "\n";
  // Flushing first makes a failed write show in the stream state tested next, rather than in the
  // destructor where nobody would see it.
  out.flush();
  if (!out) std::cerr << "error: writing " << kResultsFile << " failed" << std::endl;
}

}  // namespace

void StartComputation() {
  const vesk::RefusingMemory memory("StartComputation");
  // Set before anything else because the protocol objects built below are handed prime_mod in
  // their constructors.
  prime_mod = vesk::default_prime_mod.at(bitlength);
  // The per-thread arrays have MAX_THREADS entries and the loops below index them up to
  // num_threads - 1. The limit in the message is literal text, so it must be changed along with
  // MAX_THREADS.
  if (num_threads < 1 || num_threads > MAX_THREADS)
    vesk::error("error: num_threads must lie between 1 and 16");
  std::cout << "bitlength: " << bitlength << std::endl;
  std::cout << "prime_mod: " << prime_mod << std::endl;
  std::cout << "Using Eigen for Matmul" << std::endl;

  vesk::StartupWatch watch;
  for (int i = 0; i < num_threads; ++i) {
    // Thread i uses base port + i, so thread 3 on port 32000 gets 32003. Both parties must
    // therefore agree on port and num_threads.
    iopackArr[i] = new vesk::IOPack(party, port + i, address, &watch);
    ioArr[i] = iopackArr[i]->io;
    otInstanceArr[i] = new vesk::IKNP<vesk::NetIO>(ioArr[i]);
    prgInstanceArr[i] = new vesk::PRG128();
    kkotInstanceArr[i] = new vesk::KKOT<vesk::NetIO>(ioArr[i]);
    // The role comes from role_of_thread(i), as it does for reluArr and maxpoolArr below, so a
    // thread's OT pack and its protocols take the same side.
    otpackArr[i] = new vesk::OTPack(iopackArr[i], uniform_detail::role_of_thread(i), true);
  }
  // These are aliases of thread 0's objects, not further connections. Code using io or otpack
  // shares a channel with thread 0's part of a split layer, so the two must not run at the same
  // time.
  io = ioArr[0];
  iopack = iopackArr[0];
  otpack = otpackArr[0];
  iknpOT = otInstanceArr[0];
  iknpOTRoleReversed = new vesk::IKNP<vesk::NetIO>(io);
  kkot = kkotInstanceArr[0];
  prg128Instance = prgInstanceArr[0];

  relu = new ReLUFieldProtocol<uint64_t>(party, FIELD, iopack, bitlength, 4, prime_mod, otpack);
  maxpool = new MaxPoolProtocol<uint64_t>(party, FIELD, iopack, bitlength, 4, prime_mod, otpack);
  argmax = new ArgMaxProtocol<uint64_t>(party, FIELD, iopack, bitlength, 4, prime_mod, otpack);
  he_conv = new ConvField(party, io);
  he_fc = new FCField(party, io);
  he_prod = new ElemWiseProdField(party, io);
  for (int i = 0; i < num_threads; ++i) {
    reluArr[i] = new ReLUFieldProtocol<uint64_t>(uniform_detail::role_of_thread(i), FIELD, iopackArr[i], bitlength, 4, prime_mod,
                                                 otpackArr[i]);
    maxpoolArr[i] = new MaxPoolProtocol<uint64_t>(uniform_detail::role_of_thread(i), FIELD, iopackArr[i], bitlength, 4, prime_mod,
                                                  otpackArr[i]);
  }
  // The parties mirror each other: iknpOT has ALICE sending and BOB receiving, and the reversed
  // instance the opposite. Both run over the one channel io, so the two setups must keep the same
  // order on both sides.
  if (party == ALICE) {
    iknpOT->setup_send();
    iknpOTRoleReversed->setup_recv();
  } else if (party == BOB) {
    iknpOT->setup_recv();
    iknpOTRoleReversed->setup_send();
  }

  std::cout << "After base ots, communication = " << iopackArr[0]->get_comm() << " bytes" << std::endl;
  // The clock and the byte baselines are taken before synchronise and the round baseline again
  // after it, so the reported time includes waiting for the peer there, whereas the rounds start
  // from zero once it is done.
  start_time = std::chrono::system_clock::now();
  num_rounds = thread0_rounds();
  for (int i = 0; i < num_threads; ++i) {
    comm_threads[i] = iopackArr[i]->get_comm();
    std::cout << "Thread i = " << i << ", total data sent till now = " << comm_threads[i] << std::endl;
  }
  std::cout << "-----------Syncronizing-----------" << std::endl;
  uniform_detail::synchronise(io);
  num_rounds = thread0_rounds();
  std::cout << "-----------Syncronized - now starting execution-----------" << std::endl;
}

void EndComputation() {
  const vesk::RefusingMemory memory("EndComputation");
  // Read first, so that printing and the exchange of totals below do not count as run time.
  const auto now = std::chrono::system_clock::now();
  // Integer division drops the fraction: 1999999 ns becomes 1 ms.
  const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_time).count() / 1000000;
  uint64_t sent = 0;
  for (int i = 0; i < num_threads; ++i) {
    const uint64_t c = iopackArr[i]->get_comm();
    std::cout << "Thread i = " << i << ", total data sent till now = " << c << std::endl;
    // Only traffic since the baseline is added, leaving out the base OTs. With a baseline of 1000
    // bytes and a counter of 5000, the line above prints 5000 and sent grows by 4000.
    sent += c - comm_threads[i];
  }
  for (int r = 0; r < 3; ++r) std::cout << kRule << std::endl;
  std::cout << "Total time taken = " << t << " milliseconds." << std::endl;
  std::cout << "Total data sent = " << sent * kMiB << " MiB." << std::endl;
  std::cout << "Number of rounds = " << thread0_rounds() - num_rounds << std::endl;

  uint64_t bob_sent = 0;
  // First of two messages from BOB to ALICE: his total here, his layer counters further down. The
  // order must match on both sides. On BOB's side bob_sent stays 0 and is not used.
  if (party == ALICE) {
    io->recv_data(&bob_sent, 8);
    std::cout << "Total comm (sent+received) = " << (sent + bob_sent) * kMiB << " MiB." << std::endl;
  } else if (party == BOB) {
    io->send_data(&sent, 8);
    std::cout << "Total comm (sent+received) = (see SERVER OUTPUT)" << std::endl;
  }

  std::cout << kRule << std::endl;
  for (const auto& l : kLayers)
    std::cout << "Total time in " << l.name << " = " << *l.time_ms / 1000.0 << " seconds." << std::endl;
  std::cout << kRule << std::endl;
  for (const auto& l : kLayers)
    if (l.sent_prefix != nullptr) std::cout << l.sent_prefix << *l.comm * kMiB << " MiB." << std::endl;
  std::cout << kRule << std::endl;

  // Sent as one raw block of kNumLayers 64-bit words, 16 * 8 = 128 bytes, so both programs must be
  // built with the same table.
  uint64_t counters[kNumLayers];
  if (party == BOB) {
    for (int k = 0; k < kNumLayers; ++k) counters[k] = *kLayers[k].comm;
    io->send_data(counters, sizeof(counters));
    // BOB returns without reading anything more, so buffered data is pushed out here; ALICE is
    // waiting for it in recv_data.
    io->flush();
    return;
  }
  if (party != ALICE) return;
  io->recv_data(counters, sizeof(counters));
  for (int k = 0; k < kNumLayers; ++k)
    std::cout << kLayers[k].both_prefix << (counters[k] + *kLayers[k].comm) * kMiB << " MiB." << std::endl;
  // Only ALICE gets this far, since she alone knows both parties' traffic; the file is written in
  // her working directory.
  write_results_row(static_cast<uint64_t>(t), sent + bob_sent, counters);
}
