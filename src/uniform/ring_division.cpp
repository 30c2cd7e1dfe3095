// Truncation and division by a public divisor of shares modulo 2^bitlength, the ring counterparts
// of the field division: local division, a 1-out-of-4 OT correcting the wrap-around, and (for the
// exact results) comparisons on a short ring whose bits become arithmetic shares by correlated OTs.
#include <cmath>
#include <mutex>
#include <vector>

#include "Millionaire/millionaire.h"
#include "uniform/correction_ot.h"
#include "uniform/layer_frame.h"
#include "uniform/uniform_api.h"
#include "utils/error.h"

using uniform_detail::split_over_threads;

namespace {

// The guard for 64 and above is needed because shifting a 64-bit word by 64 is undefined;
// mask_bits(3) gives 7.
uint64_t mask_bits(int b) { return b >= 64 ? ~0ULL : (1ULL << b) - 1; }

int64_t floor_div(int64_t a, int64_t b) {
  // C++ division rounds towards zero, so a negative remainder means the quotient is one too high:
  // for -7 / 3, q = -2 and r = -1, giving -3. This holds for b > 0 only.
  const int64_t q = a / b, r = a % b;
  return r < 0 ? q - 1 : q;
}

// The wrap correction of x_A + x_B given both top bits and the XOR m of the sign-bit shares.
int64_t wrap_correction(int top_A, int top_B, int m) {
  // With shares read as signed numbers, two negatives that add up to a non-negative value have
  // lost 2^bitlength, and two non-negatives that give a negative have gained it. On 4 bits, 9 and
  // 10 read as -7 and -6; their sum -13 needs +16 to become 3, hence 1.
  if (top_A == 1 && top_B == 1 && m == 0) return 1;
  if (top_A == 0 && top_B == 0 && m == 1) return -1;
  return 0;
}

// Sign bits modulo 2^bitlength need ring ReLU objects of that width, not the field objects the
// start-up installs; they are built on first use (their construction exchanges nothing).
uniform_relu_t* ring_relu(int tid) {
  // One object per thread, kept for later calls. The role, the packs and bitlength are taken when
  // it is built, so they must be set before the thread's first call; the lock covers threads
  // arriving here together.
  static ReLURingProtocol<uint64_t>* objects[MAX_THREADS] = {};
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  if (objects[tid] == nullptr)
    objects[tid] = new ReLURingProtocol<uint64_t>(uniform_detail::role_of_thread(tid), RING, iopackArr[tid],
                                                  bitlength, 4, otpackArr[tid]);
  return objects[tid];
}

// Shares of bits c (XOR-shared) as arithmetic shares modulo 2^64 via one correlated OT each:
// ALICE c_A + 2 x0, BOB c_B - 2 y with y = x0 + c_A c_B.
std::vector<uint64_t> bits_to_arith(int party, vesk::IKNP<vesk::NetIO>* iknp, const std::vector<uint8_t>& c) {
  // c_A XOR c_B = c_A + c_B - 2 c_A c_B, and the OT supplies the product. With both bits 1 and x0
  // = 5, ALICE holds 11, BOB gets y = 6 and holds -11, and the sum is 0. The bytes of c must be 0
  // or 1, since BOB's are read as bool.
  const int64_t n = static_cast<int64_t>(c.size());
  std::vector<uint64_t> out(c.size());
  if (party == ALICE) {
    std::vector<uint64_t> corr(c.begin(), c.end()), x0(c.size());
    iknp->send_pre(n);
    iknp->cot_send_post_moduloAdd(x0.data(), corr.data(), n);
    for (size_t i = 0; i < c.size(); ++i) out[i] = c[i] + 2 * x0[i];
  } else {
    std::vector<uint64_t> y(c.size());
    iknp->recv_pre(reinterpret_cast<const bool*>(c.data()), n);
    iknp->cot_recv_post_moduloAdd(y.data(), c.data(), n);
    for (size_t i = 0; i < c.size(); ++i) out[i] = c[i] - 2 * y[i];
  }
  return out;
}

// Shares of [low(x_A) + low(x_B) >= 2^bits] by a comparison: ALICE's low bits against BOB's complement.
std::vector<uint8_t> carry_bits(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, std::vector<uint64_t> in,
                                int bits) {
  // The caller has already complemented BOB's input: low_A > 2^bits - 1 - low_B is the same as a
  // carry. On 3 bits, 5 and 4 compare 5 > 3, a carry; 5 and 2 compare 5 > 5, none.
  std::vector<uint8_t> c(in.size());
  MillionaireProtocol mill(party, iopack, otpack);
  mill.compare(c.data(), in.data(), static_cast<int64_t>(in.size()), bits, true, false, 4);
  return c;
}

}  // namespace

