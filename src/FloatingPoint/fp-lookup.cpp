// FPOp: public tables of packed floating-point words read at secret indices, and the coefficients of
// the piece of a partition that a secret index falls into.
#include <algorithm>
#include <vector>

#include "FloatingPoint/floating-point.h"
#include "FloatingPoint/masked-lookup.h"
#include "utils/prg128.h"

namespace {

// Shares of packed words as an FPArray of this party.
FPArray from_words(FPOp* op, const std::vector<uint64_t>& w, int m_bits, int e_bits) {
  const int n = static_cast<int>(w.size());
  FPArray r(op->party, n, m_bits, e_bits);
  for (int i = 0; i < n; ++i) {
    const FPWord f = unpack_fp_word(w[i], m_bits, e_bits);
    r.m[i] = f.m, r.e[i] = f.e, r.s[i] = f.s, r.z[i] = f.z;
  }
  return r;
}

// The index range of one piece: lo <= v < hi where each bound is present.
struct Piece {
  bool empty;
  bool has_lo, has_hi;
  uint64_t lo, hi;
  bool holds(uint64_t v) const { return !empty && (!has_lo || v >= lo) && (!has_hi || v < hi); }
};

// The pieces the knots bound: P - 1 knots are interior bounds, P add a lower end, P + 1 both ends;
// any other count leaves every piece empty.
std::vector<Piece> pieces_of(const std::vector<uint64_t>& t, int P) {
  const int L = static_cast<int>(t.size());
  std::vector<Piece> p(P, Piece{true, false, false, 0, 0});
  if (L < P - 1 || L > P + 1) return p;
  const int first = L == P - 1 ? -1 : 0;  // knot index of piece 0's lower bound
  for (int k = 0; k < P; ++k) {
    const int lo = first + k, hi = lo + 1;
    p[k] = {false, lo >= 0, hi < L, lo >= 0 ? t[lo] : 0, hi < L ? t[hi] : 0};
  }
  return p;
}

}  // namespace

FPArray FPOp::LUT(const std::vector<uint64_t>& table, const FixArray& idx, int m_bits, int e_bits) {
  const int n = idx.size, bits = idx.ell, W = fp_word_bits(m_bits, e_bits);
  const uint64_t N = uint64_t{1} << bits;
  std::vector<uint64_t> w(n);
  AuxProtocols* aux = fix->aux;
  if (party == ALICE) {
    std::vector<uint64_t> padded(N, 0);
    std::copy_n(table.begin(), std::min<size_t>(table.size(), N), padded.begin());
    // Her share is a random packed word; she offers each entry minus it field by field, so no carry
    // crosses between the fields.
    if (n > 0) {
      vesk::PRG128 prg;
      prg.random_data(w.data(), sizeof(uint64_t) * w.size());
    }
    std::vector<uint64_t> rows(static_cast<size_t>(n) * N);
    std::vector<uint64_t*> spec(n);
    for (int i = 0; i < n; ++i) {
      w[i] &= ring_mask(W);
      uint64_t* row = spec[i] = rows.data() + static_cast<size_t>(i) * N;
      for (uint64_t j = 0; j < N; ++j) row[j] = combine_fp_words(padded[(idx.data[i] + j) & (N - 1)], w[i], m_bits, e_bits, -1);
    }
    aux->lookup_table<uint64_t>(spec.data(), nullptr, nullptr, n, bits, W);
  } else {
    std::vector<uint64_t> choice(n);
    for (int i = 0; i < n; ++i) choice[i] = idx.data[i] & (N - 1);
    aux->lookup_table<uint64_t>(nullptr, choice.data(), w.data(), n, bits, W);
  }
  return from_words(this, w, m_bits, e_bits);
}

