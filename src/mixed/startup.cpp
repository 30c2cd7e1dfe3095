// Start-up, work split and end of run of the mixed-width interface.
#include <cmath>
#include <iostream>

#include "mixed/layer_util.h"
#include "mixed/mixed_api.h"
#include "utils/error.h"

namespace mixed_detail {
int ctr = 1;
}

namespace {

const char* const kRule = "------------------------------------------------------\n";
// Counters are in bytes, and multiplying by this prints them in MiB: 1048576 bytes become 1.
constexpr double kMiB = 1.0 / (1 << 20);

// Holds pointers, not values, so the table can be built statically while finalize() still reads
// the totals as they stand when it prints.
struct LayerStats {
  const char* name;  // as in the time line
  uint64_t* time_ms;
  uint64_t* comm;
  // False drops only the "data sent" line; the layer keeps its time line and its place in the
  // exchange between the parties.
  bool sent_line;
};

// The printed layers in their row order; Maxpool's counters are kept but not printed.
const LayerStats kLayers[] = {
    {"MatAdd", &MatAddTimeInMilliSec, &MatAddCommSent, true},
    {"BatchNorm", &BatchNormInMilliSec, &BatchNormCommSent, true},
    {"MatMul", &MatMulTimeInMilliSec, &MatMulCommSent, true},
    {"Conv", &ConvTimeInMilliSec, &ConvCommSent, true},
    {"ReLU", &ReluTimeInMilliSec, &ReluCommSent, true},
    {"MatAddBroadCast", &MatAddBroadCastTimeInMilliSec, &MatAddBroadCastCommSent, true},
    {"MulCir", &MulCirTimeInMilliSec, &MulCirCommSent, true},
    {"ScalarMul", &ScalarMulTimeInMilliSec, &ScalarMulCommSent, false},
    {"Sigmoid", &SigmoidTimeInMilliSec, &SigmoidCommSent, true},
    {"Tanh", &TanhTimeInMilliSec, &TanhCommSent, true},
    {"Sqrt", &SqrtTimeInMilliSec, &SqrtCommSent, true},
    {"NormaliseL2", &NormaliseL2TimeInMilliSec, &NormaliseL2CommSent, true},
    {"ArgMax", &ArgMaxTimeInMilliSec, &ArgMaxCommSent, true},
};
// Also fixes the size of the message BOB sends to ALICE, so both parties need the same table in
// the same order. A new row needs its index in kExchangeOrder as well: a missing initialiser there
// becomes 0 and would print MatAdd twice.
constexpr int kNumLayers = sizeof(kLayers) / sizeof(kLayers[0]);
// ALICE's exchange lines: the row order with Sqrt (row 11) before Tanh (row 10).
constexpr int kExchangeOrder[kNumLayers] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 9, 11, 12};

uint64_t thread0_rounds() { return io->num_rounds + iopack->io_GC->num_rounds; }

}  // namespace

// Builds each thread's channels first, then the protocol objects on top of them, and takes the
// baselines for finalize() last.
void initialize() {
  const vesk::RefusingMemory memory("initialize");
  // Must come first, since num_threads bounds every index into the per-thread arrays below.
  if (num_threads < 1 || num_threads > MAX_THREADS) vesk::error("error: num_threads must lie between 1 and 16");

  vesk::StartupWatch watch;
  for (int i = 0; i < num_threads; ++i) {
    // Each thread has its own port, counted up from the base port: base 8000 with 4 threads takes
    // 8000 to 8003.
    iopackArr[i] = new vesk::IOPack(party, port + i, address, &watch);
    ioArr[i] = iopackArr[i]->io;
    otpackArr[i] = new vesk::OTPack(iopackArr[i], uniform_detail::role_of_thread(i), true, vesk::OTPackSetup::Lazy);
  }
  // The unindexed globals are aliases of thread 0's objects, not second owners, so finalize() only
  // nulls them.
  iopack = iopackArr[0];
  io = ioArr[0];
  otpack = otpackArr[0];

  for (int i = 0; i < num_threads; ++i) {
    const int role = uniform_detail::role_of_thread(i);
    auxArr[i] = new AuxProtocols(role, iopackArr[i], otpackArr[i]);
    truncationArr[i] = new Truncation(role, iopackArr[i], otpackArr[i]);
    xtArr[i] = new XTProtocol(role, iopackArr[i], otpackArr[i]);
    multArr[i] = new LinearOT(role, iopackArr[i], otpackArr[i]);
    mathArr[i] = new MathFunctions(role, iopackArr[i], otpackArr[i]);
  }
  aux = auxArr[0];
  truncation = truncationArr[0];
  xt = xtArr[0];
  mult = multArr[0];
  math = mathArr[0];

  // The baselines follow the synchronisation, so that set-up traffic and waiting for the peer stay
  // out of the reported figures.
  uniform_detail::synchronise(io);
  num_rounds = thread0_rounds();
  start_time = std::chrono::system_clock::now();
  for (int i = 0; i < num_threads; ++i) comm_threads[i] = iopackArr[i]->get_comm();
}

