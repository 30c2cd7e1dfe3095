/*
 * Turns a small set of base OTs into many OTs whose messages are chosen or correlated: l-bit
 * values, whole blocks, or several fields per OT. A pre method leaves one row per OT in q (sender)
 * or t (receiver); a post method hashes those rows into pads, moves the masked messages and sets
 * the row pointer back to null. The send_impl, recv_impl and batched methods run both steps
 * themselves, while the got and cot post methods need the matching pre call first. No method here
 * sends n, l or the widths, so both parties must make matching calls with equal sizes in the same
 * order.
 */
#pragma once
// 1-out-of-2 OT extension split into a matrix phase (send_pre / recv_pre), which leaves one
// 128-bit row per OT on each side, and a post phase that hashes the rows and moves the messages.
// Rows travel from the OT receiver to the OT sender; the base OTs run once, on first use.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "OT/bit_stream.h"
#include "OT/iknp-extension.h"
#include "OT/inbox.h"
#include "OT/ot-utils.h"
#include "OT/outbox.h"
#include "utils/block.h"
#include "utils/check.h"
#include "utils/constants.h"

namespace vesk {

// The role follows from the methods called, not from party, which is only checked here. An
// instance should keep to one role: the setup flag is shared, so after setup_recv a later send_pre
// would skip setup_send and extend from the wrong keys.
template <typename IO>
class SplitIKNP : public IKNPExtension<IO> {
  using Ext = IKNPExtension<IO>;
  using Ext::incoming;
  using Ext::outgoing;
  using Ext::pad_store;
  using Ext::receiver_pads;
  using Ext::sender_pads;

 public:
  using Ext::crh;
  using Ext::Delta;
  using Ext::io;
  using Ext::l;
  using Ext::q;
  using Ext::setup;
  using Ext::t;
  int party;

  SplitIKNP(int party, IO* io) : Ext(io), party(party) { VESK_ASSERT(party == ALICE || party == BOB); }

  // ---- set-up: the extension sender is the base-OT receiver -------------------------------------

  void setup_send() { this->start_send(nullptr, nullptr); }
  // With null keys, base_setup_recv draws both random seeds of every matrix row itself and offers
  // them as the two base-OT messages; the peer learns one seed per row.
  void setup_recv() { this->base_setup_recv(nullptr, nullptr); }

  // ---- matrix phase -------------------------------------------------------------------------------
  // A chunk is a 128 x bs bit matrix, bs = 256 * ceil(n / 256) capped at block_size. With n = 0
  // nothing is extended and nothing travels.

  void recv_pre(const bool* r, int64_t n) {
    VESK_ASSERT(n >= 0);
    // Cleared before the early return, so that after n = 0 no rows of an earlier call remain
    // reachable.
    t = nullptr;
    if (n == 0) return;
    // The set-up is interactive, so the peer has to run its own at this same point. If one side
    // has already called its set-up method explicitly, the other must have done so too.
    if (!setup) setup_recv();
    // Both sides derive the chunk width from n alone: n = 1000 gives 1024 columns, and n = 20000
    // rounds up to 20224 but is capped at a block_size of 16384. A different n at the peer could
    // change how many bytes it expects.
    this->extend_recv(r, n, this->chunk_size(n));
  }

  void send_pre(int64_t n) {
    VESK_ASSERT(n >= 0);
    q = nullptr;
    if (n == 0) return;
    if (!setup) setup_send();
    // extend_send works in whole chunks, so q may hold more rows than asked for: with a block_size
    // of 16384, n = 20000 takes two chunks and 32768 rows, and the post phase reads the first
    // 20000.
    this->extend_send(n, this->chunk_size(n));
  }

  // ---- chosen-message OTs of l-bit messages (8-bit and 64-bit forms) ------------------------------

  void got_send_post(uint8_t** data, int64_t n) { got_send_short(data, n); }
  // The post forms take the message width from the member l, which has to be set, and equal on
  // both sides, before the call.
  void got_send_post(uint64_t** data, int64_t n) { got_send_short(data, n); }
  void got_recv_post(uint8_t* data, const bool* r, int64_t n) { got_recv_short(data, r, n); }
  void got_recv_post(uint64_t* data, const bool* r, int64_t n) { got_recv_short(data, r, n); }

