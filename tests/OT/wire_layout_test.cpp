// The matrix and post streams byte for byte and write by write, run in one thread: every step
// moves bytes one way only, so each side's writes are recorded and then fed to the other side.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "OT/iknp.h"
#include "OT/inbox.h"
#include "OT/outbox.h"
#include "OT/split-kkot.h"
#include "OT/wh-code.h"
#include "ot_test_util.h"
#include "utils/io_channel.h"
#include "utils/prg128.h"
#include "utils/prg256.h"

using namespace vesk;
using ot_test::mask_of;

namespace {

// One end of an in-memory channel: writes are kept whole, reads take the peer's bytes in order.
class LoopIO : public IOChannel<LoopIO> {
 public:
  std::vector<std::vector<uint8_t>> writes;
  LoopIO* peer = nullptr;

  void send_data(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    writes.emplace_back(p, p + len);
  }
  void recv_data(void* data, size_t len) {
    uint8_t* out = static_cast<uint8_t*>(data);
    while (len > 0) {
      ASSERT_LT(read_write_, peer->writes.size()) << "read past what the peer wrote";
      const std::vector<uint8_t>& w = peer->writes[read_write_];
      const size_t take = std::min(len, w.size() - read_byte_);
      std::memcpy(out, w.data() + read_byte_, take);
      out += take, len -= take, read_byte_ += take;
      if (read_byte_ == w.size()) ++read_write_, read_byte_ = 0;
    }
  }
  void flush() {}

  uint64_t bytes() const {
    uint64_t b = 0;
    for (const auto& w : writes) b += w.size();
    return b;
  }
  bool all_read_by_peer() const { return peer->read_write_ == writes.size(); }

