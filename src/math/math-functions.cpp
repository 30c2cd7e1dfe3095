// MathFunctions: construction, reciprocal and division.
#include "math/math-functions.h"

#include <algorithm>

#include "building-blocks/aux-protocols.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "math/math-detail.h"
#include "ot-products/linear-ot.h"
#include "utils/check.h"
#include "utils/prg128.h"

using namespace vesk::math_detail;

MathFunctions::MathFunctions(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
    : party(party), iopack(iopack), otpack(otpack) {
  aux = new AuxProtocols(party, iopack, otpack);
  xt = new XTProtocol(party, iopack, otpack);
  trunc = new Truncation(party, iopack, otpack);
  mult = new LinearOT(party, iopack, otpack);
}

MathFunctions::~MathFunctions() {
  delete aux;
  delete xt;
  delete trunc;
  delete mult;
}

void MathFunctions::reciprocal_approximation(int N, int m, uint64_t* dn, uint64_t* out, int, int, int s_dn,
                                             int) {
  VESK_ASSERT(1 <= m && m <= KKOT_LIMIT && m <= s_dn && s_dn + m + 4 <= 64);
  const size_t n = static_cast<size_t>(N);
  const int lo_bits = 2 * m + 3, hi_bits = m + 4, d_bits = s_dn - m;

  // The top m fraction bits index the table; the leading 1 at bit s_dn is dropped.
  Words frac(n), idx(n);
  for (size_t i = 0; i < n; ++i) frac[i] = dn[i] & mask(s_dn);
  trunc->truncate_and_reduce(N, frac.data(), idx.data(), d_bits, s_dn);

  // One packed word per entry: intercept share in the low 2m + 3 bits, slope share above it.
  Words lo(n), hi(n);
  const size_t rows = size_t{1} << m;
  if (party == ALICE) {
    vesk::PRG128 prg;
    prg.random_data(hi.data(), sizeof(uint64_t) * n);
    prg.random_data(lo.data(), sizeof(uint64_t) * n);
    Words A0(rows), A1(rows);
    for (size_t a = 0; a < rows; ++a) A0[a] = lookup_A0(a, m), A1[a] = lookup_A1(a, m);
    Words table(n * rows);
    std::vector<uint64_t*> row(n);
    for (size_t i = 0; i < n; ++i) {
      hi[i] &= mask(hi_bits);
      lo[i] &= mask(lo_bits);
      row[i] = table.data() + i * rows;
      for (size_t j = 0; j < rows; ++j) {
        const size_t a = (idx[i] + j) & (rows - 1);
        row[i][j] = ((A1[a] - lo[i]) & mask(lo_bits)) | (((A0[a] - hi[i]) & mask(hi_bits)) << lo_bits);
      }
    }
    aux->lookup_table<unsigned long>(reinterpret_cast<unsigned long**>(row.data()), nullptr, nullptr, N, m,
                                     3 * m + 7);
  } else {
    Words w(n);
    aux->lookup_table<unsigned long>(nullptr, reinterpret_cast<unsigned long*>(idx.data()),
                                     reinterpret_cast<unsigned long*>(w.data()), N, m, 3 * m + 7);
    for (size_t i = 0; i < n; ++i) {
      lo[i] = w[i] & mask(lo_bits);
      hi[i] = (w[i] >> lo_bits) & mask(hi_bits);
    }
  }

  // Slope times the distance below the index; a divisor with no bits below the index has none.
  Words slope(n, 0);
  if (d_bits > 0) {
    Bits zero(n, 0);
    Words d(n), p(n);
    for (size_t i = 0; i < n; ++i) d[i] = dn[i] & mask(d_bits);
    mult->hadamard_product(N, hi.data(), d.data(), p.data(), hi_bits, d_bits, s_dn + 4, false, false, MultMode::None,
                           zero.data(), nullptr);
    xt->z_extend(N, p.data(), slope.data(), s_dn + 4, s_dn + m + 4, zero.data());
  }
  for (size_t i = 0; i < n; ++i) out[i] = ((lo[i] << (d_bits + 1)) - slope[i]) & mask(s_dn + m + 4);
}

void MathFunctions::div(int N, uint64_t* nm, uint64_t* dn, uint64_t* out, int bw_nm, int bw_dn, int bw_out, int s_nm,
                        int s_dn, int s_out, bool signed_nm, bool compute_msnzb) {
  const int m = div_lookup_bits(s_out);
  const int s1 = compute_msnzb ? bw_dn - 1 : s_dn;  // scale of the normalised divisor
  const bool refine = s_out > div_refine_above;
  const int o = compute_msnzb ? bw_dn - 1 - s_dn : 0;
  const int D = bw_out + o;
  const int W = compute_msnzb ? bw_dn + 1 : s_dn + 2;
  // Public preconditions, on both parties before any traffic: a failed one would leave the peer
  // waiting on a message that never comes.
  VESK_ASSERT(1 <= m && m <= KKOT_LIMIT);
  VESK_ASSERT(s1 >= m);
  VESK_ASSERT(m + s1 + 3 >= s_out);
  VESK_ASSERT(2 <= bw_nm && bw_nm <= 64 && 1 <= bw_dn && bw_dn <= 64 && 2 <= bw_out && bw_out <= 64);
  VESK_ASSERT(0 <= s_nm && s_nm < bw_nm + s_out && s_dn >= 0);
  VESK_ASSERT(m + s1 + 4 <= 64 && bw_nm + s_out <= 64);
  VESK_ASSERT(!compute_msnzb || (2 <= bw_dn && bw_dn <= 63 && s_dn <= bw_dn - 1 && std::max(bw_dn + 1, D) <= 64));
  VESK_ASSERT(bw_dn >= s_dn + 1);
  VESK_ASSERT(!refine || (s1 + s_out + 2 <= 64 && bw_out + s_out <= 64));

  const size_t n = static_cast<size_t>(N);
  Bits zero(n, 0);

  Words num(n), v(n), adjust;
  for (size_t i = 0; i < n; ++i) num[i] = nm[i] & mask(bw_nm);
  if (compute_msnzb) {
    // adjust = 2^(bw_dn - 1 - k) moves the divisor's leading bit k to bit bw_dn - 1.
    Words den(n);
    for (size_t i = 0; i < n; ++i) den[i] = dn[i] & mask(bw_dn);
    Bits one_hot(n * bw_dn);
    aux->msnzb_one_hot(den.data(), one_hot.data(), bw_dn, N, 8);
    Words H(n * bw_dn);
    aux->B2A(one_hot.data(), H.data(), static_cast<int64_t>(n) * bw_dn, bw_dn + 1);
    adjust.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      uint64_t a = 0;
      for (int j = 0; j < bw_dn; ++j) a += H[i * bw_dn + j] << (bw_dn - 1 - j);
      adjust[i] = a & mask(bw_dn + 1);
    }
    mult->hadamard_product(N, den.data(), adjust.data(), v.data(), bw_dn, bw_dn + 1, bw_dn + 1, false, false,
                           MultMode::None, nullptr, nullptr);
  } else {
    for (size_t i = 0; i < n; ++i) v[i] = dn[i] & mask(bw_dn);
  }

  Words r(n), rec(n);
  reciprocal_approximation(N, m, v.data(), r.data(), bw_dn, m + s1 + 4, s1, m + s1 + 4);
  trunc->truncate_and_reduce(N, r.data(), rec.data(), m + s1 + 3 - s_out, m + s1 + 4);

  Bits b(n);
  aux->MSB(num.data(), b.data(), N, bw_nm);
  Words p(n), q0(n);
  mult->hadamard_product(N, num.data(), rec.data(), p.data(), bw_nm, s_out + 1, bw_nm + s_out, signed_nm, false,
                         MultMode::None, b.data(), zero.data());
  const int E = bw_nm + s_out - s_nm;
  trunc->truncate_and_reduce(N, p.data(), q0.data(), s_nm, bw_nm + s_out);

  // Before de-normalisation q must hold the normalised quotient, which exceeds the real one by
  // up to 2^o: keep up to D bits of it there, not only bw_out.
  const int T = (compute_msnzb && E > bw_out) ? std::min(E, D) : bw_out;
  Words q(n);
  if (E < T) {
    if (signed_nm)
      xt->s_extend(N, q0.data(), q.data(), E, T, b.data());
    else
      xt->z_extend(N, q0.data(), q.data(), E, T, nullptr);
  } else {
    aux->reduce(N, q0.data(), q.data(), E, T);
  }

  if (compute_msnzb) {
    const int P = std::max(bw_dn + 1, D);
    Words pd(n);
    mult->hadamard_product(N, q.data(), adjust.data(), pd.data(), T, bw_dn + 1, P, signed_nm, false, MultMode::None,
                           signed_nm ? b.data() : nullptr, zero.data());
    reduce_in_place(pd, D);
    trunc->truncate_and_reduce(N, pd.data(), q.data(), o, D);
    reduce_in_place(q, bw_out);
  }

  if (!refine) {
    std::copy(q.begin(), q.end(), out);
    return;
  }

  // One Newton step: q * (2 - r * divisor).
  Words u(n);
  if (bw_dn >= W || compute_msnzb) {  // the normalised divisor already has W bits
    for (size_t i = 0; i < n; ++i) u[i] = v[i] & mask(W);
  } else {
    // Shares of bw_dn bits are no shares of W bits: extend. The divisor's top bit is its leading 1.
    xt->z_extend(N, v.data(), u.data(), bw_dn, W, nullptr);
  }
  Words t(n), K(n), J(n);
  mult->hadamard_product(N, rec.data(), u.data(), t.data(), s_out + 1, W, s1 + s_out + 2, false, false,
                         MultMode::None, zero.data(), zero.data());
  trunc->truncate_and_reduce(N, t.data(), K.data(), s1, s1 + s_out + 2);
  const uint64_t two = public_share(party, uint64_t{2} << s_out);
  for (size_t i = 0; i < n; ++i) J[i] = (two - K[i]) & mask(s_out + 2);
  mult->hadamard_product(N, q.data(), J.data(), p.data(), bw_out, s_out + 2, bw_out + s_out, signed_nm, false,
                         MultMode::None, signed_nm ? b.data() : nullptr, zero.data());
  trunc->truncate_and_reduce(N, p.data(), out, s_out, bw_out + s_out);
}