namespace {

// One indicator lookup and one conversion for at most 64 pieces, the coefficient words of piece k of
// row r being coeffs[r][first + k]. Shares of packed words, row-major.
std::vector<std::vector<uint64_t>> chunk_coeffs(FixOp* fix, const std::vector<std::vector<uint64_t>>& coeffs, int first,
                                                const std::vector<Piece>& pieces, const FixArray& idx, int m_bits,
                                                int e_bits) {
  const int n = idx.size, P = static_cast<int>(pieces.size());
  // XOR shares of the P-bit word whose bit k says the index lies in piece k.
  std::vector<uint64_t> indicator(size_t{1} << idx.ell, 0);
  if (fix->party == ALICE)
    for (uint64_t v = 0; v < indicator.size(); ++v)
      for (int k = 0; k < P; ++k) indicator[v] |= static_cast<uint64_t>(pieces[k].holds(v)) << k;
  std::vector<uint64_t> word(n);
  vesk::arrays::masked_lookup(fix->aux, fix->party, n, idx.data, idx.ell, P, true, word.data(),
                              [&](int, uint64_t v) { return indicator[v]; });
  // Piece-major bits, then their arithmetic shares: one conversion serves every row.
  const size_t total = static_cast<size_t>(n) * P;
  std::vector<uint8_t> bits(total);
  for (int k = 0; k < P; ++k)
    for (int i = 0; i < n; ++i) bits[static_cast<size_t>(k) * n + i] = (word[i] >> k) & 1;
  std::vector<uint64_t> h(total);
  if (total > 0) fix->aux->B2A(bits.data(), h.data(), static_cast<int64_t>(total), m_bits + 1);

  // At most one indicator is set, so the sums select that piece's word.
  std::vector<std::vector<uint64_t>> out(coeffs.size(), std::vector<uint64_t>(n));
  for (size_t r = 0; r < coeffs.size(); ++r) {
    std::vector<uint64_t> ms(n, 0), es(n, 0);
    std::vector<uint8_t> ss(n, 0), zs(n, 0);
    for (int k = 0; k < P; ++k) {
      const FPWord c = unpack_fp_word(coeffs[r][first + k], m_bits, e_bits);
      const uint64_t* hk = h.data() + static_cast<size_t>(k) * n;
      const uint8_t* bk = bits.data() + static_cast<size_t>(k) * n;
      for (int i = 0; i < n; ++i) {
        ms[i] += hk[i] * c.m;
        es[i] += hk[i] * c.e;
        ss[i] ^= bk[i] & c.s;
        zs[i] ^= bk[i] & c.z;
      }
    }
    for (int i = 0; i < n; ++i) out[r][i] = pack_fp_word({ms[i], es[i], ss[i], zs[i]}, m_bits, e_bits);
  }
  return out;
}

}  // namespace

std::vector<FPArray> FPOp::GetCoeffs(const std::vector<std::vector<uint64_t>>& coeffs, const std::vector<uint64_t>& knots,
                                     const FixArray& idx, int num_pieces, int m_bits, int e_bits) {
  const int n = idx.size, R = static_cast<int>(coeffs.size());
  // Only ALICE builds the indicator rows; BOB's view of the pieces is never read.
  const std::vector<Piece> pieces = pieces_of(party == ALICE ? knots : std::vector<uint64_t>(), num_pieces);
  std::vector<std::vector<uint64_t>> sum(R, std::vector<uint64_t>(n, 0));
  // Chunks of 64 pieces keep the indicator in one word; each chunk keeps its pieces' own bounds, and
  // their results add up field by field.
  for (int first = 0; first < num_pieces; first += 64) {
    const int c = std::min(64, num_pieces - first);
    const std::vector<Piece> part(pieces.begin() + first, pieces.begin() + first + c);
    const auto words = chunk_coeffs(fix, coeffs, first, part, idx, m_bits, e_bits);
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < n; ++i) sum[r][i] = combine_fp_words(sum[r][i], words[r][i], m_bits, e_bits);
  }
  std::vector<FPArray> out;
  out.reserve(R);
  for (int r = 0; r < R; ++r) out.push_back(from_words(this, sum[r], m_bits, e_bits));
  return out;
}
