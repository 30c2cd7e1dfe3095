// Digit decomposition and the most significant non-zero bit. Each party splits its own share into
// digits; the carries between the shares' digits come from one comparison with equality (does a
// digit generate or pass on a carry) and a ripple of ANDs. The leading bit is looked up per digit
// in tables ALICE masks, and the digit that leads is selected by AND flags and a multiplexer.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "building-blocks/aux-protocols.h"
#include "building-blocks/share-util.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "utils/check.h"
#include "utils/constants.h"
#include "utils/prg128.h"

using vesk::blocks::bit_width;
using vesk::blocks::ceil_log2;
using vesk::blocks::mask;

namespace {

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// ceil(log2 v) for v >= 1.

struct Digits {
  int nd, last;
  Digits(int bw_x, int d) : nd((bw_x + d - 1) / d), last(bw_x - (nd - 1) * d) {}
  int width(int k, int d) const { return k == nd - 1 ? last : d; }
};

}  // namespace

void AuxProtocols::digit_decomposition_vesk(int64_t n, const uint64_t* x, uint64_t* x_digits, int32_t bw_x,
                                            int32_t digit_size, bool all_digit_size) {
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= 64 && digit_size >= 1 && digit_size <= 64);
  const int d = digit_size;
  const Digits g(bw_x, d);
  const int64_t N = n;
  for (int k = 0; k < g.nd; ++k)
    for (int64_t i = 0; i < N; ++i) x_digits[k * N + i] = (x[i] >> (k * d)) & mask(g.width(k, d));

  // Digit k < nd - 1 of the sum generates a carry when a + b >= 2^d and passes one on when
  // a + b = 2^d - 1: one comparison of a against BOB's complement 2^d - 1 - b gives both.
  const int64_t low = N * (g.nd - 1);
  std::vector<uint64_t> cmp(static_cast<size_t>(low));
  for (int64_t t = 0; t < low; ++t) cmp[t] = party == vesk::ALICE ? x_digits[t] : mask(d) - x_digits[t];
  std::vector<uint8_t> gen(static_cast<size_t>(low)), pass(static_cast<size_t>(low));
  if (low > 0) mill_eq->compare_with_eq(gen.data(), pass.data(), cmp.data(), low, d, true, 4);

  // c_0 = 0; c_k = g_{k-1} OR (e_{k-1} AND c_{k-1}), the two never both set.
  std::vector<uint8_t> carry(static_cast<size_t>(N * g.nd), 0);
  for (int k = 1; k < g.nd; ++k) {
    uint8_t* c = carry.data() + k * N;
    AND(pass.data() + (k - 1) * N, carry.data() + (k - 1) * N, c, n);
    for (int64_t i = 0; i < N; ++i) c[i] ^= gen[(k - 1) * N + i];
  }
  std::vector<uint64_t> arith(carry.size());
  B2A(carry.data(), arith.data(), N * g.nd, d);
  for (int k = 0; k < g.nd; ++k)
    for (int64_t i = 0; i < N; ++i)
      x_digits[k * N + i] = (x_digits[k * N + i] + arith[k * N + i]) & mask(g.width(k, d));

  if (all_digit_size && g.last < d) {
    XTProtocol xt(party, iopack, otpack);
    uint64_t* top = x_digits + (g.nd - 1) * N;
    xt.z_extend(n, top, top, g.last, d, nullptr);
    for (int64_t i = 0; i < N; ++i) top[i] &= mask(d);
  }
}

void AuxProtocols::digit_decomposition(int64_t n, const uint64_t* x, uint64_t* x_digits, int32_t bw_x,
                                       int32_t digit_size) {
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= 64 && digit_size >= 1 && digit_size <= 64);
  const int d = digit_size;
  const Digits g(bw_x, d);
  Truncation trunc(party, iopack, otpack);
  for (int k = 0; k < g.nd; ++k) {
    uint64_t* out = x_digits + static_cast<int64_t>(k) * n;
    trunc.truncate_and_reduce(n, x, out, k * d, bw_x);
    for (int64_t i = 0; i < n; ++i) out[i] &= mask(g.width(k, d));
  }
}

