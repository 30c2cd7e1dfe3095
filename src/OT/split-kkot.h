#pragma once
// 1-out-of-N OT extension with 256-bit Walsh-Hadamard codewords, for short messages. The matrix
// phase (send_pre / recv_pre) leaves one 256-bit row per OT on each side; send_impl / recv_impl
// run it and then hash each row against every codeword mask and move the messages.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "OT/bit_stream.h"
#include "OT/np-base-ot.h"
#include "OT/ot-utils.h"
#include "OT/wh-code.h"
#include "utils/block.h"
#include "utils/ccrf.h"
#include "utils/constants.h"
#include "utils/prg128.h"
#include "utils/prg256.h"

namespace vesk {

template <typename IO>
class SplitKKOT {
 public:
  OTNP<IO>* base_ot = nullptr;
  PRG128 prg;
  int party;
  int lambda = 256;
  int block_size = 16384;
  int batch_size = 2048;
  int N;
  int l = 0;
  block256* k0 = nullptr;
  block256* k1 = nullptr;
  block256* code_rows = nullptr;
  block256* masks = nullptr;
  block256* q = nullptr;
  block256* t = nullptr;
  block256* row_buf = nullptr;
  block256 s_block;
  PRG256* G0 = nullptr;
  PRG256* G1 = nullptr;
  bool* s = nullptr;
  bool setup = false;
  bool masks_ready = false;
  uint8_t* pad_choices = nullptr;
  IO* io = nullptr;

  SplitKKOT(int party, IO* io, int N) : party(party), N(N), io(io) {
    assert(party == ALICE || party == BOB);
    assert(N > 0);
    assert(N >= 2 && N <= 256);
    base_ot = new OTNP<IO>(io);
    k0 = new block256[lambda];
    k1 = new block256[lambda];
    code_rows = new block256[block_size];
    masks = new block256[lambda];
    row_buf = new block256[block_size / 256];
    G0 = new PRG256[lambda];
    G1 = new PRG256[lambda];
    s = new bool[lambda];
    pad_choices = new uint8_t[block_size];
    s_block = _mm256_setzero_si256();
  }
  SplitKKOT(const SplitKKOT&) = delete;
  SplitKKOT& operator=(const SplitKKOT&) = delete;
  ~SplitKKOT() {
    delete base_ot;
    delete[] k0;
    delete[] k1;
    delete[] code_rows;
    delete[] masks;
    delete[] q;
    delete[] t;
    delete[] row_buf;
    delete[] G0;
    delete[] G1;
    delete[] s;
    delete[] pad_choices;
  }

  // ---- set-up: the extension sender is the base-OT receiver -------------------------------------

  void setup_send() {
    setup = true;
    prg.random_bool(s, lambda);
    base_ot->recv_impl(k0, s, lambda);
    s_block = _mm256_set_m128i(bool_to128(s + 128), bool_to128(s));
    for (int i = 0; i < lambda; ++i) G0[i].reseed(&k0[i], 0);
  }

  void setup_recv() {
    setup = true;
    prg.random_block(k0, lambda);
    prg.random_block(k1, lambda);
    base_ot->send_impl(k0, k1, lambda);
    for (int i = 0; i < lambda; ++i) {
      G0[i].reseed(&k0[i], 0);
      G1[i].reseed(&k1[i], 0);
    }
  }

  void precompute_masks() {
    assert(setup == true);
    for (int j = 0; j < N; ++j) masks[j] = and_block(WH_Code[j], s_block);
    masks_ready = true;
  }

  // ---- matrix phase: 256 x bs bit chunks, bs = 256 * ceil(n / 256) capped at block_size ------

  void recv_pre(const uint8_t* choices, int n) {
    assert(n >= 0);
    for (int k = 0; k < n; ++k) assert(choices[k] < N && "choice out of range");
    delete[] t;
    t = nullptr;
    if (n == 0) return;
    if (!setup) setup_recv();
    const int old_bs = block_size;
    const int bs = chunk_size(n);
    block_size = bs;
    const int64_t rounded = rounded_count(n, bs);
    t = new block256[rounded];

    prg.random_data(pad_choices, bs);
    std::unique_ptr<block256[]> codewords(new block256[rounded]);
    for (int64_t k = 0; k < rounded; ++k) codewords[k] = WH_Code[k < n ? choices[k] : pad_choices[k - n]];

    const int row_blocks = bs / 256;
    alignas(32) uint8_t mat[32 * 16384];
    block256* rows = reinterpret_cast<block256*>(mat);
    for (int64_t j = 0; j < rounded / bs; ++j) {
      sse_trans(reinterpret_cast<uint8_t*>(code_rows), reinterpret_cast<const uint8_t*>(codewords.get() + j * bs),
                static_cast<uint64_t>(bs), 256);
      for (int i = 0; i < lambda; ++i) {
        block256* row = rows + static_cast<size_t>(i) * row_blocks;
        const block256* code = code_rows + static_cast<size_t>(i) * row_blocks;
        G0[i].random_data(row, bs / 8);
        G1[i].random_data(row_buf, bs / 8);
        for (int k = 0; k < row_blocks; ++k) row_buf[k] = xor_block(row_buf[k], xor_block(row[k], code[k]));
        io->send_data(row_buf, static_cast<size_t>(bs / 8));
      }
      sse_trans(reinterpret_cast<uint8_t*>(t + j * bs), mat, static_cast<uint64_t>(lambda), static_cast<uint64_t>(bs));
    }
    block_size = old_bs;
  }

