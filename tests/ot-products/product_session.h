#pragma once
// Two parties with a LinearOT each, over real loopback channels. With `swapped` each side's OT
// pack and protocol objects take the opposite role, as on odd worker threads; the listening side
// still follows the real party.
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "OT/ot-pack.h"
#include "ot-products/linear-ot.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/io_pack.h"

namespace vesk_test {

inline void with_linear_ot(bool swapped, const std::function<void(int role, LinearOT& lin)>& body,
                           seconds timeout = seconds(120)) {
  run_parties(
      [&](int party, int port) {
        const int role = swapped ? 3 - party : party;
        vesk::IOPack iopack(party, port, "127.0.0.1");
        vesk::OTPack otpack(&iopack, role, true);
        LinearOT lin(role, &iopack, &otpack);
        body(role, lin);
      },
      timeout);
}

inline uint64_t mask_bits(int bw) { return bw >= 64 ? ~uint64_t{0} : (uint64_t{1} << bw) - 1; }

// The low bw bits of v read as a two's-complement value.
inline int64_t as_signed(uint64_t v, int bw) {
  if (bw >= 64) return static_cast<int64_t>(v);
  v &= mask_bits(bw);
  return static_cast<int64_t>(v ^ (uint64_t{1} << (bw - 1))) - (int64_t{1} << (bw - 1));
}

// Shares indexed by role (1 = ALICE, 2 = BOB) of bw-bit values: ALICE's uniform, BOB's the rest.
struct Shared {
  std::vector<uint64_t> s[3];
  Shared() = default;
  Shared(const std::vector<uint64_t>& v, int bw, std::mt19937_64& rng) {
    s[1].resize(v.size());
    s[2].resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      s[1][i] = rng() & mask_bits(bw);
      s[2][i] = (v[i] - s[1][i]) & mask_bits(bw);
    }
  }
  // The holder keeps the value itself, the partner zeros.
  static Shared held_by(int holder, const std::vector<uint64_t>& v) {
    Shared sh;
    sh.s[holder] = v;
    sh.s[3 - holder].assign(v.size(), 0);
    return sh;
  }
  std::vector<uint64_t> open(int bw) const {
    std::vector<uint64_t> v(s[1].size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = (s[1][i] + s[2][i]) & mask_bits(bw);
    return v;
  }
};

// Bit shares indexed by role.
struct SharedBits {
  std::vector<uint8_t> s[3];
  SharedBits() = default;
  SharedBits(const std::vector<uint8_t>& bits, std::mt19937_64& rng) {
    s[1].resize(bits.size());
    s[2].resize(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) {
      s[1][i] = rng() & 1;
      s[2][i] = bits[i] ^ s[1][i];
    }
  }
};

}  // namespace vesk_test
