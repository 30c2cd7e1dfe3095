#pragma once
// 1-out-of-2 OT extension in whole chunks of 16384 OTs, with chosen l-bit messages and additive
// correlated OTs on 64-bit words. Rows travel from the OT receiver to the OT sender; the base
// OTs run once, at the explicit set-up or on first use.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "OT/bit_stream.h"
#include "OT/np-base-ot.h"
#include "OT/ot-utils.h"
#include "utils/block.h"
#include "utils/crh.h"
#include "utils/prg128.h"

namespace vesk {

template <typename IO>
class IKNP {
 public:
  OTNP<IO>* base_ot = nullptr;
  PRG128 prg;
  int lambda = 128;
  int block_size = 16384;
  int l = 0;
  block128* k0 = nullptr;
  block128* k1 = nullptr;
  block128* q = nullptr;
  block128* t = nullptr;
  block128* row_buf = nullptr;
  block128 Delta;
  PRG128* G0 = nullptr;
  PRG128* G1 = nullptr;
  bool* s = nullptr;
  bool* pad_choices = nullptr;
  bool setup = false;
  IO* io = nullptr;
  CRH crh;

  explicit IKNP(IO* io) : io(io) {
    base_ot = new OTNP<IO>(io);
    k0 = new block128[lambda];
    k1 = new block128[lambda];
    row_buf = new block128[block_size / 128];
    G0 = new PRG128[lambda];
    G1 = new PRG128[lambda];
    s = new bool[lambda];
    pad_choices = new bool[block_size];
    Delta = zero_block();
  }
  IKNP(const IKNP&) = delete;
  IKNP& operator=(const IKNP&) = delete;
  ~IKNP() {
    delete base_ot;
    delete[] k0;
    delete[] k1;
    delete[] q;
    delete[] t;
    delete[] row_buf;
    delete[] G0;
    delete[] G1;
    delete[] s;
    delete[] pad_choices;
  }

  // Given keys and choice bits stand in for the base OTs; both or neither.
  void setup_send(block128* keys = nullptr, bool* choices = nullptr) {
    assert((keys == nullptr) == (choices == nullptr) && "setup_send needs keys and choices together");
    setup = true;
    if (choices != nullptr) {
      std::memcpy(k0, keys, sizeof(block128) * lambda);
      std::memcpy(s, choices, static_cast<size_t>(lambda));
    } else {
      prg.random_bool(s, lambda);
      base_ot->recv_impl(k0, s, lambda);
    }
    Delta = bool_to128(s);
    for (int i = 0; i < lambda; ++i) G0[i].reseed(&k0[i], 0);
  }

  void setup_recv(block128* keys0 = nullptr, block128* keys1 = nullptr) {
    assert((keys0 == nullptr) == (keys1 == nullptr) && "setup_recv needs both key arrays");
    setup = true;
    if (keys0 != nullptr) {
      std::memcpy(k0, keys0, sizeof(block128) * lambda);
      std::memcpy(k1, keys1, sizeof(block128) * lambda);
    } else {
      prg.random_block(k0, lambda);
      prg.random_block(k1, lambda);
      base_ot->send_impl(k0, k1, lambda);
    }
    for (int i = 0; i < lambda; ++i) {
      G0[i].reseed(&k0[i], 0);
      G1[i].reseed(&k1[i], 0);
    }
  }

  // ---- extension: whole chunks of 128 x 16384 bits; n = 0 still sets up ---------------------------

  void send_pre(int n) {
    assert(n >= 0);
    const int64_t total = rounded(n);
    delete[] q;
    q = new block128[std::max<int64_t>(total, 1)];
    if (!setup) setup_send();
    const int row_blocks = block_size / 128;
    alignas(16) uint8_t mat[16 * 16384];
    block128* rows = reinterpret_cast<block128*>(mat);
    for (int64_t c = 0; c < total / block_size; ++c) {
      for (int i = 0; i < lambda; ++i) {
        block128* row = rows + static_cast<size_t>(i) * row_blocks;
        G0[i].random_data(row, block_size / 8);
        io->recv_data(row_buf, static_cast<size_t>(block_size / 8));
        if (s[i])
          for (int k = 0; k < row_blocks; ++k) row[k] = xor_block(row[k], row_buf[k]);
      }
      sse_trans(reinterpret_cast<uint8_t*>(q + c * block_size), mat, 128, static_cast<uint64_t>(block_size));
    }
  }

