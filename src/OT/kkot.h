#pragma once
// 1-out-of-N OT extension of 128-bit messages with 256-bit Walsh-Hadamard codewords, in whole
// chunks of 16384 OTs. The receiver may run recv_pre and the receive post step separately
// (recv_pre, then recv_post or recv_impl) or both at once (recv_impl); the matrix goes once.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "OT/np-base-ot.h"
#include "OT/ot-utils.h"
#include "OT/wh-code.h"
#include "utils/block.h"
#include "utils/ccrf.h"
#include "utils/prg128.h"
#include "utils/prg256.h"

namespace vesk {

template <typename IO>
class KKOT {
 public:
  OTNP<IO>* base_ot = nullptr;
  PRG128 prg;
  int lambda = 256;
  int block_size = 16384;
  int batch_size = 2048;
  int N = 0;
  int masks_count = 0;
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

  explicit KKOT(IO* io) : io(io) {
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
  KKOT(const KKOT&) = delete;
  KKOT& operator=(const KKOT&) = delete;
  ~KKOT() {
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

  // ---- sender ---------------------------------------------------------------------------------------

  // messages[j] points to the N messages of OT j. n = 0 does nothing, as on the receiver.
  void send_impl(block128** messages, int n, int N) {
    if (n <= 0) return;
    assert(N >= 2 && N <= 256);
    this->N = N;
    fill_masks();
    const int64_t total = rounded(n);
    delete[] q;
    q = new block256[total];
    if (!setup) {
      setup_send();
      if (!masks_ready) fill_masks();
    }

    const int row_blocks = block_size / 256;
    alignas(32) uint8_t mat[32 * 16384];
    block256* rows = reinterpret_cast<block256*>(mat);
    for (int64_t c = 0; c < total / block_size; ++c) {
      for (int i = 0; i < lambda; ++i) {
        block256* row = rows + static_cast<size_t>(i) * row_blocks;
        G0[i].random_data(row, block_size / 8);
        io->recv_data(row_buf, static_cast<size_t>(block_size / 8));
        if (s[i])
          for (int k = 0; k < row_blocks; ++k) row[k] = xor_block(row[k], row_buf[k]);
      }
      sse_trans(reinterpret_cast<uint8_t*>(q + c * block_size), mat, 256, static_cast<uint64_t>(block_size));
    }

    // Batches of 2048 OTs, N messages each, OT-major; hashed in slices of about 2048 pads.
    const int slice = std::max(1, 2048 / N);
    std::unique_ptr<block256[]> keys(new block256[static_cast<size_t>(slice) * N]);
    std::vector<block128> out(static_cast<size_t>(std::min(batch_size, n)) * N);
    for (int a = 0; a < n; a += batch_size) {
      const int m = std::min(batch_size, n - a);
      for (int s0 = 0; s0 < m; s0 += slice) {
        const int cnt = std::min(slice, m - s0);
        for (int k = 0; k < cnt; ++k)
          for (int c = 0; c < N; ++c) keys[static_cast<size_t>(k) * N + c] = xor_block(q[a + s0 + k], masks[c]);
        block128* o = out.data() + static_cast<size_t>(s0) * N;
        CCRF(o, keys.get(), cnt * N);
        for (int k = 0; k < cnt; ++k)
          for (int c = 0; c < N; ++c)
            o[static_cast<size_t>(k) * N + c] = xor_block(o[static_cast<size_t>(k) * N + c], messages[a + s0 + k][c]);
      }
      io->send_data(out.data(), 16 * static_cast<size_t>(m) * N);
    }
    delete[] q;
    q = nullptr;
  }

  // ---- receiver -------------------------------------------------------------------------------------

  void recv_pre(const uint8_t* choices, int n) {
    delete[] t;
    t = nullptr;
    pending = 0;
    if (n <= 0) return;
    const int64_t total = rounded(n);
    t = new block256[total];
    pending = n;
    if (!setup) setup_recv();
    prg.random_data(pad_choices, block_size);
    std::unique_ptr<block256[]> codewords(new block256[total]);
    for (int64_t k = 0; k < total; ++k) codewords[k] = WH_Code[k < n ? choices[k] : pad_choices[k - n]];

    const int row_blocks = block_size / 256;
    alignas(32) uint8_t mat[32 * 16384];
    block256* rows = reinterpret_cast<block256*>(mat);
    for (int64_t c = 0; c < total / block_size; ++c) {
      sse_trans(reinterpret_cast<uint8_t*>(code_rows),
                reinterpret_cast<const uint8_t*>(codewords.get() + c * block_size),
                static_cast<uint64_t>(block_size), 256);
      for (int i = 0; i < lambda; ++i) {
        block256* row = rows + static_cast<size_t>(i) * row_blocks;
        const block256* code = code_rows + static_cast<size_t>(i) * row_blocks;
        G0[i].random_data(row, block_size / 8);
        G1[i].random_data(row_buf, block_size / 8);
        for (int k = 0; k < row_blocks; ++k) row_buf[k] = xor_block(row_buf[k], xor_block(row[k], code[k]));
        io->send_data(row_buf, static_cast<size_t>(block_size / 8));
      }
      sse_trans(reinterpret_cast<uint8_t*>(t + c * block_size), mat, 256, static_cast<uint64_t>(block_size));
    }
  }

  // The receive post step for the pads of the last recv_pre; N is the member, set by the caller.
  void recv_post(block128* out, const uint8_t* choices, int n) {
    if (n <= 0) return;
    assert(N >= 2 && N <= 256);
    assert(t != nullptr && pending == n && "recv_post needs a recv_pre for the same n");
    for (int k = 0; k < n; ++k) assert(choices[k] < N && "choice out of range");
    std::vector<block128> in(static_cast<size_t>(std::min(batch_size, n)) * N);
    std::vector<block128> pads(std::min(batch_size, n));
    for (int a = 0; a < n; a += batch_size) {
      const int m = std::min(batch_size, n - a);
      io->recv_data(in.data(), 16 * static_cast<size_t>(m) * N);
      CCRF(pads.data(), t + a, m);
      for (int k = 0; k < m; ++k) out[a + k] = xor_block(in[static_cast<size_t>(k) * N + choices[a + k]], pads[k]);
    }
    delete[] t;
    t = nullptr;
    pending = 0;
  }

  // Runs recv_pre unless the caller already did for these n OTs, then the receive post step.
  void recv_impl(block128* out, const uint8_t* choices, int n, int N) {
    if (n <= 0) return;
    this->N = N;
    if (t == nullptr || pending != n) recv_pre(choices, n);
    recv_post(out, choices, n);
  }

 private:
  int pending = 0;  // OTs whose pads recv_pre left in t

  int64_t rounded(int n) const { return static_cast<int64_t>(block_size) * ((n + block_size - 1) / block_size); }

  // Masks depend on s_block, so they wait for the set-up; each codeword's mask is made once.
  void fill_masks() {
    if (!setup || masks_count >= N) return;
    for (int c = masks_count; c < N; ++c) masks[c] = and_block(WH_Code[c], s_block);
    masks_count = N;
    masks_ready = true;
  }
};

}  // namespace vesk
