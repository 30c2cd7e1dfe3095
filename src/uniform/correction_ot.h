#pragma once
// The wrap-correction transfer of the divisions: one 1-out-of-4 OT per element whose message has a
// low part of low_bits bits and a high part of high_bits bits. Up to 64 bits in all it travels as
// one word on the split 1-out-of-4 extension of the OT pack; wider, as one 128-bit block (low part
// in the low half) on the plain 1-out-of-N extension.
#include <cstdint>
#include <vector>

#include "OT/kkot.h"
#include "OT/ot-pack.h"

namespace uniform_detail {

inline uint64_t low_mask(int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

// ALICE: low[4i + k], high[4i + k] are the parts of element i's message for BOB's choice k.
inline void send_correction(vesk::OTPack* otpack, vesk::KKOT<vesk::NetIO>* kkot, const uint64_t* low,
                            const uint64_t* high, int n, int low_bits, int high_bits) {
  const size_t m = 4 * static_cast<size_t>(n);
  if (low_bits + high_bits <= 64) {
    std::vector<uint64_t> words(m);
    std::vector<uint64_t*> msgs(static_cast<size_t>(n));
    for (size_t j = 0; j < m; ++j) words[j] = (low[j] & low_mask(low_bits)) | (high[j] << low_bits);
    for (int i = 0; i < n; ++i) msgs[i] = words.data() + 4 * static_cast<size_t>(i);
    otpack->kkot[1]->send_impl(msgs.data(), n, low_bits + high_bits);
  } else {
    std::vector<vesk::block128> blocks(m);
    std::vector<vesk::block128*> msgs(static_cast<size_t>(n));
    for (size_t j = 0; j < m; ++j) blocks[j] = vesk::make_block128(high[j], low[j]);
    for (int i = 0; i < n; ++i) msgs[i] = blocks.data() + 4 * static_cast<size_t>(i);
    kkot->send_impl(msgs.data(), n, 4);
  }
}

// BOB: receives the parts of the message his choice selects.
inline void recv_correction(vesk::OTPack* otpack, vesk::KKOT<vesk::NetIO>* kkot, uint8_t* choice, uint64_t* low,
                            uint64_t* high, int n, int low_bits, int high_bits) {
  if (low_bits + high_bits <= 64) {
    std::vector<uint64_t> got(static_cast<size_t>(n));
    otpack->kkot[1]->recv_impl(got.data(), choice, n, low_bits + high_bits);
    for (int i = 0; i < n; ++i) {
      low[i] = got[i] & low_mask(low_bits);
      high[i] = (got[i] >> low_bits) & low_mask(high_bits);
    }
  } else {
    std::vector<vesk::block128> got(static_cast<size_t>(n));
    kkot->N = 4;
    kkot->recv_impl(got.data(), choice, n, 4);
    for (int i = 0; i < n; ++i) {
      low[i] = vesk::lane(got[i], 0) & low_mask(low_bits);
      high[i] = vesk::lane(got[i], 1) & low_mask(high_bits);
    }
  }
}

}  // namespace uniform_detail
