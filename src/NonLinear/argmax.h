/*
 * Reduces a shared vector to its largest entry by halving the candidates level by level, carrying
 * each value's index along with it. A level forms pair differences, gets shared sign bits from a
 * ReLU protocol, then runs one OT in each direction so that each party's share of the difference
 * is selected under the joint sign. Both parties must call with the same sizes and settings,
 * because every level is interactive. The algebra fixed at construction decides between arithmetic
 * mod p and wrapping arithmetic.
 */
#pragma once
// Position (and value) of the maximum of a vector of shares by a pairwise tournament: each pair
// (a, b) with indices (ia, ib) becomes (b + s(a - b), ib + s(ia - ib)), s = [a >= b], and one OT
// per pair selects the value and index differences together.
// Precondition: pairwise differences stay within the signed half-range, as for MaxPoolProtocol.
// Ties keep the earlier entry, so among equal maxima the smallest position wins.
#include <cstdint>
#include <vector>

#include "NonLinear/relu-field.h"
#include "NonLinear/relu-ring.h"
#include "utils/array_size.h"

template <typename type>
class ArgMaxProtocol {
 public:
  vesk::IOPack* iopack;
  vesk::OTPack* otpack;
  ReLURingProtocol<type>* relu_ring = nullptr;
  ReLUFieldProtocol<type>* relu_field = nullptr;
  int party;
  int algeb;
  int l;
  int beta;
  uint64_t p;
  uint64_t lane_lo = 0x00000000FFFFFFFFULL;
  uint64_t lane_hi = 0xFFFFFFFF00000000ULL;
  uint64_t field_hi;
  uint64_t field_lo;
  uint64_t mask_l;

  ArgMaxProtocol(int party, int algeb, vesk::IOPack* iopack, int l, int beta, uint64_t p, vesk::OTPack* otpack)
      : iopack(iopack), otpack(otpack), party(party), algeb(algeb), l(l), beta(beta), p(p),
        field_hi(l < 32 ? ((1ULL << l) - 1) << l : (l == 32 ? lane_hi : 0)),
        field_lo(l < 64 ? (1ULL << l) - 1 : ~0ULL),
        mask_l(relu_mask_l(l)) {
    // Just one of the two protocols is created, and sign_and_masks picks it by the same test; the
    // other pointer stays null, which delete accepts.
    if (algeb == FIELD) relu_field = new ReLUFieldProtocol<type>(party, FIELD, iopack, l, beta, p, otpack);
    else relu_ring = new ReLURingProtocol<type>(party, RING, iopack, l, beta, otpack);
  }
  ArgMaxProtocol(const ArgMaxProtocol&) = delete;
  ArgMaxProtocol& operator=(const ArgMaxProtocol&) = delete;
  ~ArgMaxProtocol() {
    delete relu_field;
    delete relu_ring;
  }