  void send_impl(uint8_t** data, int64_t n, int l) { send_short(data, n, l); }
  void send_impl(uint64_t** data, int64_t n, int l) { send_short(data, n, l); }
  void recv_impl(uint8_t* data, const uint8_t* r, int64_t n, int l) { recv_short(data, r, n, l); }
  void recv_impl(uint64_t* data, const uint8_t* r, int64_t n, int l) { recv_short(data, r, n, l); }

  // ---- chosen-message OTs of 128-bit blocks -------------------------------------------------------

  void got_send_post(const block128* data0, const block128* data1, int64_t n) {
    // The pads are produced directly in the outgoing buffer and masked there, so no second copy is
    // needed. A full batch is 32 * 1024 = 32768 bytes, so eight batches fill one write of 2^18
    // bytes and the ninth call to piece flushes them.
    Outbox<IO> out(io, outgoing);
    for (int64_t start = 0; start < n; start += 1024) {
      const int c = batch_items(n, start, 1024);
      block128* pads = out.template piece<block128>(32 * static_cast<size_t>(c));
      sender_pads(pads, start, c);
      for (int k = 0; k < c; ++k) {
        pads[2 * k] = xor_block(pads[2 * k], data0[start + k]);
        pads[2 * k + 1] = xor_block(pads[2 * k + 1], data1[start + k]);
      }
    }
    out.flush();
    q = nullptr;
  }

  void got_recv_post(block128* data, const bool* r, int64_t n) {
    auto piece = [](int c) { return 32 * static_cast<size_t>(c); };
    // The receiver makes one pad per OT where the sender makes two, so it takes 2048 OTs per batch
    // against the sender's 1024. The bytes still line up, because the messages lie in OT order
    // without gaps between batches.
    Inbox<IO> in(io, incoming, message_bytes(n, 2048, piece), piece(batch_items(n, 0, 2048)));
    for (int64_t start = 0; start < n; start += 2048) {
      const int c = batch_items(n, start, 2048);
      const block128* recvd = in.template piece<block128>(piece(c));
      // The pads are read from t itself after this call, so the rows serve one post phase only.
      // That is why t is set to null at the end.
      receiver_pads(start, c);
      for (int k = 0; k < c; ++k) data[start + k] = xor_block(recvd[2 * k + (r[start + k] ? 1 : 0)], t[start + k]);
    }
    t = nullptr;
  }

  // ---- correlated OTs, additive modulo 2^l --------------------------------------------------------

  void cot_send_post(uint64_t* data0, const uint64_t* corr, int64_t n) {
    // Afterwards the receiver holds data0 + r * corr modulo 2^l. With l = 4, h0 = 13, corr = 5 and
    // h1 = 9, the sender keeps 13 and sends 27 mod 16 = 11; a receiver with r = 1 computes 11 - 9
    // = 2, which is 13 + 5 mod 16, and with r = 0 it takes h0 = 13.
    VESK_ASSERT(l >= 1 && l <= 64);
    const uint64_t mask = detail::width_mask<uint64_t>(l);
    block128* pads = pad_store.get(2048);
    Outbox<IO> out(io, outgoing);
    for (int64_t start = 0; start < n; start += 1024) {
      const int c = batch_items(n, start, 1024);
      sender_pads(pads, start, c);
      // Each batch is padded to whole 64-bit words, yet the stream matches the receiver's larger
      // batches: 1024 fields of l bits are exactly 16 * l words, so only the last, shorter batch
      // can carry padding.
      const int words = static_cast<int>((static_cast<int64_t>(l) * c + 63) / 64);
      uint64_t* y = out.template piece<uint64_t>(8 * static_cast<size_t>(words));
      // The outbox hands out reused memory, so old contents must be cleared before fields are
      // packed into it.
      std::fill(y, y + words, 0);
      for (int k = 0; k < c; ++k) {
        const uint64_t h0 = lane(pads[2 * k], 0), h1 = lane(pads[2 * k + 1], 0);
        data0[start + k] = h0 & mask;
        const uint64_t v = (h1 + corr[start + k] + data0[start + k]) & mask;
        detail::put_bits<uint64_t>(y, static_cast<uint64_t>(k) * l, l, v);
      }
    }
    out.flush();
    q = nullptr;
  }

