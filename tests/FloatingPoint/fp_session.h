#pragma once
// One two-party session for the array-layer tests: ALICE and BOB as two threads over loopback, each
// with its channel bundle, OT pack, BoolOp and FixOp. Values enter by ALICE, by BOB, as PUBLIC or as
// random shares (owner-entered values leave one share 0, which hides carry faults), and leave through
// output(PUBLIC), to be compared with a cleartext reference modulo 2^ell.
//
// Both parties run the same body, so they call the same operations in the same order; the values a
// body enters are known to both threads, as the cleartext reference needs them anyway.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "FloatingPoint/bool-op.h"
#include "FloatingPoint/fixed-op.h"
#include "support/ot_session.h"

namespace vesk_test {

// How a value enters a session.
enum class Entry { Alice, Bob, Public, Shared };
inline constexpr Entry kAllEntries[] = {Entry::Alice, Entry::Bob, Entry::Public, Entry::Shared};
inline constexpr Entry kSecretEntries[] = {Entry::Alice, Entry::Bob, Entry::Shared};

inline const char* entry_name(Entry e) {
  switch (e) {
    case Entry::Alice: return "ALICE";
    case Entry::Bob: return "BOB";
    case Entry::Public: return "PUBLIC";
    default: return "shared";
  }
}

inline uint64_t mask_of(int ell) { return ell >= 64 ? ~0ULL : (1ULL << ell) - 1; }

// The ell-bit word v read as two's complement.
inline int64_t as_signed(uint64_t v, int ell) {
  v &= mask_of(ell);
  if (ell < 64 && (v >> (ell - 1)) & 1) return static_cast<int64_t>(v | ~mask_of(ell));
  return static_cast<int64_t>(v);
}

class FpSession {
 public:
  const int party;
  vesk::IOPack* const iopack;
  vesk::OTPack* const otpack;
  BoolOp bool_op;
  FixOp fix_op;

  FpSession(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
      : party(party), iopack(iopack), otpack(otpack), bool_op(party, iopack, otpack), fix_op(party, iopack, otpack) {}

  // Values (taken modulo 2^ell) entered as `how` says. The party that does not own the values passes
  // no data at all, so an input that read it would crash.
  FixArray fix_in(Entry how, const std::vector<uint64_t>& v, bool signed_, int ell, int s = 0) {
    const int n = static_cast<int>(v.size());
    switch (how) {
      case Entry::Alice: return fix_op.input(ALICE, n, party == ALICE ? v.data() : nullptr, signed_, ell, s);
      case Entry::Bob: return fix_op.input(BOB, n, party == BOB ? v.data() : nullptr, signed_, ell, s);
      case Entry::Public: return fix_op.input(PUBLIC, n, v.data(), signed_, ell, s);
      default: break;
    }
    std::vector<uint64_t> a(v.size()), b(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      a[i] = rng_() & mask_of(ell);
      b[i] = (v[i] - a[i]) & mask_of(ell);
    }
    return fix_shares(a, b, signed_, ell, s);
  }

  // A secret array from given shares: ALICE holds a, BOB holds b (each taken modulo 2^ell).
  FixArray fix_shares(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, bool signed_, int ell,
                      int s = 0) {
    const std::vector<uint64_t>& mine = party == ALICE ? a : b;
    return fix_op.input(party, static_cast<int>(mine.size()), mine.data(), signed_, ell, s);
  }

  BoolArray bool_in(Entry how, const std::vector<uint8_t>& v) {
    const int n = static_cast<int>(v.size());
    switch (how) {
      case Entry::Alice: return bool_op.input(ALICE, n, party == ALICE ? v.data() : nullptr);
      case Entry::Bob: return bool_op.input(BOB, n, party == BOB ? v.data() : nullptr);
      case Entry::Public: return bool_op.input(PUBLIC, n, v.data());
      default: break;
    }
    std::vector<uint8_t> mine(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const uint8_t a = rng_() & 1;
      mine[i] = party == ALICE ? a : static_cast<uint8_t>((v[i] & 1) ^ a);
    }
    return bool_op.input(party, n, mine.data());
  }

  // The values of x, revealed to both parties; the words are checked to lie below 2^ell.
  std::vector<uint64_t> reveal(const FixArray& x) {
    const FixArray r = fix_op.output(PUBLIC, x);
    EXPECT_EQ(r.party, PUBLIC);
    std::vector<uint64_t> v(r.data, r.data + r.size);
    for (uint64_t w : v) EXPECT_EQ(w & ~mask_of(r.ell), 0u) << "a revealed word above its width " << r.ell;
    return v;
  }

  std::vector<uint8_t> reveal(const BoolArray& x) {
    const BoolArray r = bool_op.output(PUBLIC, x);
    EXPECT_EQ(r.party, PUBLIC);
    return std::vector<uint8_t>(r.data, r.data + r.size);
  }

  // The party a result must carry: PUBLIC when every operand entered as PUBLIC, else this party.
  int party_of(std::initializer_list<Entry> operands) const {
    for (Entry e : operands)
      if (e != Entry::Public) return party;
    return PUBLIC;
  }

 private:
  // Seeded alike at both parties, which draw from it in step: ALICE's shares of shared entries.
  std::mt19937_64 rng_{20240601};
};

// Runs body at both parties in one session. Results a body wants to check after the run are best
// kept per party (index by s.party) and compared outside, or checked inside with gtest macros.
inline void with_fp_session(const std::function<void(FpSession&)>& body, seconds timeout = seconds(120)) {
  with_ot_packs(
      [&](int party, vesk::IOPack* io, vesk::OTPack* ot) {
        FpSession s(party, io, ot);
        body(s);
      },
      timeout);
}

}  // namespace vesk_test