 private:
  size_t read_write_ = 0, read_byte_ = 0;
};

// The bytes row generator i puts out for chunk after chunk.
template <typename PRG, typename Block>
std::vector<uint8_t> row_stream(const Block& key, size_t bytes) {
  PRG g(&key);
  std::vector<uint8_t> out(bytes);
  g.random_data(out.data(), static_cast<int>(bytes));
  return out;
}

// Checks the receiver's matrix stream: one write of rows * bs bits per chunk, row i of chunk c
// being G0_i ^ G1_i ^ code_bit(i, k) for the chunk's OTs k < n (past n the filler is random).
template <typename PRG, typename Block, typename CodeBit>
void expect_matrix(const LoopIO& io, int rows, int n, int bs, const Block* k0, const Block* k1, CodeBit code_bit) {
  const int chunks = (n + bs - 1) / bs;
  ASSERT_EQ(io.writes.size(), static_cast<size_t>(chunks));
  const size_t row_bytes = bs / 8;
  for (int i = 0; i < rows; ++i) {
    const auto g0 = row_stream<PRG>(k0[i], row_bytes * chunks), g1 = row_stream<PRG>(k1[i], row_bytes * chunks);
    for (int c = 0; c < chunks; ++c) {
      ASSERT_EQ(io.writes[c].size(), row_bytes * rows);
      for (size_t m = 0; m < row_bytes; ++m) {
        const int64_t first = static_cast<int64_t>(c) * bs + 8 * static_cast<int64_t>(m);
        if (first + 8 > n) break;
        uint8_t code = 0;
        for (int j = 0; j < 8; ++j) code = static_cast<uint8_t>(code | code_bit(i, first + j) << j);
        const size_t at = c * row_bytes + m;
        ASSERT_EQ(io.writes[c][i * row_bytes + m], g0[at] ^ g1[at] ^ code) << "chunk " << c << " row " << i << " byte " << m;
      }
    }
  }
}

TEST(WireLayout, IknpRowsGoOneWritePerChunkAndPostPiecesGoInFewWrites) {
  PRG128 prg;
  std::vector<block128> keys0(128), keys1(128), chosen(128);
  bool s[128];
  prg.random_block(keys0.data(), 128);
  prg.random_block(keys1.data(), 128);
  prg.random_bool(s, 128);
  for (int i = 0; i < 128; ++i) chosen[i] = s[i] ? keys1[i] : keys0[i];
  const int n = 2 * 16384 + 100, l = 64;  // three chunks, the last one mostly filler
  std::vector<uint8_t> r = ot_test::random_bits(prg, n);
  std::vector<uint64_t> m = ot_test::random_words(prg, 2 * static_cast<size_t>(n)), out(n);
  std::vector<uint64_t*> p(n);
  for (int k = 0; k < n; ++k) p[k] = m.data() + 2 * static_cast<size_t>(k);

  LoopIO rio, sio;
  rio.peer = &sio, sio.peer = &rio;
  IKNP<LoopIO> receiver(&rio), sender(&sio);
  receiver.l = sender.l = l;
  receiver.setup_recv(keys0.data(), keys1.data());
  sender.setup_send(chosen.data(), s);

  const bool* rb = reinterpret_cast<const bool*>(r.data());
  receiver.recv_pre(rb, n);
  expect_matrix<PRG128>(rio, 128, n, 16384, keys0.data(), keys1.data(), [&](int, int64_t k) { return r[k]; });
  sender.send_pre(n);
  EXPECT_TRUE(rio.all_read_by_peer());

  sender.got_send_post(p.data(), n);
  const uint64_t post = 2ull * 8 * n;  // whole 1024-OT pieces of 2 x 64 bits, and one of 100 OTs
  EXPECT_EQ(sio.bytes(), post);
  EXPECT_EQ(sio.writes.size(), (post + Outbox<LoopIO>::kWriteBytes - 1) / Outbox<LoopIO>::kWriteBytes);
  receiver.got_recv_post(out.data(), rb, n);
  EXPECT_TRUE(sio.all_read_by_peer());
  for (int k = 0; k < n; ++k) ASSERT_EQ(out[k], m[2 * static_cast<size_t>(k) + r[k]] & mask_of(l)) << "OT " << k;
}

// A split 1-out-of-N receiver whose base OTs are given, so its generators are known.
class KeyedSplitKKOT : public SplitKKOT<LoopIO> {
 public:
  KeyedSplitKKOT(LoopIO* io, int N) : SplitKKOT<LoopIO>(BOB, io, N) {}
  void keys(const block256* k0, const block256* k1) { this->base_setup_recv(k0, k1); }
};

TEST(WireLayout, CodewordRowsGoOneWritePerChunk) {
  // One chunk of 768 OTs, then two chunks of 16384 with one OT in the second.
  for (int n : {700, 16385}) {
    SCOPED_TRACE(n);
    PRG128 prg;
    std::vector<block256> keys0(256), keys1(256);
    prg.random_data(keys0.data(), 32 * 256);
    prg.random_data(keys1.data(), 32 * 256);
    std::vector<uint8_t> choice(n);
    prg.random_data(choice.data(), n);
    for (auto& c : choice) c %= 16;
    LoopIO io, peer;
    io.peer = &peer;
    KeyedSplitKKOT ot(&io, 16);
    ot.keys(keys0.data(), keys1.data());
    ot.recv_pre(choice.data(), n);
    const uint8_t* words = WH_Code.bytes();
    expect_matrix<PRG256>(io, 256, n, std::min(256 * ((n + 255) / 256), 16384), keys0.data(), keys1.data(),
                          [&](int i, int64_t k) { return (words[32 * choice[k] + i / 8] >> (i % 8)) & 1; });
  }
}

TEST(WireLayout, PiecesOfAnySizeArriveWholeAndInOrder) {
  // Empty, odd, exactly one write, larger than one write, and small pieces after a large one.
  const std::vector<size_t> sizes = {0, 1, 7, 300000, 16, Outbox<LoopIO>::kWriteBytes, 5, 0, 70000, 3};
  LoopIO a, b;
  a.peer = &b, b.peer = &a;
  KeptArray<block128> out_store, in_store;
  Outbox<LoopIO> out(&a, out_store);
  uint8_t next = 0;
  for (size_t len : sizes) {
    uint8_t* p = out.piece<uint8_t>(len);
    for (size_t i = 0; i < len; ++i) p[i] = next++;
  }
  out.flush();
  uint64_t total = 0;
  for (size_t len : sizes) total += len;
  ASSERT_EQ(a.bytes(), total);
  EXPECT_LE(a.writes.size(), 2 * total / Outbox<LoopIO>::kWriteBytes + 1);
  Inbox<LoopIO> in(&b, in_store, total, 300000);
  next = 0;
  for (size_t len : sizes) {
    const uint8_t* p = in.piece<uint8_t>(len);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(p[i], next++) << "piece of " << len << " byte " << i;
  }
  EXPECT_TRUE(a.all_read_by_peer());
}

}  // namespace
