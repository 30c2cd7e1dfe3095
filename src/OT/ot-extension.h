#pragma once
// State, base-OT set-up and matrix phase common to the 128-row (1-out-of-2) and 256-row
// (1-out-of-N) extensions. The extension sender is the base-OT receiver; the matrix goes from
// the OT receiver to the OT sender in chunks of lambda rows of bs bits, bs a multiple of 256, one
// write per chunk.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "OT/kept-array.h"
#include "OT/np-base-ot.h"
#include "utils/array_size.h"
#include "utils/block.h"
#include "utils/check.h"
#include "utils/prg128.h"

namespace vesk {

template <typename IO, typename Block, typename PRG, typename Choice>
class OTExtension {
 public:
  OTNP<IO>* base_ot = nullptr;
  PRG128 prg;
  int lambda = 8 * static_cast<int>(sizeof(Block));
  int block_size = 16384;
  Block* k0 = nullptr;
  Block* k1 = nullptr;
  // The extended rows of the last matrix phase, one per OT, until its post step is done with them
  // and sets the pointer back to null. The storage behind them stays for the next call.
  Block* q = nullptr;
  Block* t = nullptr;
  Block* row_buf = nullptr;  // the lambda rows of one chunk as they travel on the channel
  PRG* G0 = nullptr;
  PRG* G1 = nullptr;
  bool* s = nullptr;
  Choice* pad_choices = nullptr;
  bool setup = false;
  IO* io = nullptr;

  OTExtension(const OTExtension&) = delete;
  OTExtension& operator=(const OTExtension&) = delete;

 protected:
  static constexpr int kBlockBits = 8 * static_cast<int>(sizeof(Block));

  explicit OTExtension(IO* io) : io(io) {
    base_ot = new OTNP<IO>(io);
    k0 = new Block[lambda];
    k1 = new Block[lambda];
    // A whole chunk; its pages are touched only when a chunk of that width travels.
    row_buf = new Block[static_cast<size_t>(lambda) * (block_size / kBlockBits)];
    G0 = new PRG[lambda];
    G1 = new PRG[lambda];
    s = new bool[lambda];
    pad_choices = new Choice[block_size];
  }
  ~OTExtension() {
    delete base_ot;
    delete[] k0;
    delete[] k1;
    delete[] row_buf;
    delete[] G0;
    delete[] G1;
    delete[] s;
    delete[] pad_choices;
  }

  // Given keys and choice bits (both or neither) stand in for the base OTs.
  void base_setup_send(const Block* keys, const bool* choices) {
    setup = true;
    if (choices != nullptr) {
      std::memcpy(k0, keys, sizeof(Block) * lambda);
      std::memcpy(s, choices, static_cast<size_t>(lambda));
    } else {
      prg.random_bool(s, lambda);
      base_ot->recv_impl(k0, s, lambda);
    }
    for (int i = 0; i < lambda; ++i) G0[i].reseed(&k0[i], 0);
  }

  void base_setup_recv(const Block* keys0, const Block* keys1) {
    setup = true;
    if (keys0 != nullptr) {
      std::memcpy(k0, keys0, sizeof(Block) * lambda);
      std::memcpy(k1, keys1, sizeof(Block) * lambda);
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

  // Chunk width of the split forms: n rounded up to 256 bits, at most block_size.
  int chunk_size(int64_t n) const { return static_cast<int>(std::min<int64_t>(round_up(n, 256), block_size)); }

  // Sender: q gets one row per OT, n OTs rounded up to whole chunks of bs; row i of a chunk is
  // G0 ^ (s_i ? received row : 0).
  void extend_send(int64_t n, int bs) {
    VESK_ASSERT(bs % 256 == 0 && bs <= block_size);
    const int64_t total = round_up(n, bs);
    q = q_store_.get(static_cast<size_t>(total));
    const int row_blocks = bs / kBlockBits;
    const size_t chunk_bytes = static_cast<size_t>(lambda) * (bs / 8);
    Block* rows = chunk_rows(row_blocks);
    const uint8_t* mat = reinterpret_cast<const uint8_t*>(rows);
    for (int64_t c = 0; c < total / bs; ++c) {
      // The own rows do not depend on the peer's: make them while its chunk is on the way.
      for (int i = 0; i < lambda; ++i) G0[i].random_data(rows + static_cast<size_t>(i) * row_blocks, bs / 8);
      io->recv_data(row_buf, chunk_bytes);
      for (int i = 0; i < lambda; ++i) {
        if (!s[i]) continue;
        Block* row = rows + static_cast<size_t>(i) * row_blocks;
        const Block* in = row_buf + static_cast<size_t>(i) * row_blocks;
        for (int k = 0; k < row_blocks; ++k) row[k] = xor_block(row[k], in[k]);
      }
      sse_trans(reinterpret_cast<uint8_t*>(q + c * bs), mat, static_cast<uint64_t>(lambda), static_cast<uint64_t>(bs));
    }
  }

  // Receiver: t gets one row per OT for `total` OTs in chunks of bs; G0 ^ G1 ^ code row goes to
  // the sender, the chunk's rows in one write. code(c) gives chunk c's code rows, row i at
  // code(c) + i * stride.
  template <typename CodeRows>
  void extend_recv_rows(int64_t total, int bs, size_t stride, CodeRows code) {
    VESK_ASSERT(bs % 256 == 0 && bs <= block_size);
    t = t_store_.get(static_cast<size_t>(total));
    const int row_blocks = bs / kBlockBits;
    const size_t chunk_bytes = static_cast<size_t>(lambda) * (bs / 8);
    Block* rows = chunk_rows(row_blocks);
    const uint8_t* mat = reinterpret_cast<const uint8_t*>(rows);
    for (int64_t c = 0; c < total / bs; ++c) {
      const Block* chunk_code = code(c);
      for (int i = 0; i < lambda; ++i) {
        Block* row = rows + static_cast<size_t>(i) * row_blocks;
        Block* out = row_buf + static_cast<size_t>(i) * row_blocks;
        const Block* code_row = chunk_code + static_cast<size_t>(i) * stride;
        G0[i].random_data(row, bs / 8);
        G1[i].random_data(out, bs / 8);
        for (int k = 0; k < row_blocks; ++k) out[k] = xor_block(out[k], xor_block(row[k], code_row[k]));
      }
      io->send_data(row_buf, chunk_bytes);
      sse_trans(reinterpret_cast<uint8_t*>(t + c * bs), mat, static_cast<uint64_t>(lambda), static_cast<uint64_t>(bs));
    }
  }

 private:
  // The lambda rows of one chunk before they are transposed, row_blocks blocks each. Kept with
  // the instance rather than on the stack: at 256 rows of 16384 bits it is 512 KB, a whole thread
  // stack on many systems.
  Block* chunk_rows(int row_blocks) { return mat_store_.get(static_cast<size_t>(lambda) * row_blocks); }

  KeptArray<Block> q_store_, t_store_, mat_store_;
};

}  // namespace vesk