// Each side shifts its signed share, then adds a share of the wrap correction. Without exact the
// result can be one too low, because the carry out of the dropped bits is ignored: 7 + 7 shifted
// by 2 gives 1 + 1 = 2 instead of 3. Both parties must agree on exact and on whether msb is null,
// as these decide which messages are exchanged. outp may be inp, which is read for the last time
// just before each write.
void funcTruncateTwoPowerRing(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                              uniform_relu_t* relu, vesk::PRG128* prg, int size, uint64_t* inp, uint64_t* outp,
                              int shift, uint8_t* msb, bool exact) {
  static const int rightShiftForMsb = bitlength - 1;
  const int l = bitlength;
  const uint64_t mask_l = mask_bits(l), mask_s = mask_bits(shift);
  const size_t n = static_cast<size_t>(size);

  std::vector<uint8_t> carry;
  if (exact) {
    std::vector<uint64_t> low(n);
    for (size_t i = 0; i < n; ++i) low[i] = (party == ALICE ? inp[i] : ~inp[i]) & mask_s;
    carry = carry_bits(party, iopack, otpack, low, shift);
  }
  std::vector<uint8_t> own_msb;
  // Sign-bit shares passed in by the caller save this comparison. own_msb is declared outside the
  // block because msb points into it until the OT is done.
  if (msb == nullptr) {
    own_msb.resize(n);
    msb = own_msb.data();
    relu->relu(nullptr, inp, size, msb, true);
  }

  // ALICE's random words and BOB's received ones become additive shares of the wrap correction.
  std::vector<uint64_t> corr(n);
  if (party == ALICE) {
    prg->random_data(corr.data(), sizeof(uint64_t) * n);
    std::vector<uint64_t> words(4 * n);
    std::vector<uint64_t*> msgs(n);
    for (size_t i = 0; i < n; ++i) {
      const int top_A = static_cast<int>((inp[i] & mask_l) >> rightShiftForMsb);
      // j is BOB's possible choice, top_B + 2 msb_B, so j & 1 is his top bit and j >> 1 his sign
      // share. For j = 3 with ALICE's top and sign share both 1, m is 0 and the message is 1 -
      // corr[i].
      for (int j = 0; j < 4; ++j)
        words[4 * i + j] = static_cast<uint64_t>(wrap_correction(top_A, j & 1, msb[i] ^ (j >> 1))) - corr[i];
      msgs[i] = words.data() + 4 * i;
    }
    otpack->kkot[1]->send_impl(msgs.data(), size, l);
  } else {
    std::vector<uint8_t> choice(n);
    for (size_t i = 0; i < n; ++i)
      choice[i] = static_cast<uint8_t>(((inp[i] & mask_l) >> rightShiftForMsb) + 2 * msb[i]);
    otpack->kkot[1]->recv_impl(corr.data(), choice.data(), size, l);
  }

  std::vector<uint64_t> carry_share;
  if (exact) carry_share = bits_to_arith(party, iknp, carry);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = inp[i] & mask_l;
    // Subtracting mask_l and then 1 takes off 2^l without forming it, which would not fit at l =
    // 64. On 8 bits, 250 becomes -6, and shifting by 2 rounds down to -2.
    const int64_t sx = (x >> rightShiftForMsb) ? static_cast<int64_t>(x - (mask_l) - 1) : static_cast<int64_t>(x);
    // A wrap of 2^l shrinks to 2^(l - shift) after the shift: 64 for l = 8 and shift = 2. Only the
    // low shift bits of corr[i] survive the final mask.
    uint64_t r = (corr[i] << (l - shift)) + static_cast<uint64_t>(sx >> shift);
    if (exact) r += carry_share[i];
    outp[i] = r & mask_l;
  }
}