  // Counted in 64 bits: an odd count of INT_MAX entries is padded to 2^31.
  void ArgMaxMPC(int num_entries, type* input, type* argmax, bool computeMax = false, type* max = nullptr) {
    int64_t size = num_entries;
    // A level writes up to 2 * q entries. Padding to an even count adds at most 1 and rounding q
    // up to 8 adds at most 14, so 17 spare slots are enough.
    const size_t cap = static_cast<size_t>(size) + 17;
    std::vector<type> val(cap), idx(cap), val_diff(cap), idx_diff(cap), val_out(cap), idx_out(cap);
    for (int64_t i = 0; i < size; ++i) {
      val[i] = input[i];
      // ALICE holds the position and BOB zero, so the two shares add up to i.
      idx[i] = party == ALICE ? static_cast<type>(i) : 0;
    }
    if (size % 2 == 1) {
      // Repeating an entry together with its index is harmless: whichever copy wins, the same
      // position comes out.
      val[size] = val[size - 1];
      idx[size] = idx[size - 1];
      ++size;
    }
    int small_levels = 0;
    while (true) {
      const int q = static_cast<int>(vesk::round_up((size + 1) / 2, 8));  // at most 2^30 pairs
      // Rounding keeps q from falling below 8, so the end is found by counting. The first level
      // with q = 8 has at most 16 candidates, and four such levels bring them down to slot 0. For
      // 100 entries q runs 56, 32, 16, 8, 8, 8, 8.
      if (q == 8 && ++small_levels > 4) break;
      for (int64_t e = size; e < 2 * static_cast<int64_t>(q); ++e) {
        val[e] = val[size - 1];
        idx[e] = idx[size - 1];
      }
      for (int j = 0; j < q; ++j) {
        val_diff[j] = sub(val[2 * j], val[2 * j + 1]);
        idx_diff[j] = sub(idx[2 * j], idx[2 * j + 1]);
      }
      if (l <= 32) argmax_this_level_sub_32(idx_out.data(), val_out.data(), idx_diff.data(), val_diff.data(), q);
      else argmax_this_level_super_32(idx_out.data(), val_out.data(), idx_diff.data(), val_diff.data(), q);
      for (int j = 0; j < q; ++j) {
        // Updating in place works because slot j is written only after pair j is read, and later
        // pairs lie at higher slots.
        val[j] = reduce(val[2 * j + 1] + val_out[j]);
        idx[j] = reduce(idx[2 * j + 1] + idx_out[j]);
      }
      size = q;
    }
    *argmax = algeb == FIELD ? idx[0] : (idx[0] & mask_l);
    if (computeMax) *max = algeb == FIELD ? val[0] : (val[0] & mask_l);
  }

  // One level for l <= 32: value and index difference packed into one 64-bit OT message.
  void argmax_this_level_sub_32(type* idx_out, type* val_out, type* idx_diff, type* val_diff, int size) {
    const size_t n = static_cast<size_t>(size);
    std::vector<uint8_t> z(n);
    std::vector<uint64_t> r(2 * n);
    sign_and_masks(val_diff, size, z, r);
    const int width = algeb == FIELD ? 2 * l : 64;
    const int shift = algeb == FIELD ? l : 32;
    std::vector<uint64_t> msg(2 * n), received(n);
    for (size_t j = 0; j < n; ++j) {
      // The masks r hide the sender's difference and are added back to its own output after the
      // transfer.
      const uint64_t a_val = sub(val_diff[j], r[j]), a_idx = sub(idx_diff[j], r[n + j]);
      const uint64_t c_val = sub(0, r[j]), c_idx = sub(0, r[n + j]);
      const uint64_t low = algeb == FIELD ? field_lo : lane_lo;
      // The sign bit is 1 for a negative difference, so equal bits mean a >= b. The receiver's
      // choice equal to z[j] therefore has to fetch the masked difference, and the other choice
      // only the negated mask. Masking the index with low keeps wrapped high bits out of the value
      // half.
      msg[2 * j + z[j]] = (a_val << shift) | (a_idx & low);
      msg[2 * j + (1 - z[j])] = (c_val << shift) | (c_idx & low);
    }
    std::vector<uint64_t*> pairs(n);
    for (size_t j = 0; j < n; ++j) pairs[j] = msg.data() + 2 * j;
    if (party == ALICE) {
      // BOB's calls mirror this order; if both parties started with the same role, the transfers
      // would not pair up.
      otpack->iknp_straight->send_impl(pairs.data(), size, width);
      otpack->iknp_reversed->recv_impl(received.data(), z.data(), size, width);
    } else {
      otpack->iknp_straight->recv_impl(received.data(), z.data(), size, width);
      otpack->iknp_reversed->send_impl(pairs.data(), size, width);
    }
    for (size_t j = 0; j < n; ++j) {
      const uint64_t w = received[j];
      const uint64_t v = algeb == FIELD ? (w & field_hi) >> l : (w & lane_hi) >> 32;
      const uint64_t i = algeb == FIELD ? (w & field_lo) : (w & lane_lo);
      // Adding the own mask cancels the one sent to the peer. The two outputs then sum to the full
      // difference when a >= b and to 0 otherwise: for a = 7, b = 9 they sum to 0 and b = 9 stays.
      val_out[j] = static_cast<type>(algeb == FIELD ? (v + r[j]) % p : v + r[j]);
      idx_out[j] = static_cast<type>(algeb == FIELD ? (i + r[n + j]) % p : i + r[n + j]);
    }
  }

