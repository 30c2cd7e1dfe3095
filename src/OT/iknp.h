#pragma once
// 1-out-of-2 OT extension in whole chunks of 16384 OTs, with chosen l-bit messages and additive
// correlated OTs on 64-bit words. Rows travel from the OT receiver to the OT sender; the base
// OTs run once, at the explicit set-up or on first use.
#include <algorithm>
#include <cstdint>

#include "OT/bit_stream.h"
#include "OT/iknp-extension.h"
#include "OT/inbox.h"
#include "OT/ot-utils.h"
#include "OT/outbox.h"
#include "utils/block.h"
#include "utils/check.h"

namespace vesk {

template <typename IO>
class IKNP : public IKNPExtension<IO> {
  using Ext = IKNPExtension<IO>;
  using Ext::incoming;
  using Ext::outgoing;
  using Ext::pad_store;
  using Ext::receiver_pads;
  using Ext::sender_pads;

 public:
  using Ext::block_size;
  using Ext::io;
  using Ext::l;
  using Ext::q;
  using Ext::setup;
  using Ext::t;

  explicit IKNP(IO* io) : Ext(io) {}

  // Given keys and choice bits stand in for the base OTs; both or neither.
  void setup_send(block128* keys = nullptr, bool* choices = nullptr) {
    VESK_ASSERT((keys == nullptr) == (choices == nullptr) && "setup_send needs keys and choices together");
    this->start_send(keys, choices);
  }

  void setup_recv(block128* keys0 = nullptr, block128* keys1 = nullptr) {
    VESK_ASSERT((keys0 == nullptr) == (keys1 == nullptr) && "setup_recv needs both key arrays");
    this->base_setup_recv(keys0, keys1);
  }

  // ---- extension: whole chunks of 128 x 16384 bits; n = 0 still sets up ---------------------------

  void send_pre(int64_t n) {
    VESK_ASSERT(n >= 0);
    if (!setup) setup_send();
    this->extend_send(n, block_size);
  }

  void recv_pre(const bool* r, int64_t n) {
    VESK_ASSERT(n >= 0);
    if (!setup) setup_recv();
    this->extend_recv(r, n, block_size);
  }

  // ---- chosen l-bit messages: messages[j] points to message 0 and message 1 of OT j -----------

  void got_send_post(uint64_t** messages, int64_t n) {
    VESK_ASSERT(l >= 1 && l <= 64);
    block128* pads = pad_store.get(2048);
    Outbox<IO> out(io, outgoing);
    for (int64_t start = 0; start < n; start += 1024) {
      const int m = batch_items(n, start, 1024);
      sender_pads(pads, start, m);
      const int words = static_cast<int>((2 * static_cast<int64_t>(l) * m + 63) / 64);
      uint64_t* y = out.template piece<uint64_t>(8 * static_cast<size_t>(words));
      pack_ot_messages<uint64_t>(y, messages + start, pads, words, m, l, 2);
    }
    out.flush();
    q = nullptr;
  }

  void got_recv_post(uint64_t* out, const bool* r, int64_t n) {
    VESK_ASSERT(l >= 1 && l <= 64);
    auto piece = [&](int m) { return 8 * static_cast<size_t>((2 * static_cast<int64_t>(l) * m + 63) / 64); };
    Inbox<IO> in(io, incoming, message_bytes(n, 2048, piece), piece(batch_items(n, 0, 2048)));
    for (int64_t start = 0; start < n; start += 2048) {
      const int m = batch_items(n, start, 2048);
      uint64_t* y = in.template piece<uint64_t>(piece(m));
      receiver_pads(start, m);
      unpack_ot_messages<uint64_t>(out + start, reinterpret_cast<const uint8_t*>(r) + start, y, t + start, m, l, 2);
    }
    t = nullptr;
  }

  // ---- correlated OTs: out = out0 + r * corr modulo 2^64 ------------------------------------------

  template <typename T>
  void cot_send_post_moduloAdd(T* out0, const T* corr, int64_t n) {
    static_assert(sizeof(T) == 8, "64-bit words only");
    block128* pads = pad_store.get(2048);
    Outbox<IO> out(io, outgoing);
    for (int64_t start = 0; start < n; start += 1024) {
      const int m = batch_items(n, start, 1024);
      sender_pads(pads, start, m);
      T* y = out.template piece<T>(8 * static_cast<size_t>(m));
      for (int k = 0; k < m; ++k) {
        out0[start + k] = static_cast<T>(lane(pads[2 * k], 0));
        y[k] = static_cast<T>(lane(pads[2 * k + 1], 0) ^ static_cast<uint64_t>(out0[start + k] + corr[start + k]));
      }
    }
    out.flush();
    q = nullptr;
  }

  template <typename T>
  void cot_recv_post_moduloAdd(T* out, const uint8_t* r, int64_t n) {
    static_assert(sizeof(T) == 8, "64-bit words only");
    Inbox<IO> in(io, incoming, 8ull * n, 8 * static_cast<size_t>(batch_items(n, 0, 2048)));
    for (int64_t start = 0; start < n; start += 2048) {
      const int m = batch_items(n, start, 2048);
      const T* y = in.template piece<T>(8 * static_cast<size_t>(m));
      receiver_pads(start, m);
      for (int k = 0; k < m; ++k)
        out[start + k] = static_cast<T>(lane(t[start + k], 0) ^ (r[start + k] ? static_cast<uint64_t>(y[k]) : 0));
    }
    t = nullptr;
  }
};

}  // namespace vesk
