#pragma once
// 1-out-of-N OT extension with 256-bit Walsh-Hadamard codewords, for short messages. The matrix
// phase (send_pre / recv_pre) leaves one 256-bit row per OT on each side; send_impl / recv_impl
// run it and then hash each row against every codeword mask and move the messages.
#include <algorithm>
#include <cstdint>

#include "OT/bit_stream.h"
#include "OT/inbox.h"
#include "OT/kkot-extension.h"
#include "OT/ot-utils.h"
#include "OT/outbox.h"
#include "utils/block.h"
#include "utils/ccrf.h"
#include "utils/check.h"
#include "utils/constants.h"

namespace vesk {

template <typename IO>
class SplitKKOT : public KKOTExtension<IO> {
  using Ext = KKOTExtension<IO>;
  using Ext::incoming;
  using Ext::key_store;
  using Ext::outgoing;
  using Ext::pad_store;

 public:
  using Ext::batch_size;
  using Ext::io;
  using Ext::lambda;
  using Ext::masks_ready;
  using Ext::N;
  using Ext::q;
  using Ext::setup;
  using Ext::t;
  int party;
  int l = 0;

  SplitKKOT(int party, IO* io, int N) : Ext(io), party(party) {
    VESK_ASSERT(party == ALICE || party == BOB);
    VESK_ASSERT(N > 0);
    VESK_ASSERT(N >= 2 && N <= 256);
    this->N = N;
  }

  // ---- set-up: the extension sender is the base-OT receiver -------------------------------------

  void setup_send() { this->start_send(); }
  void setup_recv() { this->base_setup_recv(nullptr, nullptr); }

  void precompute_masks() {
    VESK_ASSERT(setup == true);
    this->make_masks(0, N);
  }

  // ---- matrix phase: 256 x bs bit chunks, bs = 256 * ceil(n / 256) capped at block_size ------

  void recv_pre(const uint8_t* choices, int64_t n) {
    VESK_ASSERT(n >= 0);
    for (int64_t k = 0; k < n; ++k) VESK_ASSERT(choices[k] < N && "choice out of range");
    t = nullptr;
    if (n == 0) return;
    if (!setup) setup_recv();
    this->extend_recv(choices, n, this->chunk_size(n));
  }

  void send_pre(int64_t n) {
    VESK_ASSERT(n >= 0);
    q = nullptr;
    if (n == 0) return;
    if (!setup) setup_send();
    if (!masks_ready) precompute_masks();
    this->extend_send(n, this->chunk_size(n));
  }

  // ---- post phase ----------------------------------------------------------------------------------

  void send_impl(uint8_t** data, int64_t n, int l) {
    VESK_ASSERT(N <= lambda && N >= 2);
    VESK_ASSERT(l <= 8 && l >= 1);
    send_messages(data, n, l);
  }
  void send_impl(uint64_t** data, int64_t n, int l) {
    VESK_ASSERT(N <= lambda && N >= 2);
    VESK_ASSERT(l <= 64 && l >= 1);
    send_messages(data, n, l);
  }
  void recv_impl(uint8_t* data, const uint8_t* choices, int64_t n, int l) {
    VESK_ASSERT(N <= lambda && N >= 2);
    VESK_ASSERT(l <= 8 && l >= 1);
    recv_messages(data, choices, n, l);
  }
  void recv_impl(uint64_t* data, const uint8_t* choices, int64_t n, int l) {
    VESK_ASSERT(N <= lambda && N >= 2);
    VESK_ASSERT(l <= 64 && l >= 1);
    recv_messages(data, choices, n, l);
  }

 private:
  // Message j of OT k goes at bit ((k - a) * N + j) * l of its pass, a the pass's first OT.
  template <typename T>
  void send_messages(T** data, int64_t n, int l) {
    this->l = l;
    if (n == 0) return;
    send_pre(n);
    constexpr int w = detail::unit_bits<T>;
    const T mask = detail::width_mask<T>(l);
    // Hash about 2048 pads at a time so the scratch stays in cache for every N.
    const int slice = std::max(1, 2048 / N);
    block256* keys = key_store.get(static_cast<size_t>(slice) * N);
    block128* pads = pad_store.get(static_cast<size_t>(slice) * N);
    Outbox<IO> out(io, outgoing);
    for (int64_t a = 0; a < n; a += batch_size) {
      const int c = batch_items(n, a, batch_size);
      const int size = static_cast<int>((static_cast<int64_t>(c) * N * l + w - 1) / w);
      T* y = out.template piece<T>(sizeof(T) * static_cast<size_t>(size));
      std::fill(y, y + size, T(0));
      for (int s0 = 0; s0 < c; s0 += slice) {
        const int m = std::min(slice, c - s0);
        this->codeword_pads(pads, keys, a + s0, m);
        uint64_t o = static_cast<uint64_t>(s0) * N * l;
        for (int k = 0; k < m; ++k) {
          const T* msg = data[a + s0 + k];
          const block128* pad = pads + static_cast<size_t>(k) * N;
          for (int j = 0; j < N; ++j, o += l)
            detail::put_bits<T>(y, o, l, static_cast<T>((msg[j] ^ low_bits<T>(pad[j])) & mask));
        }
      }
    }
    out.flush();
    q = nullptr;
  }

  template <typename T>
  void recv_messages(T* data, const uint8_t* choices, int64_t n, int l) {
    this->l = l;
    if (n == 0) return;
    recv_pre(choices, n);
    constexpr int w = detail::unit_bits<T>;
    const int per_pass = batch_items(n, 0, batch_size);
    auto piece = [&](int c) { return sizeof(T) * static_cast<size_t>((static_cast<int64_t>(c) * N * l + w - 1) / w); };
    Inbox<IO> in(io, incoming, message_bytes(n, batch_size, piece), piece(per_pass));
    block128* pads = pad_store.get(static_cast<size_t>(per_pass));
    for (int64_t a = 0; a < n; a += batch_size) {
      const int c = batch_items(n, a, batch_size);
      T* y = in.template piece<T>(piece(c));
      CCRF(pads, t + a, c);
      unpack_ot_messages<T>(data + a, choices + a, y, pads, c, l, N);
    }
    t = nullptr;
  }
};

}  // namespace vesk