// Writing 2^l = q_quo d + q_rem, the result is the local quotients, plus q_quo times the wrap
// correction, plus floor(A / d), where A is the sum of the remainders left over. inp is reduced in
// place, and it must not overlap outp, because it is still read after outp is first written.
void funcAvgPoolTwoPowerRing(int party, vesk::IOPack* iopack, vesk::OTPack* otpack, vesk::IKNP<vesk::NetIO>* iknp,
                             vesk::KKOT<vesk::NetIO>* kkot, uniform_relu_t* relu, vesk::PRG128* prg, int size,
                             uint64_t* inp, uint64_t* outp, uint64_t divisor) {
  static const int rightShiftForMsb = bitlength - 1;
  const int l = bitlength;
  const uint64_t mask_l = mask_bits(l), d = divisor;
  // 2^64 does not fit in a word, so 2^64 - d is divided instead and the missing 1 added back; the
  // remainder is unaffected. For l = 8 and d = 3 the pair is 85 and 1.
  const uint64_t q_quo = l == 64 ? (0 - d) / d + 1 : (1ULL << l) / d;
  const uint64_t q_rem = l == 64 ? (0 - d) % d : (1ULL << l) % d;
  const size_t n = static_cast<size_t>(size);

  // Local quotient.
  for (size_t i = 0; i < n; ++i) {
    // The reduced value is stored back because later steps take the top bit of inp[i] without
    // masking.
    const uint64_t x = inp[i] &= mask_l;
    const uint64_t top = x >> rightShiftForMsb;
    const int64_t sx = top ? static_cast<int64_t>(x - mask_l - 1) : static_cast<int64_t>(x);
    const int64_t t = static_cast<int64_t>(x % d) - static_cast<int64_t>(top * q_rem);
    // Equals (sx - t) / d exactly. With l = 8, d = 3 and x = 250: sx = -6, t = 1 - 1 = 0 and q =
    // -2. The remainder t is accounted for later, in A.
    const int64_t q = floor_div(sx, static_cast<int64_t>(d)) - floor_div(t, static_cast<int64_t>(d));
    // ALICE's extra 1 is the constant in floor(A / d) = 1 - [A < d] - [A < 0] - [A + d < 0], whose
    // bits are subtracted at the end.
    outp[i] = static_cast<uint64_t>(q + (party == ALICE ? 1 : 0));
  }
  std::vector<uint8_t> msb(n);
  relu->relu(nullptr, inp, size, msb.data(), true);

  // A - d, A and A + d all lie strictly between -3d and 3d, so a ring of at least 6d elements
  // keeps their signs. For d = 3 that is 18, hence 5 bits.
  const int bitsA = static_cast<int>(std::ceil(std::log2(6.0 * static_cast<double>(d))));
  const uint64_t maskA = mask_bits(bitsA);

  // Wrap correction, ring part modulo 2^l and short part modulo 2^bitsA in one message.
  std::vector<uint64_t> corr_R(n), corr_S(n);
  if (party == ALICE) {
    // r_R is the i-th l-bit field of one random stream, r_S the i-th bitsA-bit field of another.
    std::vector<uint8_t> streamR((n * l + 7) / 8 + 8), streamS((n * bitsA + 7) / 8 + 8);
    prg->random_data(streamR.data(), static_cast<int64_t>((n * l + 7) / 8));
    prg->random_data(streamS.data(), static_cast<int64_t>((n * bitsA + 7) / 8));
    auto field = [](const std::vector<uint8_t>& s, size_t i, int w) {
      uint64_t v = 0;
      for (int b = 0; b < w; ++b) {
        // Fields are packed without gaps, lowest bit first, so they may cross bytes: field 1 of
        // width 5 covers bits 5 to 9.
        const size_t bit = i * w + b;
        v |= static_cast<uint64_t>((s[bit / 8] >> (bit % 8)) & 1) << b;
      }
      return v;
    };
    std::vector<uint64_t> ring(4 * n), shrt(4 * n);
    for (size_t i = 0; i < n; ++i) {
      corr_R[i] = field(streamR, i, l);
      corr_S[i] = field(streamS, i, bitsA);
      const int top_A = static_cast<int>(inp[i] >> rightShiftForMsb);
      for (int j = 0; j < 4; ++j) {
        const uint64_t c = static_cast<uint64_t>(wrap_correction(top_A, j & 1, msb[i] ^ (j >> 1)));
        ring[4 * i + j] = (c - corr_R[i]) & mask_l;
        shrt[4 * i + j] = (c - corr_S[i]) & maskA;
      }
    }
    uniform_detail::send_correction(otpack, kkot, ring.data(), shrt.data(), size, l, bitsA);
  } else {
    std::vector<uint8_t> choice(n);
    for (size_t i = 0; i < n; ++i) choice[i] = static_cast<uint8_t>((inp[i] >> rightShiftForMsb) + 2 * msb[i]);
    uniform_detail::recv_correction(otpack, kkot, choice.data(), corr_R.data(), corr_S.data(), size, l, bitsA);
  }
  for (size_t i = 0; i < n; ++i) outp[i] += q_quo * corr_R[i];

  // Carry term: signs of A - d, A (and A + d) on bitsA bits.
  const int numCmp = 2 * q_rem < d ? 2 : 3;
  const int L = bitsA - 1;
  const uint64_t maskL = mask_bits(L);
  std::vector<uint64_t> cmp_in(static_cast<size_t>(numCmp) * n);
  std::vector<uint8_t> top(cmp_in.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = inp[i];
    // This party's share of A: its t plus q_rem times its share of the wrap correction.
    const uint64_t a = ((x % d) - ((x >> rightShiftForMsb) - corr_S[i]) * q_rem) & maskA;
    for (int j = 0; j < numCmp; ++j) {
      // Only ALICE adds the public offset, -d, 0 or d for j = 0, 1, 2; if both did, it would count
      // twice.
      const uint64_t u = (party == ALICE ? a + static_cast<uint64_t>(j - 1) * d : a) & maskA;
      top[i * numCmp + j] = static_cast<uint8_t>(u >> L);
      cmp_in[i * numCmp + j] = (party == ALICE ? u : ~u) & maskL;
    }
  }
  std::vector<uint8_t> bits = carry_bits(party, iopack, otpack, cmp_in, L);
  // The sign of a sum is the XOR of both top bits and the carry from the L bits below, so each
  // side adds its own top bit to its carry share.
  for (size_t k = 0; k < bits.size(); ++k) bits[k] = (top[k] + bits[k]) & 1;
  const std::vector<uint64_t> arith = bits_to_arith(party, iknp, bits);
  for (size_t i = 0; i < n; ++i) {
    uint64_t c = 0;
    for (int j = 0; j < numCmp; ++j) c += arith[i * numCmp + j];
    outp[i] = (outp[i] - c) & mask_l;
  }
}

