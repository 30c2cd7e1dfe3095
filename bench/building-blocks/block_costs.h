#pragma once
// Bytes per element that the building blocks' message sequences imply, both parties together,
// for batches that fill whole OT chunks (element counts that are multiples of 1024).
#include <cmath>

namespace block_costs {

// One correlated 1-out-of-2 OT of l bits: a 128-bit matrix row one way, one l-bit word back.
inline double iknp_cot(int l) { return 16.0 + l / 8.0; }
// One chosen-message 1-out-of-2 OT of l bits: the row, then both masked messages.
inline double iknp_got(int l) { return 16.0 + 2 * l / 8.0; }
// One 1-out-of-N OT of l bits: a 256-bit matrix row, then N masked messages.
inline double kkot(int N, int l) { return 32.0 + N * l / 8.0; }

struct Digits {
  int count, top, depth;
  explicit Digits(int bits) : count((bits + 3) / 4), top(bits % 4), depth(0) {
    while ((1 << depth) < count) ++depth;
  }
};

// The one leaf OT of a comparison of at most 4 bits, l-bit messages.
inline double short_leaf(int bits, int l) { return bits == 1 ? iknp_got(l) : kkot(1 << bits, l); }

// Opening e and f of one triple: one bit each way for each.
constexpr double kOpening = 4 / 8.0;

// Greater-than: 1-out-of-16 leaves of 2 bits for every digit, triples two per 1-out-of-16 OT.
inline double cmp(int bits) {
  if (bits <= 4) return short_leaf(bits, 1);
  const Digits d(bits);
  const int triples = d.depth + 2 * (d.count - 1 - d.depth);
  return d.count * kkot(16, 2) + triples / 2.0 * kkot(16, 2) + triples * kOpening;
}

// Greater-than with equality: a narrower top digit gets a leaf OT of its own width; two
// correlated triples per tree node from one 1-out-of-8 OT.
inline double cmp_eq(int bits) {
  if (bits <= 4) return short_leaf(bits, 2);
  const Digits d(bits);
  const int triples = 2 * (d.count - 1);
  const double leaves = d.top == 0 ? d.count * kkot(16, 2) : (d.count - 1) * kkot(16, 2) + short_leaf(d.top, 2);
  return leaves + triples / 2.0 * kkot(8, 2) + triples * kOpening;
}

// Equality: 1-bit leaves, one triple per tree node.
inline double eq(int bits) {
  if (bits <= 4) return short_leaf(bits, 1);
  const Digits d(bits);
  const int triples = d.count - 1;
  const double leaves = d.top == 0 ? d.count * kkot(16, 1) : (d.count - 1) * kkot(16, 1) + short_leaf(d.top, 1);
  return leaves + triples / 2.0 * kkot(16, 2) + triples * kOpening;
}

inline double b2a(int l) { return l == 1 ? 0.0 : iknp_cot(l); }
inline double and_gate() { return kkot(16, 2) / 2; }
inline double msb_to_wrap() { return kkot(4, 1); }
inline double mux(int l) { return 2 * iknp_cot(l); }
inline double lookup(int bw_x, int bw_y) { return kkot(1 << bw_x, bw_y); }

inline double z_extend(int bw_x, int bw_y, bool hint) {
  if (bw_x == bw_y || bw_x == 0) return 0;
  return (hint ? msb_to_wrap() : cmp(bw_x)) + b2a(bw_y - bw_x);
}

inline double truncate(int bw, int s, bool hint) {
  if (s == 0) return 0;
  return cmp(s) + (hint ? msb_to_wrap() : cmp_eq(bw - s) + and_gate()) + b2a(s) + b2a(bw);
}
inline double truncate_with_lsb(int bw, int s, bool hint) {
  if (s == 0) return 0;
  return (hint ? msb_to_wrap() : cmp(bw)) + b2a(s);
}
inline double truncate_and_reduce(int bw, int s) { return s == 0 ? 0 : cmp(s) + b2a(bw - s); }
inline double div_pow2_signed(int bw, int s) {
  if (s == 0) return 0;
  return cmp(s) + eq(s) + cmp_eq(bw - s - 1) + 2 * and_gate() + msb_to_wrap() + b2a(s) + 2 * b2a(bw);
}

// An element-wise product of shared a- and b-bit operands into c bits: one correlated OT per bit
// of the cheaper bitwise operand each way, its message of c - k bits in whole bytes, and for every
// operand narrower than the product a wrap bit and one chosen-message OT each way.
inline double hadamard(int a, int b, int c, bool hint_a, bool hint_b) {
  auto ctc = [&](int bw) { return (bw * bw + bw) / 2 + (c - bw) * bw + 128.0 * bw; };
  const int bw = ctc(a) > ctc(b) ? b : a;
  double cross = 0;
  for (int k = 0; k < bw; ++k) cross += 16 + std::ceil((c - k) / 8.0);
  auto wrap = [&](int w, bool hint) { return (hint ? msb_to_wrap() : cmp(w)) + 2 * (16 + std::ceil(2 * (c - w) / 8.0)); };
  return 2 * cross + (a < c ? wrap(a, hint_a) : 0) + (b < c ? wrap(b, hint_b) : 0);
}

}  // namespace block_costs
