#pragma once
// Both parties of a building-block test in one process, in the three ways a worker thread meets
// them: the thread's own role, the opposite role as on odd-numbered threads (the OT pack built for
// it, the channels still opened by the real role), and the own role on a lazily set-up pack.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "OT/ot-pack.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/io_pack.h"

namespace vesk_test {

enum class Roles { Own, Swapped, Lazy };

inline std::string roles_name(const testing::TestParamInfo<Roles>& info) {
  switch (info.param) {
    case Roles::Own: return "OwnRole";
    case Roles::Swapped: return "SwappedRole";
    case Roles::Lazy: return "LazyPack";
  }
  return "Unknown";
}

// body(role, iopack, otpack) runs once for each protocol role (vesk::ALICE, vesk::BOB).
inline void with_roles(Roles roles, const std::function<void(int role, vesk::IOPack*, vesk::OTPack*)>& body) {
  run_parties([&](int party, int port) {
    vesk::IOPack io(party, port, "127.0.0.1");
    const int role = roles == Roles::Swapped ? 3 - party : party;
    vesk::OTPack ot(&io, role, true, roles == Roles::Lazy ? vesk::OTPackSetup::Lazy : vesk::OTPackSetup::Eager);
    body(role, &io, &ot);
  });
}

// Base OTs of a lazy pack run inside the first operations, so only eager packs count exactly.
inline bool counts_exactly(Roles roles) { return roles != Roles::Lazy; }

// Bytes one party sends (all channels) while f runs.
template <typename F>
uint64_t sent_during(vesk::IOPack* io, F&& f) {
  const uint64_t b0 = io->get_comm();
  f();
  return io->get_comm() - b0;
}

inline uint64_t mask(int bw) { return bw >= 64 ? ~0ULL : (1ULL << bw) - 1; }

// Per role (index vesk::ALICE or vesk::BOB) arrays of one batch.
template <typename T>
struct PerRole {
  std::vector<T> v[3];
  std::vector<T>& operator[](int role) { return v[role]; }
  const std::vector<T>& operator[](int role) const { return v[role]; }
};

// Shares of values in edge positions: each share from the edges of the width (0, 1, the
// half-range boundaries, all ones), paired with every other, then random pairs. Words may carry
// bits above bw when `dirty`, which every block must ignore.
inline void edge_shares(int bw, int random_pairs, std::mt19937_64& rng, std::vector<uint64_t>& a,
                        std::vector<uint64_t>& b, bool dirty = false) {
  const uint64_t m = mask(bw), half = bw >= 1 ? 1ULL << (bw - 1) : 0;
  std::vector<uint64_t> edges = {0, 1, half - 1, half, half + 1, m - 1, m};
  for (auto& e : edges) e &= m;
  for (uint64_t x : edges)
    for (uint64_t y : edges) {
      a.push_back(x);
      b.push_back(y);
    }
  for (int i = 0; i < random_pairs; ++i) {
    a.push_back(rng() & m);
    b.push_back(rng() & m);
  }
  if (dirty)
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] |= rng() & ~m;
      b[i] |= rng() & ~m;
    }
}

// Random bit shares of the bits v: ALICE's random, BOB's the XOR.
inline void share_bits(const std::vector<uint8_t>& v, std::mt19937_64& rng, std::vector<uint8_t>& a,
                       std::vector<uint8_t>& b) {
  a.resize(v.size());
  b.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    a[i] = rng() & 1;
    b[i] = a[i] ^ v[i];
  }
}

// Ring shares of the values v mod 2^bw, both reduced.
inline void share_ring(const std::vector<uint64_t>& v, int bw, std::mt19937_64& rng, std::vector<uint64_t>& a,
                       std::vector<uint64_t>& b) {
  a.resize(v.size());
  b.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    a[i] = rng() & mask(bw);
    b[i] = (v[i] - a[i]) & mask(bw);
  }
}

// A bw-bit word read as a signed value.
inline int64_t signed_of(uint64_t x, int bw) {
  x &= mask(bw);
  if (bw < 64 && (x >> (bw - 1)) & 1) return static_cast<int64_t>(x | ~mask(bw));
  return static_cast<int64_t>(x);
}

}  // namespace vesk_test
