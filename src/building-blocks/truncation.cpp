#include "building-blocks/truncation.h"

#include <memory>

#include "building-blocks/share-util.h"
#include "building-blocks/value-extension.h"
#include "utils/check.h"
#include "utils/constants.h"

using vesk::blocks::mask;
using vesk::blocks::scratch;

Truncation::Truncation(int party, vesk::IOPack* iopack, vesk::OTPack* otpack)
    : iopack(iopack), otpack(otpack), party(party) {
  aux = new AuxProtocols(party, iopack, otpack);
  mill = aux->mill;
  triple_gen = mill->triple_gen;
  mill_eq = new MillionaireWithEquality(party, iopack, otpack, 32, 4);
  eq = new Equality(party, iopack, otpack, 32, 4);
}

Truncation::~Truncation() {
  delete aux;
  delete mill_eq;
  delete eq;
}

namespace {

// Shift 0 copies and an empty batch has nothing to do: true when the protocol has to run.
bool must_run(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw) {
  VESK_ASSERT(n >= 0 && bw >= 1 && bw <= 64 && shift >= 0 && shift < bw);
  if (shift == 0) vesk::blocks::copy_words(x, y, n);
  return shift != 0 && n != 0;
}

// A signed bw-bit x becomes x' = x + 2^(bw-1) in [0, 2^bw), where floor(x / 2^s) =
// floor(x' / 2^s) - 2^(bw-s-1). ALICE adds the offset to a copy of her shares, BOB keeps his;
// the offset flips the MSB, so ALICE's hint shares flip too.
struct Offset {
  std::unique_ptr<uint64_t[]> own;
  std::unique_ptr<uint8_t[]> own_hint;
  const uint64_t* x;
  const uint8_t* hint;

  Offset(int party, bool active, const uint64_t* x_in, const uint8_t* hint_in, int64_t n, int32_t bw)
      : x(x_in), hint(hint_in) {
    if (!active || party != vesk::ALICE) return;
    const uint64_t half = uint64_t(1) << (bw - 1), m = mask(bw);
    own = scratch<uint64_t>(n);
    for (int64_t i = 0; i < n; ++i) own[i] = (x_in[i] + half) & m;
    x = own.get();
    if (hint_in != nullptr) {
      own_hint = scratch<uint8_t>(n);
      for (int64_t i = 0; i < n; ++i) own_hint[i] = hint_in[i] ^ 1;
      hint = own_hint.get();
    }
  }

  // Takes the offset back out of ALICE's result shares.
  void undo(int party, bool active, uint64_t* y, int64_t n, int32_t shift, int32_t bw) const {
    if (!active || party != vesk::ALICE) return;
    const uint64_t half = uint64_t(1) << (bw - shift - 1), m = mask(bw);
    for (int64_t i = 0; i < n; ++i) y[i] = (y[i] - half) & m;
  }
};

}  // namespace

// w = gt XOR (eq AND c): the high parts' sum overflows on its own (gt) or is all ones and
// receives the low carry (eq AND c); the two never hold together.
void Truncation::truncate(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw,
                          bool signed_arithmetic, const uint8_t* msb_x) {
  if (!must_run(n, x, y, shift, bw)) return;
  const int32_t s = shift, hi = bw - shift;
  const uint64_t M = mask(hi), m = mask(bw);
  const Offset off(party, signed_arithmetic, x, msb_x, n, bw);
  const uint64_t* xs = off.x;

  auto c = scratch<uint8_t>(n), w = scratch<uint8_t>(n);
  aux->wrap_computation(xs, c.get(), n, s);
  if (off.hint != nullptr) {
    aux->MSB_to_Wrap(xs, off.hint, w.get(), n, bw);
  } else {
    auto u = scratch<uint64_t>(n);
    if (party == vesk::ALICE)
      for (int64_t i = 0; i < n; ++i) u[i] = (xs[i] >> s) & M;
    else
      for (int64_t i = 0; i < n; ++i) u[i] = M & ~(xs[i] >> s);
    auto eq_bits = scratch<uint8_t>(n);
    mill_eq->compare_with_eq(w.get(), eq_bits.get(), u.get(), n, hi, true, 4);
    aux->AND(c.get(), eq_bits.get(), eq_bits.get(), n);
    for (int64_t i = 0; i < n; ++i) w[i] ^= eq_bits[i];
  }
  // Only W's low s bits survive the shift by bw - s.
  auto W = scratch<uint64_t>(n), C = scratch<uint64_t>(n);
  aux->B2A(w.get(), W.get(), n, s);
  aux->B2A(c.get(), C.get(), n, bw);
  for (int64_t i = 0; i < n; ++i) y[i] = (((xs[i] >> s) & M) + C[i] - (W[i] << hi)) & m;
  off.undo(party, signed_arithmetic, y, n, shift, bw);
}