  void cot_recv_post(uint64_t* data, const bool* r, int64_t n) {
    VESK_ASSERT(l >= 1 && l <= 64);
    const uint64_t mask = detail::width_mask<uint64_t>(l);
    auto piece = [&](int c) { return 8 * static_cast<size_t>((static_cast<int64_t>(l) * c + 63) / 64); };
    Inbox<IO> in(io, incoming, message_bytes(n, 2048, piece), piece(batch_items(n, 0, 2048)));
    for (int64_t start = 0; start < n; start += 2048) {
      const int c = batch_items(n, start, 2048);
      const uint64_t* y = in.template piece<uint64_t>(piece(c));
      receiver_pads(start, c);
      for (int k = 0; k < c; ++k) {
        const uint64_t h = lane(t[start + k], 0);
        const uint64_t v = detail::get_bits<uint64_t>(y, static_cast<uint64_t>(k) * l, l);
        // The subtraction may wrap below zero; unsigned arithmetic and the mask still give the
        // right value modulo 2^l.
        data[start + k] = (r[start + k] ? v - h : h) & mask;
      }
    }
    t = nullptr;
  }

  // ---- batched correlated and chosen OTs: several messages per OT ---------------------------------
  // Each OT's row x is stretched to nblk blocks H(x ^ 0) || H(x ^ 1) || ..., the counter in the low
  // lane, so one OT carries msgs fields of w bits.

  void send_batched_cot(uint64_t* data0, uint64_t* corr, std::vector<int> msg_bits, int64_t n, int msgs) {
    // The n OTs are split evenly and in order among the widths. With n = 12, widths {8, 32} and
    // msgs = 3, OTs 0 to 5 carry 8-bit fields, and OTs 6 to 11 carry 32-bit fields starting at
    // index 18 of data0 and corr.
    const int groups = static_cast<int>(msg_bits.size());
    VESK_ASSERT(groups >= 1 && msgs >= 1 && n >= 0);
    VESK_ASSERT(n % groups == 0 && "n must be a multiple of the number of widths");
    for (int w : msg_bits) VESK_ASSERT(w >= 1 && w <= 64);
    if (n == 0) return;
    send_pre(n);
    const int64_t per_group = n / groups;
    Outbox<IO> out(io, outgoing);
    for (int g = 0; g < groups; ++g) {
      const Sizes z(msg_bits[g], msgs, per_group);
      block128* pads = pad_store.get(2 * static_cast<size_t>(z.batch) * z.nblk);
      // Whole words covering nblk blocks, so fields can be packed by word although only the first
      // B bytes are sent.
      std::vector<uint64_t> scratch(2 * static_cast<size_t>(z.nblk));
      const int64_t first = g * per_group;
      for (int64_t done = 0; done < per_group; done += z.batch) {
        const int c = batch_items(per_group, done, z.batch);
        const int64_t a = first + done;
        stretch_sender(pads, a, c, z.nblk);
        uint8_t* piece = out.template piece<uint8_t>(static_cast<size_t>(c) * z.B);
        for (int k = 0; k < c; ++k) {
          // stretch_sender puts all pads for choice 0 first and those for choice 1 after them, c *
          // nblk blocks further on, unlike sender_pads, whose two pads per OT are adjacent.
          const uint64_t* p0 = reinterpret_cast<const uint64_t*>(pads + static_cast<size_t>(k) * z.nblk);
          uint64_t* p1 = reinterpret_cast<uint64_t*>(pads + (static_cast<size_t>(c) + k) * z.nblk);
          const size_t i = static_cast<size_t>(a + k) * msgs;
          uint64_t* y = scratch.data();
          std::fill(scratch.begin(), scratch.end(), 0);
          for (int m = 0; m < msgs; ++m) {
            const uint64_t x = detail::get_bits<uint64_t>(p0, static_cast<uint64_t>(m) * z.w, z.w) & z.mask;
            // Message 0 is the pad itself, so it needs no transfer: one string of B bytes per OT
            // is sent, holding x + corr under the other pad.
            data0[i + m] = x;
            detail::put_bits<uint64_t>(y, static_cast<uint64_t>(m) * z.w, z.w, (x + corr[i + m]) & z.mask);
          }
          xor_bytes(piece + static_cast<size_t>(k) * z.B, reinterpret_cast<const uint8_t*>(y),
                    reinterpret_cast<const uint8_t*>(p1), z.B);
        }
      }
    }
    out.flush();
    q = nullptr;
  }

