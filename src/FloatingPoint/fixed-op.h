#pragma once
// Operations on FixArrays for one worker thread. Linear arithmetic, reductions and scaling are
// local; products run the OT-based element-wise product (both channels), comparisons the
// millionaires' protocol on the first channel, shifts and truncations the truncation protocols,
// and output reveals over both channels at once.
//
// Every method returns a new array and leaves its operands unchanged. A result is PUBLIC only when
// all operands are; a PUBLIC operand combined additively with a secret one enters at ALICE only.
// Operands have equal sizes; widths lie in 1..64. msb_x / msb_y are optional bit shares of an
// operand's most significant bit (null when unknown). Both parties call the same operations in the
// same order with the same public arguments.
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "FloatingPoint/bool-op.h"
#include "FloatingPoint/fixed-array.h"
#include "Millionaire/equality.h"
#include "Millionaire/millionaire_with_equality.h"
#include "OT/ot-pack.h"
#include "building-blocks/aux-protocols.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"
#include "ot-products/linear-ot.h"
#include "utils/io_pack.h"

class FixOp {
 public:
  int party;
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  Equality* eq;
  MillionaireWithEquality* mill_eq;
  AuxProtocols* aux;
  XTProtocol* xt;
  Truncation* trunc;
  LinearOT* mult;
  BoolOp* bool_op;
  FixOp* fix;  // this object: operations on public constants go through it

