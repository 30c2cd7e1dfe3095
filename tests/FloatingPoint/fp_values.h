#pragma once
// Floating-point values for the FPOp tests: clear components, their entry into a session (by
// ALICE, BOB, PUBLIC or as random component shares), their reveal, and a cleartext model of the
// layer's own rules for the cases where IEEE single precision is no oracle (cheap addition, other
// formats, infinities, bounds flags, signs of exact zeros).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "FloatingPoint/floating-point.h"
#include "fp_session.h"

inline bool operator==(const FPWord& a, const FPWord& b) { return a.m == b.m && a.e == b.e && a.s == b.s && a.z == b.z; }

inline std::ostream& operator<<(std::ostream& os, const FPWord& w) {
  return os << "{s=" << int(w.s) << " z=" << int(w.z) << " m=" << w.m << " e=" << w.e << "}";
}

namespace vesk_test {

inline uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline float bits_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// A finite normal float from its fields.
inline float make_float(int sign, int biased_exp, uint32_t frac) {
  return bits_float((static_cast<uint32_t>(sign) << 31) | (static_cast<uint32_t>(biased_exp) << 23) | (frac & 0x7FFFFF));
}

// A session with an FPOp beside the fixture's FixOp and BoolOp.
class FpOpSession {
 public:
  FpSession& s;
  FPOp fp;

  explicit FpOpSession(FpSession& s) : s(s), fp(s.party, s.iopack, s.otpack) {}

  int party() const { return s.party; }

  // Clear components as `how` says; the non-owner passes no data at all.
  FPArray words_in(Entry how, const std::vector<FPWord>& v, int mb, int eb) {
    const int n = static_cast<int>(v.size());
    std::vector<uint8_t> sv(n), zv(n);
    std::vector<uint64_t> mv(n), ev(n);
    for (int i = 0; i < n; ++i) sv[i] = v[i].s, zv[i] = v[i].z, mv[i] = v[i].m, ev[i] = v[i].e;
    auto enter = [&](int owner) {
      const bool mine = owner == PUBLIC || owner == s.party;
      return fp.input(owner, n, mine ? sv.data() : nullptr, mine ? zv.data() : nullptr, mine ? mv.data() : nullptr,
                      mine ? ev.data() : nullptr, mb, eb);
    };
    switch (how) {
      case Entry::Alice: return enter(ALICE);
      case Entry::Bob: return enter(BOB);
      case Entry::Public: return enter(PUBLIC);
      default: break;
    }
    // ALICE's shares are random in every component; BOB's complete them.
    for (int i = 0; i < n; ++i) {
      const uint8_t rs = rng_() & 1, rz = rng_() & 1;
      const uint64_t rm = rng_() & mask_of(mb + 1), re = rng_() & mask_of(eb + 2);
      if (s.party == ALICE) {
        sv[i] = rs, zv[i] = rz, mv[i] = rm, ev[i] = re;
      } else {
        sv[i] ^= rs, zv[i] ^= rz, mv[i] = (mv[i] - rm) & mask_of(mb + 1), ev[i] = (ev[i] - re) & mask_of(eb + 2);
      }
    }
    return fp.input(s.party, n, sv.data(), zv.data(), mv.data(), ev.data(), mb, eb);
  }

  // Native numbers converted in the clear (PUBLIC input at this party), then entered as `how` says.
  template <typename T>
  FPArray native_in(Entry how, const std::vector<T>& v, int mb, int eb, bool check_bounds = true) {
    return words_in(how, words_of(v, mb, eb, check_bounds), mb, eb);
  }

  template <typename T>
  std::vector<FPWord> words_of(const std::vector<T>& v, int mb, int eb, bool check_bounds = true) {
    const FPArray c = fp.input<T>(PUBLIC, static_cast<int>(v.size()), v.data(), mb, eb, check_bounds);
    return words(c);
  }

  static std::vector<FPWord> words(const FPArray& c) {
    std::vector<FPWord> w(c.size);
    for (int i = 0; i < c.size; ++i) w[i] = {c.m[i], c.e[i], c.s[i], c.z[i]};
    return w;
  }

  // The components of x revealed to both parties, checked to lie within their widths.
  std::vector<FPWord> reveal(const FPArray& x) {
    const FPArray r = fp.output(PUBLIC, x);
    EXPECT_EQ(r.party, PUBLIC);
    for (int i = 0; i < r.size; ++i) {
      EXPECT_EQ(r.m[i] & ~mask_of(r.m_bits + 1), 0u);
      EXPECT_EQ(r.e[i] & ~mask_of(r.e_bits + 2), 0u);
      EXPECT_LE(r.s[i] | r.z[i], 1);
    }
    return words(r);
  }