void AuxProtocols::msnzb_vesk(const uint64_t* x, uint64_t* msnzb_index, int32_t bw_x, int64_t n, int32_t digit_size) {
  VESK_ASSERT(n >= 0 && bw_x >= 1 && bw_x <= 64 && digit_size >= 1 && digit_size <= 8);
  const int d = digit_size;
  const Digits g(bw_x, d);
  const int64_t N = n, entries = N * g.nd;
  const int m = ceil_log2(d) + 1;  // entry: m - 1 bits of position within the digit, 1 zero flag
  const int o = ceil_log2(bw_x);
  if (o == 0) {  // a 1-bit value: the index is 0 whatever x is
    for (int64_t i = 0; i < N; ++i) msnzb_index[i] = 0;
    return;
  }
  XTProtocol xt(party, iopack, otpack);
  std::vector<uint64_t> digits(static_cast<size_t>(entries));
  digit_decomposition_vesk(n, x, digits.data(), bw_x, d, false);

  // Per digit: the position of its top set bit (mod 2^(m-1)) and whether it is zero, as shares.
  std::vector<uint64_t> pos(static_cast<size_t>(entries));
  std::vector<uint8_t> zero(static_cast<size_t>(entries));
  auto lookup = [&](int64_t first, int64_t count, int w) {
    if (count == 0) return;
    std::vector<uint8_t> got(static_cast<size_t>(count));
    if (party == vesk::ALICE) {
      const int64_t row = int64_t{1} << w;
      std::vector<uint8_t> flat(static_cast<size_t>(count * row));
      std::vector<uint8_t*> rows(static_cast<size_t>(count));
      for (int64_t t = 0; t < count; ++t) {
        const uint64_t a = digits[first + t], r = pos[first + t];
        rows[t] = flat.data() + t * row;
        for (int64_t u = 0; u < row; ++u) {
          const uint64_t v = (a + u) & mask(w);
          const uint64_t p = v == 0 ? 0 : bit_width(v) - 1;
          rows[t][u] = static_cast<uint8_t>((((p - r) & mask(m - 1)) << 1) | ((v == 0) ^ zero[first + t]));
        }
      }
      lookup_table<uint8_t>(rows.data(), nullptr, nullptr, count, w, m);
    } else {
      std::vector<uint8_t> idx(static_cast<size_t>(count));
      for (int64_t t = 0; t < count; ++t) idx[t] = static_cast<uint8_t>(digits[first + t]);
      lookup_table<uint8_t>(nullptr, idx.data(), got.data(), count, w, m);
      for (int64_t t = 0; t < count; ++t) {
        pos[first + t] = got[t] >> 1;
        zero[first + t] = got[t] & 1;
      }
    }
  };
  if (party == vesk::ALICE) {
    vesk::PRG128 prg;
    prg.random_data(zero.data(), entries);
    prg.random_data(pos.data(), 8 * entries);
    for (int64_t t = 0; t < entries; ++t) {
      zero[t] &= 1;
      pos[t] &= mask(m - 1);
    }
  }
  if (g.last == d) {
    lookup(0, entries, d);
  } else {
    lookup(0, N * (g.nd - 1), d);
    lookup(N * (g.nd - 1), N, g.last);
  }

  // Positions as bit indices of x, mod 2^o. A position below bw_x <= 2^o survives the reduction
  // when the entry width is already the wider one.
  if (m - 1 < o)
    xt.z_extend(entries, pos.data(), pos.data(), m - 1, o, nullptr);
  else
    reduce(entries, pos.data(), pos.data(), m - 1, o);
  if (party == vesk::BOB)
    for (int k = 1; k < g.nd; ++k)
      for (int64_t i = 0; i < N; ++i) pos[k * N + i] = (pos[k * N + i] + uint64_t(k) * d) & mask(o);

  // The leading digit: non-zero, with every higher digit zero.
  std::vector<uint8_t> nz(zero);
  if (party == vesk::BOB)
    for (uint8_t& b : nz) b ^= 1;
  std::vector<uint8_t> higher_zero(static_cast<size_t>(N * (g.nd - 1)));  // s_k for k < nd - 1
  if (g.nd >= 2) {
    std::copy_n(zero.data() + (g.nd - 1) * N, N, higher_zero.data() + (g.nd - 2) * N);
    for (int k = g.nd - 3; k >= 0; --k)
      AND(zero.data() + (k + 1) * N, higher_zero.data() + (k + 1) * N, higher_zero.data() + k * N, n);
  }
  std::vector<uint8_t> lead(static_cast<size_t>(entries));
  if (g.nd >= 2) AND(higher_zero.data(), nz.data(), lead.data(), N * (g.nd - 1));
  std::copy_n(nz.data() + (g.nd - 1) * N, N, lead.data() + (g.nd - 1) * N);

  std::vector<uint64_t> chosen(static_cast<size_t>(entries));
  multiplexer(lead.data(), pos.data(), chosen.data(), entries, o, o);
  for (int64_t i = 0; i < N; ++i) {
    uint64_t s = 0;
    for (int k = 0; k < g.nd; ++k) s += chosen[k * N + i];
    msnzb_index[i] = s & mask(o);
  }
}

void AuxProtocols::msnzb_one_hot(const uint64_t* x, uint8_t* one_hot, int32_t bw_x, int64_t n, int32_t digit_size) {
  VESK_ASSERT(n >= 0 && bw_x >= 2 && bw_x <= 64);
  const int o = ceil_log2(bw_x);
  const int64_t N = n;
  say("msnzb_vesk1");
  std::vector<uint64_t> idx(static_cast<size_t>(N));
  msnzb_vesk(x, idx.data(), bw_x, n, digit_size);
  say("msnzb_vesk1.1");

  // Row t for BOB's index share t: ALICE's mask R XOR the one-hot word of idx_A + t.
  const int64_t row = int64_t{1} << o;
  if (party == vesk::ALICE) {
    vesk::PRG128 prg;
    prg.random_data(one_hot, N * bw_x);
    std::vector<uint64_t> flat(static_cast<size_t>(N * row));
    std::vector<uint64_t*> rows(static_cast<size_t>(N));
    for (int64_t i = 0; i < N; ++i) {
      uint64_t R = 0;
      for (int j = 0; j < bw_x; ++j) {
        one_hot[i * bw_x + j] &= 1;
        R |= uint64_t(one_hot[i * bw_x + j]) << j;
      }
      rows[i] = flat.data() + i * row;
      for (int64_t t = 0; t < row; ++t) rows[i][t] = R ^ (uint64_t{1} << ((idx[i] + t) & mask(o)));
    }
    say("look up 1");
    lookup_table<uint64_t>(rows.data(), nullptr, nullptr, n, o, bw_x);
    say("look up 1.1");
  } else {
    std::vector<uint64_t> got(static_cast<size_t>(N));
    lookup_table<uint64_t>(nullptr, idx.data(), got.data(), n, o, bw_x);
    for (int64_t i = 0; i < N; ++i)
      for (int j = 0; j < bw_x; ++j) one_hot[i * bw_x + j] = (got[i] >> j) & 1;
  }
}

uint64_t lookup_msnzb(uint64_t x) { return x == 0 ? 1 : uint64_t(bit_width(x) - 1) << 1; }