  // One level for l > 32: 128-bit messages (index low, value high), both directions at once.
  void argmax_this_level_super_32(type* idx_out, type* val_out, type* idx_diff, type* val_diff, int size) {
    const size_t n = static_cast<size_t>(size);
    std::vector<uint8_t> z(n);
    std::vector<uint64_t> r(2 * n);
    sign_and_masks(val_diff, size, z, r);
    std::vector<vesk::block128> m0(n), m1(n), received(n);
    for (size_t j = 0; j < n; ++j) {
      const vesk::block128 a = vesk::make_block128(sub(val_diff[j], r[j]), sub(idx_diff[j], r[n + j]));
      const vesk::block128 c = vesk::make_block128(sub(0, r[j]), sub(0, r[n + j]));
      m0[j] = z[j] ? c : a;
      m1[j] = z[j] ? a : c;
    }
    // Viewing the bytes as bool requires each of them to be 0 or 1.
    const bool* choice = reinterpret_cast<const bool*>(z.data());
    auto send = [&](auto* ot) {
      ot->send_pre(size);
      ot->got_send_post(m0.data(), m1.data(), size);
    };
    auto recv = [&](auto* ot) {
      ot->recv_pre(const_cast<bool*>(choice), size);
      ot->got_recv_post(received.data(), choice, size);
    };
    // The directions share only z, r and the differences, which both merely read; the sender uses
    // m0 and m1 and the receiver fills received.
    vesk::run_both_directions(
        [&] { party == ALICE ? send(otpack->iknp_straight) : recv(otpack->iknp_straight); },
        [&] { party == ALICE ? recv(otpack->iknp_reversed) : send(otpack->iknp_reversed); });
    for (size_t j = 0; j < n; ++j) {
      const uint64_t v = vesk::lane(received[j], 1), i = vesk::lane(received[j], 0);
      val_out[j] = static_cast<type>(algeb == FIELD ? (v + r[j]) % p : v + r[j]);
      idx_out[j] = static_cast<type>(algeb == FIELD ? (i + r[n + j]) % p : i + r[n + j]);
    }
  }

 private:
  // Adding p before subtracting keeps the unsigned result from wrapping: for p = 7, 3 - 5 becomes
  // (3 + 7 - 5) % 7 = 5.
  uint64_t sub(uint64_t a, uint64_t b) const { return algeb == FIELD ? (a % p + p - b % p) % p : a - b; }
  type reduce(uint64_t v) const { return static_cast<type>(algeb == FIELD ? v % p : v & mask_l); }

  // Sign bits of the value differences, then 2 * size masks: value masks first, index masks next.
  void sign_and_masks(type* val_diff, int size, std::vector<uint8_t>& z, std::vector<uint64_t>& r) {
    TripleGenerator* gen;
    if (algeb == FIELD) {
      relu_field->relu(nullptr, val_diff, size, z.data(), true);
      gen = relu_field->triple_gen;
      // Field masks are drawn mod p to match the arithmetic of sub, while ring masks use whole
      // 64-bit words.
      gen->prg->random_mod_p<uint64_t>(r.data(), r.size(), p);
    } else {
      relu_ring->relu(nullptr, val_diff, size, z.data(), true);
      gen = relu_ring->triple_gen;
      gen->prg->random_data(r.data(), sizeof(uint64_t) * r.size());
    }
  }
};