// Leaves the low carry out: the whole shares' wrap alone gives floor(x / 2^s) - c.
void Truncation::truncate_with_lsb(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw,
                                   bool signed_arithmetic, const uint8_t* msb_x) {
  if (!must_run(n, x, y, shift, bw)) return;
  const int32_t s = shift, hi = bw - shift;
  const uint64_t M = mask(hi), m = mask(bw);
  const Offset off(party, signed_arithmetic, x, msb_x, n, bw);
  const uint64_t* xs = off.x;

  auto w = scratch<uint8_t>(n);
  if (off.hint != nullptr) aux->MSB_to_Wrap(xs, off.hint, w.get(), n, bw);
  else aux->wrap_computation(xs, w.get(), n, bw);
  auto W = scratch<uint64_t>(n);
  aux->B2A(w.get(), W.get(), n, s);
  for (int64_t i = 0; i < n; ++i) y[i] = (((xs[i] >> s) & M) - (W[i] << hi)) & m;
  off.undo(party, signed_arithmetic, y, n, shift, bw);
}

// Modulo 2^(bw - s) the whole shares' wrap drops out: only the low carry is needed. The top
// bw - s bits of a two's-complement value read as signed are floor(x / 2^s), so this serves
// signed values too.
void Truncation::truncate_and_reduce(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw) {
  if (!must_run(n, x, y, shift, bw)) return;
  const int32_t hi = bw - shift;
  auto c = scratch<uint8_t>(n);
  aux->wrap_computation(x, c.get(), n, shift);
  auto C = scratch<uint64_t>(n);
  aux->B2A(c.get(), C.get(), n, hi);
  const uint64_t M = mask(hi);
  for (int64_t i = 0; i < n; ++i) y[i] = ((x[i] >> shift) + C[i]) & M;
}

void Truncation::truncate_red_then_ext(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw,
                                       bool signed_arithmetic, const uint8_t* msb_x) {
  (void)msb_x;
  if (!must_run(n, x, y, shift, bw)) return;
  auto t = scratch<uint64_t>(n);
  truncate_and_reduce(n, x, t.get(), shift, bw);
  XTProtocol xt(party, iopack, otpack);
  if (signed_arithmetic) xt.s_extend(n, t.get(), y, bw - shift, bw, nullptr);
  else xt.z_extend(n, t.get(), y, bw - shift, bw, nullptr);
}

// floor(x / 2^s) + r with r = [x < 0 and 2^s does not divide x]. The MSB of x' comes from the
// comparison of the middle bits s .. bw-2 and the low carry, so no separate MSB protocol runs.
void Truncation::div_pow2(int64_t n, const uint64_t* x, uint64_t* y, int32_t shift, int32_t bw,
                          bool signed_arithmetic, const uint8_t* msb_x) {
  if (!signed_arithmetic) return truncate(n, x, y, shift, bw, false, msb_x);
  VESK_ASSERT(shift <= bw - 2 && "the middle part needs a bit");
  if (!must_run(n, x, y, shift, bw)) return;
  const int32_t s = shift, mid_bits = bw - s - 1;
  const uint64_t ms = mask(s), M = mask(mid_bits), m = mask(bw);
  const Offset off(party, true, x, nullptr, n, bw);
  const uint64_t* xs = off.x;
  const bool alice = party == vesk::ALICE;

  auto c = scratch<uint8_t>(n);
  aux->wrap_computation(xs, c.get(), n, s);

  // z = [x' mod 2^s = 0] as [l_A = -l_B mod 2^s].
  auto ops = scratch<uint64_t>(n);
  if (alice)
    for (int64_t i = 0; i < n; ++i) ops[i] = xs[i] & ms;
  else
    for (int64_t i = 0; i < n; ++i) ops[i] = (0 - xs[i]) & ms;
  auto z = scratch<uint8_t>(n);
  eq->check_equality(z.get(), ops.get(), n, s, 4);

  if (alice)
    for (int64_t i = 0; i < n; ++i) ops[i] = (xs[i] >> s) & M;
  else
    for (int64_t i = 0; i < n; ++i) ops[i] = M - ((xs[i] >> s) & M);
  auto msb = scratch<uint8_t>(n), e = scratch<uint8_t>(n);
  mill_eq->compare_with_eq(msb.get(), e.get(), ops.get(), n, mid_bits, true, 4);
  aux->AND(c.get(), e.get(), e.get(), n);
  for (int64_t i = 0; i < n; ++i) msb[i] ^= e[i] ^ static_cast<uint8_t>((xs[i] >> (bw - 1)) & 1);

  auto w = scratch<uint8_t>(n);
  aux->MSB_to_Wrap(xs, msb.get(), w.get(), n, bw);

  // ALICE's flips turn z into [2^s does not divide x] and the MSB of x' into [x < 0].
  if (alice)
    for (int64_t i = 0; i < n; ++i) {
      z[i] ^= 1;
      msb[i] ^= 1;
    }
  aux->AND(z.get(), msb.get(), z.get(), n);

  auto W = scratch<uint64_t>(n), C = scratch<uint64_t>(n), R = scratch<uint64_t>(n);
  aux->B2A(w.get(), W.get(), n, s);
  aux->B2A(c.get(), C.get(), n, bw);
  aux->B2A(z.get(), R.get(), n, bw);
  // BOB's bits above bw must not reach the result's top bits through the shift.
  for (int64_t i = 0; i < n; ++i) y[i] = (R[i] + C[i] + ((xs[i] & m) >> s) - (W[i] << (bw - s))) & m;
  off.undo(party, true, y, n, shift, bw);
}