  void recv_batched_cot(uint64_t* data, const bool* r, std::vector<int> msg_bits, int64_t n, int msgs) {
    const int groups = static_cast<int>(msg_bits.size());
    VESK_ASSERT(groups >= 1 && msgs >= 1 && n >= 0);
    VESK_ASSERT(n % groups == 0 && "n must be a multiple of the number of widths");
    for (int w : msg_bits) VESK_ASSERT(w >= 1 && w <= 64);
    if (n == 0) return;
    recv_pre(r, n);
    const int64_t per_group = n / groups;
    for (int g = 0; g < groups; ++g) {
      const Sizes z(msg_bits[g], msgs, per_group);
      block128* pads = pad_store.get(static_cast<size_t>(z.batch) * z.nblk);
      auto piece = [&](int c) { return static_cast<size_t>(c) * z.B; };
      // The group's part of the message is read on its own: the next group's pieces differ.
      Inbox<IO> group_in(io, incoming, message_bytes(per_group, z.batch, piece), piece(z.batch));
      const int64_t first = g * per_group;
      for (int64_t done = 0; done < per_group; done += z.batch) {
        const int c = batch_items(per_group, done, z.batch);
        const int64_t a = first + done;
        const uint8_t* in = group_in.template piece<uint8_t>(piece(c));
        stretch_receiver(pads, a, c, z.nblk);
        for (int k = 0; k < c; ++k) {
          uint64_t* p = reinterpret_cast<uint64_t*>(pads + static_cast<size_t>(k) * z.nblk);
          // With r = 0 the hashed row already contains the sender's data0 fields. With r = 1 it is
          // the pad over the sent string, and removing it leaves data0 + corr modulo 2^w.
          if (r[a + k])
            xor_bytes(reinterpret_cast<uint8_t*>(p), reinterpret_cast<const uint8_t*>(p),
                      in + static_cast<size_t>(k) * z.B, z.B);
          const size_t i = static_cast<size_t>(a + k) * msgs;
          for (int m = 0; m < msgs; ++m)
            data[i + m] = detail::get_bits<uint64_t>(p, static_cast<uint64_t>(m) * z.w, z.w) & z.mask;
        }
      }
    }
    t = nullptr;
  }

  void send_batched_got(uint64_t* data, int64_t n, int l, int msgs) {
    VESK_ASSERT(l >= 1 && l <= 64 && msgs >= 1 && n >= 0);
    // Stored even when n is 0, so a later post call sees the new width.
    this->l = l;
    if (n == 0) return;
    send_pre(n);
    const Sizes z(l, msgs, n);
    block128* pads = pad_store.get(2 * static_cast<size_t>(z.batch) * z.nblk);
    std::vector<uint64_t> str0(2 * static_cast<size_t>(z.nblk)), str1(str0.size());
    Outbox<IO> out(io, outgoing);
    for (int64_t a = 0; a < n; a += z.batch) {
      const int c = batch_items(n, a, z.batch);
      stretch_sender(pads, a, c, z.nblk);
      // The batch's messages 0, then its messages 1.
      uint8_t* out0 = out.template piece<uint8_t>(2 * static_cast<size_t>(c) * z.B);
      // The two halves are separated by c * B bytes, which makes the batch size part of the
      // message format. Both sides get the same value because they build Sizes from the same l,
      // msgs and n.
      uint8_t* out1 = out0 + static_cast<size_t>(c) * z.B;
      for (int k = 0; k < c; ++k) {
        const uint8_t* p0 = reinterpret_cast<const uint8_t*>(pads + static_cast<size_t>(k) * z.nblk);
        const uint8_t* p1 = reinterpret_cast<const uint8_t*>(pads + (static_cast<size_t>(c) + k) * z.nblk);
        const size_t i = static_cast<size_t>(a + k) * msgs;
        std::fill(str0.begin(), str0.end(), 0);
        std::fill(str1.begin(), str1.end(), 0);
        uint64_t* s0 = str0.data();
        uint64_t* s1 = str1.data();
        for (int m = 0; m < msgs; ++m) {
          detail::put_bits<uint64_t>(s0, static_cast<uint64_t>(m) * l, l, data[2 * (i + m)] & z.mask);
          detail::put_bits<uint64_t>(s1, static_cast<uint64_t>(m) * l, l, data[2 * (i + m) + 1] & z.mask);
        }
        // Both strings are cut to B bytes: msgs = 3 fields of l = 5 bits take 15 bits, hence 2
        // bytes, with the spare top bit left zero before masking.
        xor_bytes(out0 + static_cast<size_t>(k) * z.B, reinterpret_cast<const uint8_t*>(s0), p0, z.B);
        xor_bytes(out1 + static_cast<size_t>(k) * z.B, reinterpret_cast<const uint8_t*>(s1), p1, z.B);
      }
    }
    out.flush();
    q = nullptr;
  }