void funcTruncateTwoPowerRingWrapper(int size, uint64_t* inp, uint64_t* outp, int shift, uint8_t* msb, bool exact) {
  vesk::require_non_negative("funcTruncateTwoPowerRingWrapper", {{"size", size}});
  const vesk::RefusingMemory memory("funcTruncateTwoPowerRingWrapper");
  split_over_threads(size, [&](int i, int start, int count) {
    // Odd threads run with the roles swapped, so the party parameter, not the global, decides the
    // side taken. A null msb is passed on unshifted so that the callee still recognises it.
    funcTruncateTwoPowerRing(uniform_detail::role_of_thread(i), iopackArr[i], otpackArr[i], otInstanceArr[i],
                             ring_relu(i), prgInstanceArr[i], count, inp + start, outp + start, shift,
                             msb == nullptr ? nullptr : msb + start, exact);
  });
}

void funcAvgPoolTwoPowerRingWrapper(int size, uint64_t* inp, uint64_t* outp, uint64_t divisor) {
  vesk::require_non_negative("funcAvgPoolTwoPowerRingWrapper", {{"size", size}});
  // Rejected before the threads start, since each of them divides by it.
  if (divisor == 0) vesk::error("error: funcAvgPoolTwoPowerRingWrapper: divisor = 0 is not positive");
  const vesk::RefusingMemory memory("funcAvgPoolTwoPowerRingWrapper");
  split_over_threads(size, [&](int i, int start, int count) {
    funcAvgPoolTwoPowerRing(uniform_detail::role_of_thread(i), iopackArr[i], otpackArr[i], otInstanceArr[i],
                            kkotInstanceArr[i], ring_relu(i), prgInstanceArr[i], count, inp + start, outp + start,
                            divisor);
  });
}
