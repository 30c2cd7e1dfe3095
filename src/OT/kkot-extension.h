#pragma once
// The 256-row codeword extension under both 1-out-of-N forms: set-up with s_block = s, the
// receiver's Walsh-Hadamard codewords as code rows, and the codeword masks and pad hashing.
#include <algorithm>
#include <cstdint>

#include "OT/kept-array.h"
#include "OT/ot-extension.h"
#include "OT/ot-utils.h"
#include "OT/wh-code.h"
#include "utils/block.h"
#include "utils/ccrf.h"
#include "utils/prg256.h"

namespace vesk {

template <typename IO>
class KKOTExtension : public OTExtension<IO, block256, PRG256, uint8_t> {
  using Base = OTExtension<IO, block256, PRG256, uint8_t>;

 public:
  using Base::lambda;
  using Base::pad_choices;
  using Base::prg;
  using Base::q;
  using Base::s;
  int batch_size = 2048;
  int N = 0;
  block256* code_rows = nullptr;
  block256* masks = nullptr;
  block256 s_block;
  bool masks_ready = false;

 protected:
  // Buffers of the post steps, kept across calls: hash keys, hashed pads, outgoing and incoming
  // pieces.
  KeptArray<block256> key_store;
  KeptArray<block128> pad_store, outgoing, incoming;

  explicit KKOTExtension(IO* io) : Base(io) {
    code_rows = new block256[this->block_size];
    masks = new block256[lambda];
    s_block = _mm256_setzero_si256();
  }
  ~KKOTExtension() {
    delete[] code_rows;
    delete[] masks;
  }

  void start_send() {
    this->base_setup_send(nullptr, nullptr);
    s_block = _mm256_set_m128i(bool_to128(s + 128), bool_to128(s));
  }

  // Rows for the codewords of choices[0..n) into t in chunks of bs; the last chunk is filled
  // with random choices.
  void extend_recv(const uint8_t* choices, int64_t n, int bs) {
    const int64_t total = round_up(n, bs);
    prg.random_data(pad_choices, bs);
    const int stride = bs / 256;
    // Row i of a chunk carries bit i of each of its codewords. They are turned into rows 256 at a
    // time: one transposition of the whole chunk writes rows 2 KiB apart and thrashes the cache.
    this->extend_recv_rows(total, bs, static_cast<size_t>(stride), [&](int64_t c) {
      alignas(32) block256 words[256], rows[256];
      for (int g = 0; g < stride; ++g) {
        for (int k = 0; k < 256; ++k) {
          const int64_t j = c * bs + 256 * g + k;
          words[k] = WH_Code[j < n ? choices[j] : pad_choices[j - n]];
        }
        sse_trans(reinterpret_cast<uint8_t*>(rows), reinterpret_cast<const uint8_t*>(words), 256, 256);
        for (int i = 0; i < 256; ++i) code_rows[static_cast<size_t>(i) * stride + g] = rows[i];
      }
      return static_cast<const block256*>(code_rows);
    });
  }

  // Masks depend on s_block, so they wait for the set-up.
  void make_masks(int from, int to) {
    for (int c = from; c < to; ++c) masks[c] = and_block(WH_Code[c], s_block);
    masks_ready = true;
  }

  // pads[k * N + j] = H(q_{a+k} ^ mask_j) for k < m; keys holds m * N blocks of scratch.
  void codeword_pads(block128* pads, block256* keys, int64_t a, int m) {
    for (int k = 0; k < m; ++k)
      for (int j = 0; j < N; ++j) keys[static_cast<size_t>(k) * N + j] = xor_block(q[a + k], masks[j]);
    CCRF(pads, keys, m * N);
  }
};

}  // namespace vesk
