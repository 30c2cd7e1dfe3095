// FixOp: lookups of public tables at secret indices, digit decomposition and the one-hot leading bit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "FloatingPoint/fixed-op.h"
#include "FloatingPoint/progress-line.h"
#include "FloatingPoint/masked-lookup.h"

using vesk::arrays::progress;

FixArray FixOp::LUT(const std::vector<uint64_t>& table, const FixArray& x, bool signed_, int ell_out, int s_out,
                    int ell_in) {
  const int n = x.size;
  if (ell_in <= 8) {
    const FixArray xr = reduce(x, ell_in);
    FixArray r(x.party, n, signed_, ell_out, s_out);
    vesk::arrays::masked_lookup(aux, party, n, xr.data, ell_in, ell_out, false, r.data,
                                [&](int, uint64_t j) { return table[j]; });
    return r;
  }

  // The low byte indexes every 256-entry sub-table; the high bits pick one of the h results.
  const int hi_bits = ell_in - 8, h = 1 << hi_bits;
  const FixArray x_lo = reduce(x, 8);
  std::vector<FixArray> y(h);
  for (int k = 0; k < h; ++k) {
    const std::vector<uint64_t> sub(table.begin() + 256 * k, table.begin() + 256 * (k + 1));
    y[k] = LUT(sub, x_lo, signed_, ell_out, s_out, 8);
  }
  const FixArray x_hi = reduce(truncate_reduce(x, 8), hi_bits);

  // XOR shares of the h-bit one-hot word of x_hi; h <= 64 bits fit one OT message.
  std::vector<uint64_t> word(n);
  vesk::arrays::masked_lookup(aux, party, n, x_hi.data, hi_bits, h, true, word.data(),
                              [](int, uint64_t j) { return uint64_t{1} << j; });

  const FixArray zero = input(PUBLIC, n, 0, signed_, ell_out, s_out);
  FixArray r(x.party, n, signed_, ell_out, s_out);
  for (int i = 0; i < n; ++i) r.data[i] = 0;
  std::vector<uint8_t> bits(n);
  for (int k = 0; k < h; ++k) {
    for (int i = 0; i < n; ++i) bits[i] = (word[i] >> k) & 1;
    // Each party enters its own bits: together they are the XOR shares of [x_hi = k].
    const BoolArray c = bool_op->input(party, n, bits.data());
    r = add(r, if_else(c, y[k], zero));
  }
  return r;
}

std::vector<FixArray> FixOp::digit_decomposition(const FixArray& x, int digit_size) {
  const int n = x.size, d = digit_size;
  const int nd = static_cast<int>(std::ceil(static_cast<double>(x.ell) / d));
  std::vector<uint64_t> words(static_cast<size_t>(nd) * n);
  aux->digit_decomposition_vesk(n, x.data, words.data(), x.ell, d, false);
  std::vector<FixArray> digits;
  digits.reserve(nd);
  for (int k = 0; k < nd; ++k) {
    const int width = k == nd - 1 ? x.ell - (nd - 1) * d : d;
    FixArray dk(x.party, n, false, width, x.s - k * d);
    std::copy_n(words.data() + static_cast<size_t>(k) * n, n, dk.data);
    digits.push_back(std::move(dk));
  }
  return digits;
}

std::vector<FixArray> FixOp::msnzb_one_hot(const FixArray& x, int ell_out) {
  const int n = x.size, L = x.ell;
  // One conversion of all n * L bits.
  const size_t total = static_cast<size_t>(n) * L;
  progress("msnzb_one_hot1.1");
  std::vector<uint8_t> bits(total);
  aux->msnzb_one_hot(x.data, bits.data(), L, n, 8);
  progress("msnzb_one_hot1.2");
  progress("B2A1.1");
  std::vector<uint64_t> words(total);
  aux->B2A(bits.data(), words.data(), static_cast<int64_t>(total), ell_out);
  std::vector<FixArray> one_hot;
  one_hot.reserve(L);
  for (int j = 0; j < L; ++j) {
    FixArray a(x.party, n, false, ell_out, 0);
    for (int i = 0; i < n; ++i) a.data[i] = words[static_cast<size_t>(i) * L + j];
    one_hot.push_back(std::move(a));
  }
  return one_hot;
}
