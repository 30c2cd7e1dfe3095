// Conversions between signed integers and share words, revealing to BOB and printing.
#include <iostream>
#include <string>

#include "mixed/layer_util.h"
#include "mixed/mixed_api.h"
#include "utils/check.h"
#include "utils/error.h"

using mixed_detail::mask;
using mixed_detail::sign_extend;

int mixed_detail::shift_of(int64_t divisor, const char* layer, bool round_up) {
  if (divisor <= 0)
    vesk::error_in(layer, "the scale divisor " + std::to_string(divisor) + " is not a positive power of two");
  // The index of the highest set bit is the floor of log2: 12 has 60 leading zeros in 64 bits, so
  // s = 3. The check above also keeps 0 away from the builtin, whose result for 0 is undefined.
  int s = 63 - __builtin_clzll(static_cast<uint64_t>(divisor));
  // A divisor with more than one bit set lies above 2^s, so 12 moves up to 4 while 8 stays at 3.
  if (round_up && (divisor & (divisor - 1)) != 0) ++s;
  return s;
}

void typecast_to_uint64(int64_t* in, uint64_t* out, int I, int J, int bw) {
  const int64_t n = int64_t{I} * J;
  for (int64_t k = 0; k < n; ++k) out[k] = static_cast<uint64_t>(in[k]) & mask(bw);
}

// Exact at every width: the 8/16/32/64-bit reading would turn -1 at 12 bits into 4095.
void typecast_from_uint64(uint64_t* in, int64_t* out, int I, int J, int bw) {
  const int64_t n = int64_t{I} * J;
  for (int64_t k = 0; k < n; ++k) out[k] = sign_extend(in[k], bw);
}

// ALICE sends her words and is left with zeros; BOB receives them and adds his own. Both must call
// this with the same n, or the byte counts sent and received differ.
void reconstruct(int n, uint64_t* x, uint64_t* y, int bw) {
  const size_t bytes = 8 * static_cast<size_t>(n);
  if (party == ALICE) {
    io->send_data(x, bytes);
    for (int k = 0; k < n; ++k) y[k] = 0;
    return;
  }
  mixed_detail::Words peer(static_cast<size_t>(n));
  io->recv_data(peer.data(), bytes);
  // The mask drops the carry out of the ring: shares 200 and 100 at 8 bits open to 44.
  for (int k = 0; k < n; ++k) y[k] = (x[k] + peer[k]) & mask(bw);
}

void reconstruct(uint64_t* x, int64_t* y, int I, int J, int bw) {
  const int n = static_cast<int>(vesk::require_count("reconstruct", {{"I", I}, {"J", J}}));
  const vesk::RefusingMemory memory("reconstruct");
  mixed_detail::Words open(static_cast<size_t>(n));
  reconstruct(n, x, open.data(), bw);
  mixed_detail::to_signed(open, y, bw);
}

void reconstruct(int64_t* x, int64_t* y, int I, int J, int bw) {
  reconstruct(reinterpret_cast<uint64_t*>(x), y, I, J, bw);
}

void output_vector(int64_t* x, int I, int J, int bw) {
  const int64_t n = vesk::require_count("output_vector", {{"I", I}, {"J", J}});
  const vesk::RefusingMemory memory("output_vector");
  std::vector<int64_t> values(static_cast<size_t>(n));
  reconstruct(x, values.data(), I, J, bw);
  // ALICE leaves only after the opening, because BOB waits there for her words.
  if (party != BOB) return;
  for (int64_t v : values) std::cout << v << " ";
  std::cout << std::endl;
}

int64_t pow_2(int k) {
  // 2^63 does not fit in int64_t. A negative k skips the loop and gives 1.
  VESK_ASSERT(k <= 62);
  int64_t p = 1;
  for (int i = 0; i < k; ++i) p *= 2;
  return p;
}
