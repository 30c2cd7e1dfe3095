// One core: generator, fixed-key hash, pad hash and transpose throughput.
#include <vector>

#include "bench_util.h"
#include "utils/block.h"
#include "utils/ccrf.h"
#include "utils/crh.h"
#include "utils/prg128.h"

using namespace vesk;
using vesk_bench::best_of;
using vesk_bench::report;

int main() {
  PRG128 prg;
  constexpr int kBytes = 1 << 24;
  std::vector<uint8_t> buf(kBytes);
  prg.random_data(buf.data(), kBytes);  // touch the pages first
  double t = best_of(10, [&] { prg.random_data(buf.data(), kBytes); });
  // Here t counts as the seconds of one fill and GB is decimal: 2^24 bytes in 1.678 ms would
  // report about 10 GB/s.
  report("prg128.random_data.throughput", kBytes / t / 1e9, "GB/s");

  CRH crh;
  std::vector<block128> blocks(2048 * 256);
  prg.random_block(blocks.data(), static_cast<int>(blocks.size()));
  t = best_of(10, [&] {
    // Hashes in place, so each repetition works on the previous one's output. The block count must
    // stay a multiple of 2048, or the last call would run past the vector; 2048 * 256 gives 256
    // calls.
    for (size_t i = 0; i < blocks.size(); i += 2048) crh.H<2048>(&blocks[i], &blocks[i]);
  });
  report("crh.h2048.throughput", blocks.size() * 16 / t / 1e9, "GB/s");

  constexpr int kPads = 1 << 18;
  std::vector<block256> keys(kPads);
  std::vector<block128> out(kPads);
  prg.random_block(keys.data(), kPads);
  t = best_of(10, [&] { CCRF(out.data(), keys.data(), kPads); });
  report("ccrf.rate", kPads / t, "hash/s");

  constexpr uint64_t kRows = 128, kCols = 16384;
  // Dimensions are in bits, eight to a byte: 128 * 16384 / 8 = 262144 bytes, the same for the
  // matrix and its transpose.
  std::vector<uint8_t> in(kRows * kCols / 8), tr(kRows * kCols / 8);
  prg.random_data(in.data(), static_cast<int>(in.size()));
  sse_trans(tr.data(), in.data(), kRows, kCols);
  t = best_of(50, [&] { sse_trans(tr.data(), in.data(), kRows, kCols); });
  // Counts the input bytes once, not input plus output.
  report("sse_trans.128x16384.throughput", in.size() / t / 1e9, "GB/s");
  return 0;
}