void finalize() {
  const auto now = std::chrono::system_clock::now();
  // Integer division drops the fraction: 1999999 ns prints as 1 millisecond.
  const int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_time).count() / 1000000;
  uint64_t sent = 0;
  // Summed before the parties exchange figures below, so that this reporting traffic is not
  // counted.
  for (int i = 0; i < num_threads; ++i) sent += iopackArr[i]->get_comm() - comm_threads[i];

  std::cout << kRule << kRule << kRule << std::flush;
  std::cout << "Total time taken = " << ms << " milliseconds.\n" << std::flush;
  std::cout << "Total data sent = " << sent * kMiB << " MiB." << std::endl;
  std::cout << "Number of rounds = " << thread0_rounds() - num_rounds << std::endl;
  if (party == ALICE) {
    uint64_t bob_sent = 0;
    // Pairs with BOB's 8-byte send in the other branch; size and order must match on both sides or
    // the later counters are misread.
    io->recv_data(&bob_sent, 8);
    std::cout << "Total comm (sent+received) = " << (sent + bob_sent) * kMiB << " MiB." << std::endl;
  } else if (party == BOB) {
    io->send_data(&sent, 8);
    std::cout << "Total comm (sent+received) = (see SERVER OUTPUT)" << std::endl;
  }
  std::cout << kRule << std::flush;
  for (const auto& l : kLayers)
    std::cout << "Total time in " << l.name << " = " << *l.time_ms / 1000.0 << " seconds." << std::endl;
  std::cout << kRule << std::flush;
  for (const auto& l : kLayers)
    if (l.sent_line) std::cout << l.name << " data sent = " << *l.comm * kMiB << " MiB." << std::endl;
  std::cout << kRule << std::flush;

  // Indexed by table row on both sides. ALICE prints in another order but uses the same k for
  // BOB's counter and her own, so the sums stay matched.
  uint64_t counters[kNumLayers];
  if (party == BOB) {
    for (int k = 0; k < kNumLayers; ++k) counters[k] = *kLayers[k].comm;
    io->send_data(counters, sizeof(counters));
    io->flush();
  } else if (party == ALICE) {
    io->recv_data(counters, sizeof(counters));
    for (int k : kExchangeOrder)
      std::cout << kLayers[k].name << " data (sent+received) = " << (counters[k] + *kLayers[k].comm) * kMiB
                << " MiB." << std::endl;
  }

  // Null every freed pointer, so that nothing is freed or used twice.
  for (int i = 0; i < num_threads; ++i) {
    // The same object as iopackArr[i]->io, so it is deleted once here and the other pointer is
    // nulled.
    delete ioArr[i];
    ioArr[i] = nullptr;
    iopackArr[i]->io = nullptr;
    delete otpackArr[i];
    otpackArr[i] = nullptr;
    delete auxArr[i];
    delete xtArr[i];
    delete truncationArr[i];
    delete multArr[i];
    delete mathArr[i];
    auxArr[i] = nullptr;
    xtArr[i] = nullptr;
    truncationArr[i] = nullptr;
    multArr[i] = nullptr;
    mathArr[i] = nullptr;
  }
  io = nullptr;
  otpack = nullptr;
  aux = nullptr;
  truncation = nullptr;
  xt = nullptr;
  mult = nullptr;
  math = nullptr;
}

// Splits total into at most threads chunks; min_chunk only limits their number. With threads 4,
// total 10 and min_chunk 3, ceil(3.33) = 4 chunks result: 2, 2, 2, 4.
std::vector<int> divide_instances(int threads, int total, int min_chunk) {
  const int n = static_cast<int>(std::min<double>(threads, std::ceil(total / static_cast<double>(min_chunk))));
  std::vector<int> chunks;
  // A total of 0 gives an empty list; returning here also avoids dividing by zero below.
  if (n <= 0) return chunks;
  chunks.assign(static_cast<size_t>(n), total / n);
  // The last chunk takes the remainder, so the chunks add up to total exactly.
  chunks.back() = total - (total / n) * (n - 1);
  return chunks;
}