  FixOp(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
      : party(party), iopack(iopack), otpack(otpack) {
    aux = new AuxProtocols(party, iopack, otpack);
    eq = new Equality(party, iopack, otpack, 32, 4);
    mill_eq = new MillionaireWithEquality(party, iopack, otpack, 32, 4);
    xt = new XTProtocol(party, iopack, otpack);
    trunc = new Truncation(party, iopack, otpack);
    mult = new LinearOT(party, iopack, otpack);
    bool_op = new BoolOp(party, iopack, otpack);
    fix = this;
  }
  FixOp(const FixOp&) = delete;
  FixOp& operator=(const FixOp&) = delete;
  ~FixOp() {
    delete bool_op;
    delete mult;
    delete trunc;
    delete xt;
    delete mill_eq;
    delete eq;
    delete aux;
  }

  // ---- input, output and linear arithmetic -------------------------------------------------------

  // The owner (party_in = this party) and PUBLIC hold data[i] AND mask(ell); the other party holds
  // zeros and does not read data.
  FixArray input(int party_in, int size, const uint64_t* data, bool signed_, int ell, int s = 0);
  FixArray input(int party_in, int size, uint64_t value, bool signed_, int ell, int s = 0);
  // Any other integer value (a literal 0 would otherwise be as close to the pointer form); negative
  // values wrap modulo 2^ell.
  template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  FixArray input(int party_in, int size, T value, bool signed_, int ell, int s = 0) {
    return input(party_in, size, static_cast<uint64_t>(static_cast<int64_t>(value)), signed_, ell, s);
  }

  // Reveals x to party_out (ALICE, BOB, or both for PUBLIC). The receivers get a PUBLIC array; the
  // party that only sends gets zeros under its own party id.
  FixArray output(int party_out, const FixArray& x);

  // Header (signed_, ell, s) of x.
  FixArray add(const FixArray& x, const FixArray& y);
  FixArray add(const FixArray& x, uint64_t c);
  FixArray sub(const FixArray& x, const FixArray& y);
  FixArray sub(const FixArray& x, uint64_t c);
  FixArray sub(uint64_t c, const FixArray& x);

  // x * y in ell bits, scale x.s + y.s, signed_ of x. Two secrets: one element-wise product with
  // max(x.ell, y.ell) <= ell <= x.ell + y.ell; a wider ell takes the exact product at x.ell + y.ell
  // bits and extends it (by sign when x is signed). Otherwise both are widened to ell and multiplied
  // locally (a secret operand narrower than ell runs the extension protocol).
  FixArray mul(const FixArray& x, const FixArray& y, int ell, uint8_t* msb_x = nullptr, uint8_t* msb_y = nullptr);
  // x * c, width max(x.ell, ell) (never narrower than x), scale x.s, party of x.
  FixArray mul(const FixArray& x, uint64_t c, int ell, uint8_t* msb_x = nullptr);

  // x widened to ell bits, by sign or zero extension as x.signed_. A secret x needs ell >= x.ell.
  FixArray extend(const FixArray& x, int ell, uint8_t* msb_x = nullptr);

  // The bits as 0/1 values of ell bits, scale 0, party of x.
  FixArray B2A(const BoolArray& x, bool signed_, int ell);

  // cond ? x : y with x's header: one multiplexer run for a secret difference. A PUBLIC condition
  // with a secret difference enters at ALICE only.
  FixArray if_else(const BoolArray& cond, const FixArray& x, const FixArray& y);
  FixArray if_else(const BoolArray& cond, const FixArray& x, uint64_t y);
  FixArray if_else(const BoolArray& cond, uint64_t x, const FixArray& y);

  // x * 2^(s - x.s) at scale s (>= x.s) and width ell, local. Shares stay exact up to
  // ell = x.ell + s - x.s; a secret x that has to grow further is extended first.
  FixArray scale_up(const FixArray& x, int ell, int s);

  // ---- comparisons ----------------------------------------------------------------------------------
  // Order comparisons are signed: [x < y] is the MSB of x - y, exact while x - y lies in
  // [-2^(ell-1), 2^(ell-1)); unsigned 200 < 10 at 8 bits is therefore 1. Each LT (and every
  // comparison or abs built on it) prints "OK640", "OK642" and "OK644". With no secret operand the
  // comparison is local and the result PUBLIC.

  BoolArray LT(const FixArray& x, const FixArray& y);
  BoolArray GT(const FixArray& x, const FixArray& y);
  BoolArray LE(const FixArray& x, const FixArray& y);
  BoolArray GE(const FixArray& x, const FixArray& y);
  // Against the PUBLIC constant c AND mask(x.ell) with x's header.
  BoolArray LT(const FixArray& x, uint64_t c);
  BoolArray GT(const FixArray& x, uint64_t c);
  BoolArray LE(const FixArray& x, uint64_t c);
  BoolArray GE(const FixArray& x, uint64_t c);

  BoolArray EQ(const FixArray& x, const FixArray& y);
  BoolArray EQ(const FixArray& x, uint64_t c);

  // |x| with x's header; the most negative value stays itself.
  FixArray abs(const FixArray& x);

  // [x_A + x_B >= 2^ell]: the two shares' sum overflows (0 for a PUBLIC x, which has no shares).
  // ell <= 63.
  BoolArray wrap(const FixArray& x);
  // (wrap, [x = 0 mod 2^ell]) for one comparison with equality on ell + 1 bits and one AND. ell <= 63.
  std::tuple<BoolArray, BoolArray> wrap_and_zero_test(const FixArray& x);
  // (bit ell - 1 of x, [x = 0]).
  std::tuple<BoolArray, BoolArray> MSB_and_zero_test(const FixArray& x);
  // ([x < y], [x = y]) from the MSB and zero test of x - y; prints nothing.
  std::tuple<BoolArray, BoolArray> LT_and_EQ(const FixArray& x, const FixArray& y);
  std::tuple<BoolArray, BoolArray> LT_and_EQ(const FixArray& x, uint64_t c);

  // ---- shifts, truncation, reduction and rounding -----------------------------------------------------
  // 0 <= sh <= ell. A PUBLIC x with a public shift is shifted locally (PUBLIC result); field2ring
  // and msb2wrap want secret arrays. A PUBLIC shift amount k enters at ALICE only.

  // x / 2^sh toward -infinity (arithmetic for signed x); width ell, scale s - sh.
  FixArray right_shift(const FixArray& x, int sh, uint8_t* msb_x = nullptr);
  // x / 2^sh toward -infinity in ell - sh bits, scale s - sh. wrap_x, when given, holds the bit
  // shares of the carries [x_A mod 2^sh + x_B mod 2^sh >= 2^sh], which saves the truncation.
  FixArray truncate_reduce(const FixArray& x, int sh, uint8_t* wrap_x = nullptr);
  // As truncate_reduce but local: the carry of the dropped bits is ignored, so a result may be one
  // below truncate_reduce's.
  FixArray truncate_reduce_lsb(const FixArray& x, int sh);
  // x / 2^sh toward -infinity with its lowest bit ORed with the sticky bit (some dropped bit is
  // 1); width ell - sh, scale s - sh. sh <= 63.
  FixArray truncate_with_sticky_bit(const FixArray& x, int sh);
  // x / 2^sh rounded to nearest, ties to even; width ell - sh, scale s - sh; sh >= 2.
  FixArray round_ties_to_even(const FixArray& x, int sh);

  // x * 2^k for a secret shift k in [0, bound], width ell_out, scale s: a table lookup of 2^k at
  // width w = min(bound + 2, ell_out), then one product. Shifts k >= w - 1 give 0; with
  // ell_out < bound + 2 that includes k = ell_out - 1, where only x's lowest bit would survive.
  // bound = 0 allows only k = 0: x at width ell_out, no lookup. An ell_out above x.ell + w extends
  // the product, which is exact at x.ell + w bits.
  FixArray left_shift(const FixArray& x, const FixArray& k, int ell_out, int bound, uint8_t* msb_x = nullptr);
  // x / 2^k toward -infinity for a secret shift k, width ell, scale s (a product by 2^(bound - k)
  // at ell + bound <= 64 bits, then a truncation by bound). Valid shifts are 0 <= k <= bound with
  // k < 2^ceil(log2 bound): when bound is a power of two, k = bound reads as 0. bound <= 1 allows
  // only k = 0: an unchanged copy, no lookup.
  FixArray right_shift(const FixArray& x, const FixArray& k, int bound, uint8_t* msb_x = nullptr);

  // x mod 2^ell_out (ell_out <= ell), scale s, local.
  FixArray reduce(const FixArray& x, int ell_out);
  // The least significant bits, party of x, local.
  BoolArray LSB(const FixArray& x);
  // Shares modulo the prime p turned into shares modulo 2^ell_out.
  FixArray field2ring(const FixArray& x, uint64_t p, int ell_out);
  // The wrap bits [x_A + x_B >= 2^ell] given the MSB shares msb_x, party of x.
  BoolArray msb2wrap(const FixArray& x, uint8_t* msb_x);

  // ---- table lookup, digit decomposition and one-hot leading bit ----------------------------------
  // x is secret. ell_in in 1..14 with x.ell >= ell_in, table with 2^ell_in entries.

  // Shares of table[x mod 2^ell_in] AND mask(ell_out) with header (signed_, ell_out, s_out), ALICE's a
  // fresh random value on every call. Up to 8 index bits one lookup; wider indices look up the low
  // byte in every 256-entry sub-table and select one result by the one-hot vector of the high bits.
  FixArray LUT(const std::vector<uint64_t>& table, const FixArray& x, bool signed_, int ell_out, int s_out,
               int ell_in);
  // ceil(x.ell / digit_size) unsigned digits, least significant first: digit k has digit_size bits
  // (the last one the rest) and scale x.s - k * digit_size, so each read at its scale is its part of x.
  std::vector<FixArray> digit_decomposition(const FixArray& x, int digit_size);
  // x.ell arrays of 0/1 values (ell_out bits, scale 0): array j marks the elements whose most
  // significant non-zero bit is j; 0 marks position 0 like 1. x.ell >= 2. Prints "msnzb_one_hot1.1",
  // "msnzb_one_hot1.2" and "B2A1.1" around the building blocks' own lines.
  std::vector<FixArray> msnzb_one_hot(const FixArray& x, int ell_out);

  // ---- maximum and tree sum -----------------------------------------------------------------------------
  // One value per array of x (N arrays of one size L >= 1 and one secret header), by a pairwise tree
  // over all arrays at once: ceil(log2 L) levels of one batched step each. The result has x[0]'s
  // header. Two elements of one array must differ by less than 2^(ell-1): the order is the sign of
  // the wrapped difference, whatever signed_ says. A first level of N * (L / 2) pairs above INT_MAX
  // throws std::bad_array_new_length before anything is allocated or sent.

  // The largest element, by comparison and selection. Prints per level the count of candidates,
  // "N*num_cmps_curr:" with the number of comparisons, "OK here", the comparison's lines, "OK here2",
  // "OK here3" and "OK here4".
  FixArray max(const std::vector<FixArray>& x);
  // The same maximum with a product by the comparison bit in place of the selection; prints nothing.
  FixArray max_galder(const std::vector<FixArray>& x);
  // The sum modulo 2^ell, local.
  FixArray tree_sum(const std::vector<FixArray>& x);

  // ---- exponential, division, tanh, sigmoid and quadratic polynomial ------------------------------------
  // Every intermediate product stays within 64 bits (the caller's choice of widths).

  // e^x for x <= 0 (a positive x gives a meaningless result): signed, ell_y >= s_y + 2 bits, scale
  // s_y. One table lookup per digit of -x, then a tree of products.
  FixArray exp(const FixArray& x, int ell_y, int s_y, int digit_size);
  // nm / dn element-wise at ell_out bits, scale s_out <= 60, for positive divisors (a zero divisor
  // gives a meaningless quotient). normalized promises dn in [1, 2) at its scale; otherwise dn is
  // normalised first. The scale h of the normalised divisor (dn.s when normalized, else dn.ell - 1)
  // must exceed the reciprocal table's index width m: ceil((s_out - 2) / 2) for s_out <= 18, else
  // ceil((ceil(s_out / 2) - 2) / 2); and m + h + 3 >= s_out, the reciprocal's own precision. With
  // s_out > 18 one refinement step follows, and the result is signed; otherwise it has nm's
  // signedness.
  FixArray div(const FixArray& nm, const FixArray& dn, int ell_out, int s_out, bool normalized);
  // nm[i * batch + j] / dn[i] (nm.size = batch * dn.size), the reciprocal computed once per divisor.
  // As div, with the refinement and the wider table index only above s_out = 20. Prints
  // "l_out: <ell_out> s_out: <s_out>", the flag 0 or 1, when not normalized "msnzb_one_hot1", "add1",
  // "LSB1" and "mul1" around the normalisation, then "s_out: <s_out> m: <m> iters: <0 or 1>".
  FixArray div_batch(const FixArray& nm, const FixArray& dn, int batch, int ell_out, int s_out, bool normalized);
  // tanh(x) and 1 / (1 + e^-x) at ell_y bits, scale s_y; tanh(-x) = -tanh(x) exactly.
  FixArray tanh(const FixArray& x, int ell_y, int s_y);
  FixArray sigmoid(const FixArray& x, int ell_y, int s_y);
  // 1468 * (x + 5542)^2 + 1409, the constants raw integers at x's scale, both products truncated
  // back to it; x + 5542 must be non-negative. Prints "OK1.1", "OK1.2" and "OK1.3s".
  FixArray poly1(const FixArray& x);

 private:
  FixArray constant(const FixArray& like, uint64_t c) const;
  // Shares of 2^exponent(k mod 2^index_bits) (0 where exponent gives -1) at the given width and
  // scale with x's header otherwise: one lookup, ALICE serving tables masked by her random share.
  FixArray pow2_table(const FixArray& x, const FixArray& k, int index_bits, int width, int scale,
                      const std::function<int(int h)>& exponent);
  // The reduction tree of max, max_galder and tree_sum: combine(A, B) merges all pairs of a level.
  FixArray pairwise_tree(const std::vector<FixArray>& x, bool verbose,
                         const std::function<FixArray(const FixArray& A, const FixArray& B)>& combine);
  // div (batch 1, batched false) and div_batch.
  FixArray divide(const FixArray& nm, const FixArray& dn, int batch, int ell_out, int s_out, bool normalized,
                  bool batched);
  // (-|x|, [x < 0]) for tanh and sigmoid.
  std::tuple<FixArray, BoolArray> minus_abs(const FixArray& x);
  // 1 + e for e in [0, 1] at e's header, with 2.0 replaced by 2 - 2^-s to stay below 2.
  FixArray one_plus_below_two(const FixArray& e);
};
