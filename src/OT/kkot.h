#pragma once
// 1-out-of-N OT extension of 128-bit messages with 256-bit Walsh-Hadamard codewords, in whole
// chunks of 16384 OTs. The receiver may run recv_pre and the receive post step separately
// (recv_pre, then recv_post or recv_impl) or both at once (recv_impl); the matrix goes once.
#include <algorithm>
#include <cstdint>

#include "OT/inbox.h"
#include "OT/kkot-extension.h"
#include "OT/outbox.h"
#include "utils/block.h"
#include "utils/ccrf.h"
#include "utils/check.h"

namespace vesk {

template <typename IO>
class KKOT : public KKOTExtension<IO> {
  using Ext = KKOTExtension<IO>;
  using Ext::incoming;
  using Ext::key_store;
  using Ext::outgoing;
  using Ext::pad_store;

 public:
  using Ext::batch_size;
  using Ext::block_size;
  using Ext::io;
  using Ext::masks_ready;
  using Ext::N;
  using Ext::q;
  using Ext::setup;
  using Ext::t;
  int masks_count = 0;

  explicit KKOT(IO* io) : Ext(io) {}

  // ---- set-up: the extension sender is the base-OT receiver -------------------------------------

  void setup_send() { this->start_send(); }
  void setup_recv() { this->base_setup_recv(nullptr, nullptr); }

  // ---- sender ---------------------------------------------------------------------------------------

  // messages[j] points to the N messages of OT j. n = 0 does nothing, as on the receiver.
  void send_impl(block128** messages, int64_t n, int N) {
    if (n <= 0) return;
    VESK_ASSERT(N >= 2 && N <= 256);
    this->N = N;
    fill_masks();
    if (!setup) {
      setup_send();
      if (!masks_ready) fill_masks();
    }
    this->extend_send(n, block_size);

    // Batches of 2048 OTs, N messages each, OT-major; hashed in slices of about 2048 pads.
    const int slice = std::max(1, 2048 / N);
    block256* keys = key_store.get(static_cast<size_t>(slice) * N);
    Outbox<IO> out(io, outgoing);
    for (int64_t a = 0; a < n; a += batch_size) {
      const int m = batch_items(n, a, batch_size);
      block128* batch = out.template piece<block128>(16 * static_cast<size_t>(m) * N);
      for (int s0 = 0; s0 < m; s0 += slice) {
        const int cnt = std::min(slice, m - s0);
        block128* o = batch + static_cast<size_t>(s0) * N;
        this->codeword_pads(o, keys, a + s0, cnt);
        for (int k = 0; k < cnt; ++k)
          for (int c = 0; c < N; ++c)
            o[static_cast<size_t>(k) * N + c] = xor_block(o[static_cast<size_t>(k) * N + c], messages[a + s0 + k][c]);
      }
    }
    out.flush();
    q = nullptr;
  }

  // ---- receiver -------------------------------------------------------------------------------------

  void recv_pre(const uint8_t* choices, int64_t n) {
    t = nullptr;
    pending = 0;
    if (n <= 0) return;
    pending = n;
    if (!setup) setup_recv();
    this->extend_recv(choices, n, block_size);
  }

  // The receive post step for the pads of the last recv_pre; N is the member, set by the caller.
  void recv_post(block128* out, const uint8_t* choices, int64_t n) {
    if (n <= 0) return;
    VESK_ASSERT(N >= 2 && N <= 256);
    VESK_ASSERT(t != nullptr && pending == n && "recv_post needs a recv_pre for the same n");
    for (int64_t k = 0; k < n; ++k) VESK_ASSERT(choices[k] < N && "choice out of range");
    auto piece = [&](int m) { return 16 * static_cast<size_t>(m) * N; };
    const int first = batch_items(n, 0, batch_size);
    Inbox<IO> inbox(io, incoming, message_bytes(n, batch_size, piece), piece(first));
    block128* pads = pad_store.get(static_cast<size_t>(first));
    for (int64_t a = 0; a < n; a += batch_size) {
      const int m = batch_items(n, a, batch_size);
      const block128* in = inbox.template piece<block128>(piece(m));
      CCRF(pads, t + a, m);
      for (int k = 0; k < m; ++k) out[a + k] = xor_block(in[static_cast<size_t>(k) * N + choices[a + k]], pads[k]);
    }
    t = nullptr;
    pending = 0;
  }

  // Runs recv_pre unless the caller already did for these n OTs, then the receive post step.
  void recv_impl(block128* out, const uint8_t* choices, int64_t n, int N) {
    if (n <= 0) return;
    this->N = N;
    if (t == nullptr || pending != n) recv_pre(choices, n);
    recv_post(out, choices, n);
  }

 private:
  int64_t pending = 0;  // OTs whose pads recv_pre left in t

  // Each codeword's mask is made once.
  void fill_masks() {
    if (!setup || masks_count >= N) return;
    this->make_masks(masks_count, N);
    masks_count = N;
  }
};

}  // namespace vesk
