#pragma once
// The 128-row extension under both 1-out-of-2 forms: set-up with Delta = s, the receiver's
// choice bits as the code row of every matrix row, and the hashing of rows into pads.
#include <algorithm>
#include <cstdint>

#include "OT/kept-array.h"
#include "OT/ot-extension.h"
#include "OT/ot-utils.h"
#include "utils/block.h"
#include "utils/crh.h"
#include "utils/prg128.h"

namespace vesk {

template <typename IO>
class IKNPExtension : public OTExtension<IO, block128, PRG128, bool> {
  using Base = OTExtension<IO, block128, PRG128, bool>;

 public:
  using Base::pad_choices;
  using Base::prg;
  using Base::q;
  using Base::s;
  using Base::t;
  int l = 0;
  block128 Delta;
  CRH crh;

 protected:
  // Buffers of the post steps, kept across calls: hashed pads, outgoing and incoming pieces.
  KeptArray<block128> pad_store, outgoing, incoming;

  explicit IKNPExtension(IO* io) : Base(io) { Delta = zero_block(); }

  void start_send(const block128* keys, const bool* choices) {
    this->base_setup_send(keys, choices);
    Delta = bool_to128(s);
  }

  // Rows for r[0..n) into t in chunks of bs; the last chunk is filled with random choices.
  void extend_recv(const bool* r, int64_t n, int bs) {
    const int64_t total = round_up(n, bs);
    prg.random_bool(pad_choices, bs);
    block128 packed[16384 / 128];
    // Every row of a chunk carries the same choice bits.
    this->extend_recv_rows(total, bs, 0, [&](int64_t c) {
      for (int b = 0; b < bs / 128; ++b) {
        const int64_t k = c * bs + 128 * b;
        if (k + 128 <= n) {
          packed[b] = bool_to128(r + k);
        } else {
          bool mixed[128];
          for (int j = 0; j < 128; ++j) mixed[j] = k + j < n ? r[k + j] : pad_choices[k + j - n];
          packed[b] = bool_to128(mixed);
        }
      }
      return static_cast<const block128*>(packed);
    });
  }

  // pads[2k] = H(q_{a+k}), pads[2k+1] = H(q_{a+k} ^ Delta) for k < m <= 1024.
  void sender_pads(block128* pads, int64_t a, int m) {
    for (int k = 0; k < m; ++k) {
      pads[2 * k] = q[a + k];
      pads[2 * k + 1] = xor_block(q[a + k], Delta);
    }
    if (m == 1024) crh.H<2048>(pads, pads);
    else crh.Hn(pads, pads, 2 * m);
  }

  // t_k = H(t_k) in place for the m <= 2048 OTs from a.
  void receiver_pads(int64_t a, int m) {
    if (m == 2048) crh.H<2048>(t + a, t + a);
    else crh.Hn(t + a, t + a, m);
  }
};

}  // namespace vesk