  void recv_batched_got(uint64_t* data, const uint8_t* r, int64_t n, int l, int msgs) {
    VESK_ASSERT(l >= 1 && l <= 64 && msgs >= 1 && n >= 0);
    this->l = l;
    if (n == 0) return;
    // The bytes of r are reinterpreted as bool, so each must be 0 or 1.
    recv_pre(reinterpret_cast<const bool*>(r), n);
    const Sizes z(l, msgs, n);
    block128* pads = pad_store.get(static_cast<size_t>(z.batch) * z.nblk);
    auto piece = [&](int c) { return 2 * static_cast<size_t>(c) * z.B; };
    Inbox<IO> in(io, incoming, message_bytes(n, z.batch, piece), piece(z.batch));
    for (int64_t a = 0; a < n; a += z.batch) {
      const int c = batch_items(n, a, z.batch);
      // The batch's messages 0, then its messages 1.
      const uint8_t* in0 = in.template piece<uint8_t>(piece(c));
      const uint8_t* in1 = in0 + static_cast<size_t>(c) * z.B;
      stretch_receiver(pads, a, c, z.nblk);
      for (int k = 0; k < c; ++k) {
        uint64_t* p = reinterpret_cast<uint64_t*>(pads + static_cast<size_t>(k) * z.nblk);
        // Only the chosen string is unmasked; the receiver's pad does not open the other one.
        const uint8_t* msg = (r[a + k] ? in1 : in0) + static_cast<size_t>(k) * z.B;
        xor_bytes(reinterpret_cast<uint8_t*>(p), reinterpret_cast<const uint8_t*>(p), msg, z.B);
        const size_t i = static_cast<size_t>(a + k) * msgs;
        for (int m = 0; m < msgs; ++m)
          data[i + m] = detail::get_bits<uint64_t>(p, static_cast<uint64_t>(m) * l, l) & z.mask;
      }
    }
    t = nullptr;
  }

 private:
  // Per OT: nblk hashed blocks of B bytes in all, for msgs fields of w bits; batches of `batch` OTs.
  // msgs * w may pass 2^31 bits for a wide operand, so the block and byte counts are 64-bit.
  struct Sizes {
    // For example, w = 32 and msgs = 10 give 320 bits, so nblk = 3 and B = 40, and with enough OTs
    // batch = 683, about 2048 blocks of pads per side. An OT wider than 2048 blocks gets a batch
    // of its own, so batch is at least 1 and the loops always advance.
    int w, batch;
    int64_t nblk, B;
    uint64_t mask;
    Sizes(int w, int msgs, int64_t ots) : w(w) {
      const int64_t bits = static_cast<int64_t>(msgs) * w;
      nblk = (bits + 127) / 128;
      B = (bits + 7) / 8;
      batch = static_cast<int>(std::max<int64_t>(1, std::min(ots, (2048 + nblk - 1) / nblk)));
      mask = detail::width_mask<uint64_t>(w);
    }
  };

