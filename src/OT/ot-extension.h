#pragma once
// State, base-OT set-up and matrix phase common to the 128-row (1-out-of-2) and 256-row
// (1-out-of-N) extensions. The extension sender is the base-OT receiver; the matrix goes from
// the OT receiver to the OT sender one row of bs bits at a time, bs a multiple of 256.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "OT/np-base-ot.h"
#include "utils/block.h"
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
  Block* q = nullptr;
  Block* t = nullptr;
  Block* row_buf = nullptr;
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
    row_buf = new Block[block_size / kBlockBits];
    G0 = new PRG[lambda];
    G1 = new PRG[lambda];
    s = new bool[lambda];
    pad_choices = new Choice[block_size];
  }
  ~OTExtension() {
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
  int chunk_size(int n) const { return std::min(256 * ((n + 255) / 256), block_size); }
  static int64_t rounded_count(int n, int bs) { return static_cast<int64_t>(bs) * ((n + bs - 1) / bs); }

  // Sender: q gets one row per OT, n OTs rounded up to whole chunks of bs; row i of a chunk is
  // G0 ^ (s_i ? received row : 0).
  void extend_send(int n, int bs) {
    const int64_t total = rounded_count(n, bs);
    delete[] q;
    q = new Block[std::max<int64_t>(total, 1)];
    const int row_blocks = bs / kBlockBits;
    alignas(sizeof(Block)) uint8_t mat[sizeof(Block) * 16384];
    Block* rows = reinterpret_cast<Block*>(mat);
    for (int64_t c = 0; c < total / bs; ++c) {
      for (int i = 0; i < lambda; ++i) {
        Block* row = rows + static_cast<size_t>(i) * row_blocks;
        G0[i].random_data(row, bs / 8);
        io->recv_data(row_buf, static_cast<size_t>(bs / 8));
        if (s[i])
          for (int k = 0; k < row_blocks; ++k) row[k] = xor_block(row[k], row_buf[k]);
      }
      sse_trans(reinterpret_cast<uint8_t*>(q + c * bs), mat, static_cast<uint64_t>(lambda), static_cast<uint64_t>(bs));
    }
  }

  // Receiver: t gets one row per OT for `total` OTs in chunks of bs; G0 ^ G1 ^ code row goes to
  // the sender. code(c) gives chunk c's code rows, row i at code(c) + i * stride.
  template <typename CodeRows>
  void extend_recv_rows(int64_t total, int bs, size_t stride, CodeRows code) {
    delete[] t;
    t = new Block[std::max<int64_t>(total, 1)];
    const int row_blocks = bs / kBlockBits;
    alignas(sizeof(Block)) uint8_t mat[sizeof(Block) * 16384];
    Block* rows = reinterpret_cast<Block*>(mat);
    for (int64_t c = 0; c < total / bs; ++c) {
      const Block* chunk_code = code(c);
      for (int i = 0; i < lambda; ++i) {
        Block* row = rows + static_cast<size_t>(i) * row_blocks;
        const Block* code_row = chunk_code + static_cast<size_t>(i) * stride;
        G0[i].random_data(row, bs / 8);
        G1[i].random_data(row_buf, bs / 8);
        for (int k = 0; k < row_blocks; ++k) row_buf[k] = xor_block(row_buf[k], xor_block(row[k], code_row[k]));
        io->send_data(row_buf, static_cast<size_t>(bs / 8));
      }
      sse_trans(reinterpret_cast<uint8_t*>(t + c * bs), mat, static_cast<uint64_t>(lambda), static_cast<uint64_t>(bs));
    }
  }
};

}  // namespace vesk