  void send_pre(int n) {
    assert(n >= 0);
    delete[] q;
    q = nullptr;
    if (n == 0) return;
    if (!setup) setup_send();
    if (!masks_ready) precompute_masks();
    const int old_bs = block_size;
    const int bs = chunk_size(n);
    block_size = bs;
    const int64_t rounded = rounded_count(n, bs);
    q = new block256[rounded];

    const int row_blocks = bs / 256;
    alignas(32) uint8_t mat[32 * 16384];
    block256* rows = reinterpret_cast<block256*>(mat);
    for (int64_t j = 0; j < rounded / bs; ++j) {
      for (int i = 0; i < lambda; ++i) {
        block256* row = rows + static_cast<size_t>(i) * row_blocks;
        G0[i].random_data(row, bs / 8);
        io->recv_data(row_buf, static_cast<size_t>(bs / 8));
        if (s[i])
          for (int k = 0; k < row_blocks; ++k) row[k] = xor_block(row[k], row_buf[k]);
      }
      sse_trans(reinterpret_cast<uint8_t*>(q + j * bs), mat, static_cast<uint64_t>(lambda), static_cast<uint64_t>(bs));
    }
    block_size = old_bs;
  }

  // ---- post phase ----------------------------------------------------------------------------------

  void send_impl(uint8_t** data, int n, int l) {
    assert(N <= lambda && N >= 2);
    assert(l <= 8 && l >= 1);
    send_messages(data, n, l);
  }
  void send_impl(uint64_t** data, int n, int l) {
    assert(N <= lambda && N >= 2);
    assert(l <= 64 && l >= 1);
    send_messages(data, n, l);
  }
  void recv_impl(uint8_t* data, const uint8_t* choices, int n, int l) {
    assert(N <= lambda && N >= 2);
    assert(l <= 8 && l >= 1);
    recv_messages(data, choices, n, l);
  }
  void recv_impl(uint64_t* data, const uint8_t* choices, int n, int l) {
    assert(N <= lambda && N >= 2);
    assert(l <= 64 && l >= 1);
    recv_messages(data, choices, n, l);
  }

 private:
  int chunk_size(int n) const { return std::min(256 * ((n + 255) / 256), block_size); }
  static int64_t rounded_count(int n, int bs) { return static_cast<int64_t>(bs) * ((n + bs - 1) / bs); }

  // Message j of OT k goes at bit ((k - a) * N + j) * l of its pass, a the pass's first OT.
  template <typename T>
  void send_messages(T** data, int n, int l) {
    this->l = l;
    if (n == 0) return;
    send_pre(n);
    constexpr int w = detail::unit_bits<T>;
    const T mask = detail::width_mask<T>(l);
    const int per_pass = std::min(batch_size, n);
    std::vector<T> y(static_cast<size_t>((static_cast<int64_t>(per_pass) * N * l + w - 1) / w));
    // Hash about 2048 pads at a time so the scratch stays in cache for every N.
    const int slice = std::max(1, 2048 / N);
    std::unique_ptr<block256[]> keys(new block256[static_cast<size_t>(slice) * N]);
    std::unique_ptr<block128[]> pads(new block128[static_cast<size_t>(slice) * N]);
    for (int a = 0; a < n; a += batch_size) {
      const int c = std::min(batch_size, n - a);
      const int size = static_cast<int>((static_cast<int64_t>(c) * N * l + w - 1) / w);
      std::fill(y.begin(), y.begin() + size, T(0));
      for (int s0 = 0; s0 < c; s0 += slice) {
        const int m = std::min(slice, c - s0);
        for (int k = 0; k < m; ++k)
          for (int j = 0; j < N; ++j) keys[static_cast<size_t>(k) * N + j] = xor_block(q[a + s0 + k], masks[j]);
        CCRF(pads.get(), keys.get(), m * N);
        uint64_t o = static_cast<uint64_t>(s0) * N * l;
        for (int k = 0; k < m; ++k) {
          const T* msg = data[a + s0 + k];
          const block128* pad = pads.get() + static_cast<size_t>(k) * N;
          for (int j = 0; j < N; ++j, o += l)
            detail::put_bits<T>(y.data(), o, l, static_cast<T>((msg[j] ^ low_bits<T>(pad[j])) & mask));
        }
      }
      io->send_data(y.data(), sizeof(T) * static_cast<size_t>(size));
    }
    delete[] q;
    q = nullptr;
  }

  template <typename T>
  void recv_messages(T* data, const uint8_t* choices, int n, int l) {
    this->l = l;
    if (n == 0) return;
    recv_pre(choices, n);
    constexpr int w = detail::unit_bits<T>;
    const int per_pass = std::min(batch_size, n);
    std::vector<T> y(static_cast<size_t>((static_cast<int64_t>(per_pass) * N * l + w - 1) / w));
    std::unique_ptr<block128[]> pads(new block128[per_pass]);
    for (int a = 0; a < n; a += batch_size) {
      const int c = std::min(batch_size, n - a);
      const int size = static_cast<int>((static_cast<int64_t>(c) * N * l + w - 1) / w);
      io->recv_data(y.data(), sizeof(T) * static_cast<size_t>(size));
      CCRF(pads.get(), t + a, c);
      unpack_ot_messages<T>(data + a, choices + a, y.data(), pads.get(), c, l, N);
    }
    delete[] t;
    t = nullptr;
  }
};

}  // namespace vesk