  std::vector<float> reveal_float(const FPArray& x) { return fp.output(PUBLIC, x).get_native_type<float>(); }

  std::vector<uint8_t> reveal(const BoolArray& b) { return s.reveal(b); }

 private:
  std::mt19937_64 rng_{777};  // seeded alike at both parties, drawn in step
};

inline void with_fp_op(const std::function<void(FpOpSession&)>& body, seconds timeout = seconds(120)) {
  with_fp_session([&](FpSession& s) {
    FpOpSession f(s);
    body(f);
  }, timeout);
}

// ---- the cleartext model of the layer's rules ---------------------------------------------------------

namespace model {

inline int64_t signed_e(uint64_t e, int eb) { return as_signed(e, eb + 2); }

inline int top_bit(uint64_t v) { return v == 0 ? 0 : 63 - __builtin_clzll(v); }

inline FPWord check_bounds(FPWord x, int mb, int eb, bool underflow_only = false) {
  const int64_t e = signed_e(x.e, eb);
  const bool u = e < 1 || (!underflow_only && x.z);
  FPWord r{u ? 0 : x.m, u ? 0 : x.e, x.s, static_cast<uint8_t>(u)};
  if (!underflow_only && e > (1LL << eb) - 2) r.m = 1ULL << mb, r.e = (1ULL << eb) - 1;
  return r;
}

// Drops k bits to nearest even or half up; a carry out of the top gives the new leading one and
// e + 1 (m = 0 stays 0).
inline void round_and_check(uint64_t& m, int64_t& e, int ell, int k, bool ties_to_even) {
  if (m >= (1ULL << ell) - (1ULL << (k - 1))) {
    m = 1ULL << (ell - 1 - k);
    ++e;
  } else {
    m = ties_to_even ? RoundTiesToEven(m, k) : (m + (1ULL << (k - 1))) >> k;
  }
}

// x + y by the layer's algorithm with sort set; the exact mode rounds to m_out bits (-1: mb).
inline FPWord add(const FPWord& x, const FPWord& y, int mb, int eb, bool cheap, bool check = true, int m_out = -1) {
  const int M = mb;
  if (m_out < 0) m_out = M;
  const uint64_t kx = (x.e << M) + x.m, ky = (y.e << M) + y.m;
  const FPWord& X = kx > ky ? x : y;
  const FPWord& Y = kx > ky ? y : x;
  const int64_t d = signed_e(X.e - Y.e, eb);
  const bool big = d > M + 1, neg = X.s != Y.s;
  const int width = cheap ? M + 2 : 2 * M + 3;
  uint64_t P, Q;
  if (big) {
    P = X.m, Q = 0;
  } else if (cheap) {
    P = X.m, Q = Y.m >> d;
  } else {
    P = X.m << d, Q = Y.m;
  }
  uint64_t S = (neg ? P - Q : P + Q) & mask_of(width);
  int64_t E = big || cheap ? signed_e(X.e, eb) : signed_e(Y.e, eb);
  const int norm = cheap ? M + 2 : 2 * M + 2;
  const int j = top_bit(S);
  S = (S << (norm - 1 - j)) & mask_of(width);
  E += j - M;
  if (cheap) {
    S >>= 1;
  } else {
    S &= mask_of(2 * M + 2);
    round_and_check(S, E, 2 * M + 2, 2 * M + 1 - m_out, true);
  }
  FPWord r{S, static_cast<uint64_t>(E) & mask_of(eb + 2), X.s, static_cast<uint8_t>(S == 0)};
  return check ? check_bounds(r, m_out, eb) : r;
}

inline FPWord mul(const FPWord& x, const FPWord& y, int mb, int eb, bool check = true) {
  const int M = mb;
  uint64_t P = x.m * y.m;
  const uint64_t dropped = P & mask_of(M - 2);
  P = (P >> (M - 2)) | (dropped != 0);
  int64_t E = signed_e(x.e, eb) + signed_e(y.e, eb) - ((1 << (eb - 1)) - 1);
  const bool g = P >= (1ULL << (M + 3)) - 2;
  const uint64_t m = g ? RoundTiesToEven(P, 3) : RoundTiesToEven(P, 2) & mask_of(M + 1);
  E += g;
  FPWord r{m, static_cast<uint64_t>(E) & mask_of(eb + 2), static_cast<uint8_t>(x.s ^ y.s),
           static_cast<uint8_t>(x.z | y.z)};
  return check ? check_bounds(r, mb, eb) : r;
}

}  // namespace model

}  // namespace vesk_test
