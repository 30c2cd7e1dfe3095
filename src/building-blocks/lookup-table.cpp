#include <cstdio>
#include <cstring>
#include <vector>

#include "building-blocks/aux-protocols.h"
#include "building-blocks/share-util.h"
#include "utils/check.h"
#include "utils/constants.h"

// One 1-out-of-2^bw_x OT per element on the first channel, ALICE sending all 2^bw_x entries.
template <typename T>
void AuxProtocols::lookup_table(T** spec, T* x, T* y, int64_t n, int32_t bw_x, int32_t bw_y) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 8, "entries are bytes or 64-bit words");
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= 8);
  VESK_ASSERT(bw_y >= 1 && bw_y <= static_cast<int32_t>(8 * sizeof(T)));
  auto* ot = otpack->kkot[bw_x - 1];
  const size_t N = size_t(1) << bw_x;
  if (party == vesk::ALICE) {
    // The OT layer only reads the rows, but a private copy keeps the caller's table out of its way.
    std::vector<T> flat(static_cast<size_t>(n) * N);
    std::vector<T*> rows(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      rows[i] = flat.data() + i * N;
      std::memcpy(rows[i], spec[i], N * sizeof(T));
    }
    std::printf("kkot send1\n");
    std::fflush(stdout);
    std::printf("%d\n", bw_x - 1);
    std::fflush(stdout);
    ot->send_impl(rows.data(), n, bw_y);
  } else {
    const uint64_t m = vesk::blocks::mask(bw_x);
    auto choice = vesk::blocks::scratch<uint8_t>(n);
    for (int64_t i = 0; i < n; ++i) choice[i] = static_cast<uint8_t>(x[i] & m);
    ot->recv_impl(y, choice.get(), n, bw_y);
  }
}

template void AuxProtocols::lookup_table<unsigned char>(unsigned char**, unsigned char*, unsigned char*, int64_t,
                                                         int32_t, int32_t);
template void AuxProtocols::lookup_table<unsigned long>(unsigned long**, unsigned long*, unsigned long*, int64_t,
                                                         int32_t, int32_t);