  void recv_pre(const bool* r, int n) {
    assert(n >= 0);
    const int64_t total = rounded(n);
    delete[] t;
    t = new block128[std::max<int64_t>(total, 1)];
    if (!setup) setup_recv();
    prg.random_bool(pad_choices, block_size);
    std::unique_ptr<bool[]> R(new bool[std::max<int64_t>(total, 1)]);
    std::memcpy(R.get(), r, static_cast<size_t>(n));
    std::memcpy(R.get() + n, pad_choices, static_cast<size_t>(total - n));
    std::unique_ptr<block128[]> packed(new block128[std::max<int64_t>(total / 128, 1)]);
    for (int64_t b = 0; b < total / 128; ++b) packed[b] = bool_to128(R.get() + 128 * b);

    const int row_blocks = block_size / 128;
    alignas(16) uint8_t mat[16 * 16384];
    block128* rows = reinterpret_cast<block128*>(mat);
    for (int64_t c = 0; c < total / block_size; ++c) {
      const block128* choice_row = packed.get() + c * row_blocks;
      for (int i = 0; i < lambda; ++i) {
        block128* row = rows + static_cast<size_t>(i) * row_blocks;
        G0[i].random_data(row, block_size / 8);
        G1[i].random_data(row_buf, block_size / 8);
        for (int k = 0; k < row_blocks; ++k) row_buf[k] = xor_block(row_buf[k], xor_block(row[k], choice_row[k]));
        io->send_data(row_buf, static_cast<size_t>(block_size / 8));
      }
      sse_trans(reinterpret_cast<uint8_t*>(t + c * block_size), mat, 128, static_cast<uint64_t>(block_size));
    }
  }

  // ---- chosen l-bit messages: messages[j] points to message 0 and message 1 of OT j -----------

  void got_send_post(uint64_t** messages, int n) {
    assert(l >= 1 && l <= 64);
    block128 pads[2048];
    std::vector<uint64_t> y(2 * static_cast<size_t>(l) * 1024 / 64 + 1);
    for (int start = 0; start < n; start += 1024) {
      const int m = std::min(1024, n - start);
      sender_pads(pads, start, m);
      const int words = static_cast<int>((2 * static_cast<int64_t>(l) * m + 63) / 64);
      pack_ot_messages<uint64_t>(y.data(), messages + start, pads, words, m, l, 2);
      io->send_data(y.data(), 8 * static_cast<size_t>(words));
    }
    delete[] q;
    q = nullptr;
  }

  void got_recv_post(uint64_t* out, const bool* r, int n) {
    assert(l >= 1 && l <= 64);
    std::vector<uint64_t> y(2 * static_cast<size_t>(l) * 2048 / 64 + 1);
    for (int start = 0; start < n; start += 2048) {
      const int m = std::min(2048, n - start);
      const int words = static_cast<int>((2 * static_cast<int64_t>(l) * m + 63) / 64);
      io->recv_data(y.data(), 8 * static_cast<size_t>(words));
      receiver_pads(start, m);
      unpack_ot_messages<uint64_t>(out + start, reinterpret_cast<const uint8_t*>(r) + start, y.data(), t + start, m, l,
                                   2);
    }
    delete[] t;
    t = nullptr;
  }

  // ---- correlated OTs: out = out0 + r * corr modulo 2^64 ------------------------------------------

  template <typename T>
  void cot_send_post_moduloAdd(T* out0, const T* corr, int n) {
    static_assert(sizeof(T) == 8, "64-bit words only");
    block128 pads[2048];
    std::vector<T> y(1024);
    for (int start = 0; start < n; start += 1024) {
      const int m = std::min(1024, n - start);
      sender_pads(pads, start, m);
      for (int k = 0; k < m; ++k) {
        out0[start + k] = static_cast<T>(lane(pads[2 * k], 0));
        y[k] = static_cast<T>(lane(pads[2 * k + 1], 0) ^ static_cast<uint64_t>(out0[start + k] + corr[start + k]));
      }
      io->send_data(y.data(), 8 * static_cast<size_t>(m));
    }
    delete[] q;
    q = nullptr;
  }

  template <typename T>
  void cot_recv_post_moduloAdd(T* out, const uint8_t* r, int n) {
    static_assert(sizeof(T) == 8, "64-bit words only");
    std::vector<T> y(2048);
    for (int start = 0; start < n; start += 2048) {
      const int m = std::min(2048, n - start);
      io->recv_data(y.data(), 8 * static_cast<size_t>(m));
      receiver_pads(start, m);
      for (int k = 0; k < m; ++k)
        out[start + k] = static_cast<T>(lane(t[start + k], 0) ^ (r[start + k] ? static_cast<uint64_t>(y[k]) : 0));
    }
    delete[] t;
    t = nullptr;
  }

 private:
  int64_t rounded(int n) const { return static_cast<int64_t>(block_size) * ((n + block_size - 1) / block_size); }

  void sender_pads(block128* pads, int a, int m) {
    for (int k = 0; k < m; ++k) {
      pads[2 * k] = q[a + k];
      pads[2 * k + 1] = xor_block(q[a + k], Delta);
    }
    if (m == 1024) crh.H<2048>(pads, pads);
    else crh.Hn(pads, pads, 2 * m);
  }

  void receiver_pads(int a, int m) {
    if (m == 2048) crh.H<2048>(t + a, t + a);
    else crh.Hn(t + a, t + a, m);
  }
};

}  // namespace vesk