  // out may be the same buffer as a, as the receiving methods use it; each byte is read before it
  // is written.
  static void xor_bytes(uint8_t* out, const uint8_t* a, const uint8_t* b, int64_t len) {
    for (int64_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  }

  // A receiver row equals q for choice 0 and q ^ Delta for choice 1, so hashing both variants
  // gives the pads for both choices, one of which the receiver can also compute. The counter b
  // gives each block of a row a different hash input.
  void stretch_sender(block128* pads, int64_t a, int c, int64_t nblk) {
    block128* p1 = pads + static_cast<size_t>(c) * nblk;
    for (int k = 0; k < c; ++k)
      for (int64_t b = 0; b < nblk; ++b) {
        const block128 x = xor_block(q[a + k], make_block128(0, static_cast<uint64_t>(b)));
        pads[static_cast<size_t>(k) * nblk + b] = x;
        p1[static_cast<size_t>(k) * nblk + b] = xor_block(x, Delta);
      }
    hash_slices(pads, 2 * c * nblk);
  }

  // Writes to pads and leaves t unchanged. The counter has to sit in the same lane as in
  // stretch_sender, or the two sides' pads would differ.
  void stretch_receiver(block128* pads, int64_t a, int c, int64_t nblk) {
    for (int k = 0; k < c; ++k)
      for (int64_t b = 0; b < nblk; ++b)
        pads[static_cast<size_t>(k) * nblk + b] = xor_block(t[a + k], make_block128(0, static_cast<uint64_t>(b)));
    hash_slices(pads, c * nblk);
  }

  // Hashes in place, at most 2048 blocks per call: 683 OTs of 3 blocks on the sending side are
  // 4098 blocks, handled as 2048, 2048 and 2.
  void hash_slices(block128* p, int64_t count) {
    for (int64_t done = 0; done < count; done += 2048) crh.Hn(p + done, p + done, batch_items(count, done, 2048));
  }

  // Both messages of an OT travel masked and side by side, packed to l bits each. Five OTs of
  // 3-bit messages in 8-bit units take 30 bits, so 4 bytes. A full batch of 1024 OTs always ends
  // on a unit boundary, which lets the receiver read two of them as one piece.
  template <typename T>
  void got_send_short(T** data, int64_t n) {
    constexpr int w = detail::unit_bits<T>;
    VESK_ASSERT(l >= 1 && l <= w);
    block128* pads = pad_store.get(2048);
    Outbox<IO> out(io, outgoing);
    for (int64_t start = 0; start < n; start += 1024) {
      const int c = batch_items(n, start, 1024);
      sender_pads(pads, start, c);
      const int size = static_cast<int>((2 * static_cast<int64_t>(l) * c + w - 1) / w);
      T* y = out.template piece<T>(sizeof(T) * static_cast<size_t>(size));
      if (l == w) {  // whole units: no bit packing
        for (int k = 0; k < c; ++k) {
          y[2 * k] = static_cast<T>(data[start + k][0] ^ low_bits<T>(pads[2 * k]));
          y[2 * k + 1] = static_cast<T>(data[start + k][1] ^ low_bits<T>(pads[2 * k + 1]));
        }
      } else {
        pack_ot_messages<T>(y, data + start, pads, size, c, l, 2);
      }
    }
    out.flush();
    q = nullptr;
  }

  // Has to take the same l == w branch as the sender, which holds when l and T agree. In the
  // packed branch r is used as a message index, so a value above 1 would point into the next OT's
  // messages.
  template <typename T>
  void got_recv_short(T* data, const bool* r, int64_t n) {
    constexpr int w = detail::unit_bits<T>;
    VESK_ASSERT(l >= 1 && l <= w);
    auto piece = [&](int c) { return sizeof(T) * static_cast<size_t>((2 * static_cast<int64_t>(l) * c + w - 1) / w); };
    Inbox<IO> in(io, incoming, message_bytes(n, 2048, piece), piece(batch_items(n, 0, 2048)));
    for (int64_t start = 0; start < n; start += 2048) {
      const int c = batch_items(n, start, 2048);
      T* recvd = in.template piece<T>(piece(c));
      receiver_pads(start, c);
      if (l == w) {
        for (int k = 0; k < c; ++k)
          data[start + k] = static_cast<T>(recvd[2 * k + (r[start + k] ? 1 : 0)] ^ low_bits<T>(t[start + k]));
      } else {
        unpack_ot_messages<T>(data + start, reinterpret_cast<const uint8_t*>(r) + start, recvd, t + start, c, l, 2);
      }
    }
    t = nullptr;
  }

  // The width is stored first because got_send_short reads the member, not the parameter. For n =
  // 0 neither set-up nor extension runs.
  template <typename T>
  void send_short(T** data, int64_t n, int l) {
    this->l = l;
    if (n == 0) return;
    send_pre(n);
    got_send_short(data, n);
  }

  // Mirrors send_short. The same choice bits must go to both steps: the matrix fixes which pad the
  // receiver can compute, and the post step uses r to pick the message that pad opens.
  template <typename T>
  void recv_short(T* data, const uint8_t* r, int64_t n, int l) {
    this->l = l;
    if (n == 0) return;
    recv_pre(reinterpret_cast<const bool*>(r), n);
    got_recv_short(data, reinterpret_cast<const bool*>(r), n);
  }
};

}  // namespace vesk
