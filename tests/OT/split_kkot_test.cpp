/*
 * Runs sender and receiver of the split 1-out-of-N extension against each other and compares each
 * chosen message and each side's byte count with values computed here. Messages lie flat, N per
 * OT, and the sender gets pointers into that array while the receiver gives one choice byte per
 * OT. N is fixed when an instance is built, whereas width and count vary from call to call on the
 * same pair. Further tests cover the codeword table that the receiver's matrix is built from and
 * the argument checks, which must fire before the channel is touched.
 */
#include <gtest/gtest.h>

#include <vector>

#include "OT/split-kkot.h"
#include "ot_test_util.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/net_io.h"

using namespace vesk;
using ot_test::mask_of;
using vesk_test::run_parties;

namespace {

// Bytes of the sender's post phase: passes of 2048 OTs of N messages, rounded to whole units.
uint64_t kkot_post_bytes(int n, int N, int l, int unit_bytes) {
  uint64_t total = 0;
  const uint64_t unit_bits = 8ull * unit_bytes;
  // Each pass is rounded by itself: 2049 OTs with N = 2 and l = 1 in byte units take 512 + 1 = 513
  // bytes.
  for (int a = 0; a < n; a += 2048) {
    const uint64_t c = std::min(2048, n - a);
    total += unit_bytes * ((c * N * l + unit_bits - 1) / unit_bits);
  }
  return total;
}

struct Case {
  bool wide;  // 64-bit form, else 8-bit form
  int l, n;
};

// All cases of one N on one pair of instances, set up explicitly first, so every call's traffic
// is its matrix and its messages only.
void run_kkot(int sender, int N, const std::vector<Case>& cases) {
  PRG128 prg;
  struct Data {
    std::vector<uint64_t> msgs, out;
    std::vector<uint8_t> choice;
  };
  std::vector<Data> d(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int n = cases[i].n;
    d[i].msgs = ot_test::random_words(prg, static_cast<size_t>(n) * N);
    d[i].out.assign(n + 1, 0);
    d[i].choice.resize(n + 1);
    prg.random_data(d[i].choice.data(), n);
    // Brings the random byte into 0..N-1, which the receiver insists on; for N = 256 it leaves the
    // byte as it is.
    for (int k = 0; k < n; ++k) d[i].choice[k] = static_cast<uint8_t>(d[i].choice[k] % N);
    // Pins the lowest and highest choice. With n = 1 the single choice is N - 1, which is 255 at
    // most and so fits a byte.
    if (n > 0) d[i].choice[0] = 0, d[i].choice[n - 1] = static_cast<uint8_t>(N - 1);
  }
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    SplitKKOT<NetIO> ot(party, &io, N);
    const bool send = party == sender;
    if (send) ot.setup_send();
    else ot.setup_recv();
    io.flush();
    // There are 256 base OTs here with 32-byte messages, and the roles are swapped in them: the
    // sender writes 17664 bytes, the receiver 69 + 17664 + 16384 = 34117.
    EXPECT_EQ(io.bytes_sent, send ? ot_test::base_ot_receiver_bytes(256) : ot_test::base_ot_sender_bytes(256, 32));
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Data& x = d[i];
      SCOPED_TRACE(testing::Message() << "N=" << N << " wide=" << c.wide << " l=" << c.l << " n=" << c.n);
      const uint64_t before = io.bytes_sent;
      if (send) {
        std::vector<uint64_t*> p64(c.n + 1);
        std::vector<uint8_t> flat8(static_cast<size_t>(c.n) * N + 1);
        std::vector<uint8_t*> p8(c.n + 1);
        for (int k = 0; k < c.n; ++k) {
          p64[k] = x.msgs.data() + static_cast<size_t>(k) * N;
          // The 8-bit form gets the low byte of each word, so both forms can be checked against
          // the same msgs array.
          for (int j = 0; j < N; ++j) flat8[static_cast<size_t>(k) * N + j] = static_cast<uint8_t>(p64[k][j]);
          p8[k] = flat8.data() + static_cast<size_t>(k) * N;
        }
        if (c.wide) ot.send_impl(p64.data(), c.n, c.l);
        else ot.send_impl(p8.data(), c.n, c.l);
      } else if (c.wide) {
        ot.recv_impl(x.out.data(), x.choice.data(), c.n, c.l);
      } else {
        std::vector<uint8_t> out8(c.n + 1);
        ot.recv_impl(out8.data(), x.choice.data(), c.n, c.l);
        for (int k = 0; k < c.n; ++k) x.out[k] = out8[k];
      }
      io.flush();
      // Each call stores its width in the instance, also when n is 0.
      EXPECT_EQ(ot.l, c.l);
      // The receiver's share is 256 rows, one per codeword bit, and does not depend on N or l; for
      // n = 257 it is 512 * 256 / 8 = 16384 bytes.
      EXPECT_EQ(io.bytes_sent - before,
                send ? kkot_post_bytes(c.n, N, c.l, c.wide ? 8 : 1) : ot_test::split_matrix_bytes(c.n, 256));
      // The matrix pointers last for one call; both must be null once it returns.
      EXPECT_TRUE(ot.q == nullptr && ot.t == nullptr);
    }
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "N=" << N << " wide=" << c.wide << " l=" << c.l << " n=" << c.n);
    const uint64_t mask = mask_of(c.l) & (c.wide ? ~0ULL : 0xFFULL);
    for (int k = 0; k < c.n; ++k)
      ASSERT_EQ(d[i].out[k], d[i].msgs[static_cast<size_t>(k) * N + d[i].choice[k]] & mask) << "OT " << k;
  }
}

}  // namespace

TEST(SplitKKOT, EveryNEveryWidthBothRoles) {
  for (int N = 2; N <= 256; N *= 2) {
    std::vector<Case> cases;
    // For N up to 16 the count of 2049 reaches a second pass holding one OT; with larger N, 300
    // OTs stay within a single pass.
    for (int l : {1, 2, 4, 8}) cases.push_back({false, l, N <= 16 ? 2049 : 300});
    for (int l : {1, 17, 63, 64}) cases.push_back({true, l, 257});
    for (int n : {0, 1}) cases.push_back({false, 3, n}), cases.push_back({true, 33, n});
    for (int sender : {ALICE, BOB}) run_kkot(sender, N, cases);
  }
}

TEST(SplitKKOT, ChunkAndPassBoundaries) {
  // One pass of 2048 OTs of 256 bytes each; 2049 OTs in two passes; two chunks at 16385.
  EXPECT_EQ(kkot_post_bytes(2048, 256, 8, 1), 524288u);
  EXPECT_EQ(kkot_post_bytes(1, 16, 2, 1), 4u);
  EXPECT_EQ(ot_test::split_matrix_bytes(1, 256), 8192u);
  EXPECT_EQ(ot_test::split_matrix_bytes(16385, 256), 1048576u);
  // 16384 OTs are exactly one chunk and eight passes; one more opens both a second chunk and a
  // ninth pass.
  run_kkot(ALICE, 16, {{false, 2, 1}, {false, 4, 16384}, {false, 4, 16385}, {true, 64, 2049}});
  run_kkot(BOB, 256, {{false, 8, 2048}, {false, 8, 2049}});
}

TEST(SplitKKOT, RepeatedCallsGrowingAndShrinkingReuseTheKeptBuffers) {
  // The empty call in the middle must leave the instance usable for the larger one after it.
  run_kkot(BOB, 16,
           {{false, 4, 70000}, {true, 64, 1}, {false, 2, 40000}, {true, 33, 300}, {false, 4, 0}, {true, 8, 90000},
            {false, 1, 16385}});
}

TEST(SplitKKOT, FirstUseRunsTheBaseOTsOnce) {
  const int N = 4, n = 10;
  std::vector<uint64_t> msgs(4 * n);
  for (size_t i = 0; i < msgs.size(); ++i) msgs[i] = i * 7 + 3;
  uint64_t bytes[2][2] = {};
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    SplitKKOT<NetIO> ot(party, &io, N);
    std::vector<uint64_t*> p(n);
    for (int k = 0; k < n; ++k) p[k] = msgs.data() + 4 * k;
    std::vector<uint8_t> ch(n);
    for (int k = 0; k < n; ++k) ch[k] = static_cast<uint8_t>(k % 4);
    std::vector<uint64_t> out(n);
    for (int rep = 0; rep < 2; ++rep) {
      const uint64_t before = io.bytes_sent;
      if (party == ALICE) ot.send_impl(p.data(), n, 5);
      else ot.recv_impl(out.data(), ch.data(), n, 5);
      io.flush();
      // Indexing by party - 1 puts ALICE, the sender here, in row 0 and BOB in row 1.
      bytes[party - 1][rep] = io.bytes_sent - before;
      EXPECT_TRUE(ot.setup);
      if (party == BOB) {
        // For k = 5 the choice is 1, so the message is number 21: 21 * 7 + 3 = 150, and its low
        // five bits are 22.
        for (int k = 0; k < n; ++k) EXPECT_EQ(out[k], msgs[4 * k + k % 4] & 31);
      }
    }
    // The sender prepares its masks on first use and keeps the flag set; the receiver's flag is
    // not checked.
    if (party == ALICE) {
      EXPECT_TRUE(ot.masks_ready);
    }
  });
  // The order of operations matters: 200 bits round up to 4 words before the multiplication by 8,
  // giving 32 bytes.
  const uint64_t post = (10 * 4 * 5 + 63) / 64 * 8;
  EXPECT_EQ(bytes[0][0], ot_test::base_ot_receiver_bytes(256) + post);
  EXPECT_EQ(bytes[0][1], post);
  EXPECT_EQ(bytes[1][0], ot_test::base_ot_sender_bytes(256, 32) + 8192);
  EXPECT_EQ(bytes[1][1], 8192u);
}

// Bit i of codeword a is the parity of a & i, so word 1 repeats 10101010 (0xAA) and word 2 repeats
// 11001100 (0xCC).
TEST(SplitKKOT, WalshHadamardCodewords) {
  const uint8_t* w = WH_Code.bytes();
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(w[i], 0x00);
    EXPECT_EQ(w[32 + i], 0xAA);
    EXPECT_EQ(w[64 + i], 0xCC);
  }
  for (int a = 0; a < 256; ++a)
    for (int b = a + 1; b < 256; ++b) {
      int diff = 0;
      for (int i = 0; i < 32; ++i) diff += __builtin_popcount(w[32 * a + i] ^ w[32 * b + i]);
      // Any two codewords differ in half of their 256 bits; words 1 and 2 differ by 0x66 per byte,
      // 4 bits times 32. This distance keeps the pads of unchosen messages hidden behind 128 of
      // the sender's secret bits.
      ASSERT_EQ(diff, 128) << a << " " << b;
    }
}

TEST(SplitKKOTDeathTest, RefusesOutOfRangeArguments) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // No peer is needed: the checks come before any traffic.
  EXPECT_DEATH({ SplitKKOT<NetIO> ot(3, nullptr, 4); }, "src/OT/split-kkot.*party == ALICE \\|\\| party == BOB");
  EXPECT_DEATH({ SplitKKOT<NetIO> ot(ALICE, nullptr, 1); }, "N >= 2");
  EXPECT_DEATH({ SplitKKOT<NetIO> ot(ALICE, nullptr, 257); }, "N <= 256");
  uint8_t msg[4] = {}, *pm[1] = {msg}, out[1], ch[1] = {0};
  uint64_t wmsg[4] = {}, *pw[1] = {wmsg}, wout[1];
  struct {
    int N, l;
    bool wide;
  } bad[] = {{4, 0, false}, {4, 9, false}, {4, 0, true}, {4, 65, true}, {1, 4, false}, {257, 4, false}, {257, 4, true}};
  for (auto& b : bad) {
    SplitKKOT<NetIO> ot(ALICE, nullptr, 4);
    // N is overwritten after a valid construction because the constructor would already refuse it;
    // this way the check inside the calls is reached.
    ot.N = b.N;
    // Entries with a bad N carry a valid width, so exactly one condition fails and the expected
    // text is unambiguous.
    const char* why = b.N != 4 ? "N <= lambda && N >= 2" : b.wide ? "l <= 64 && l >= 1" : "l <= 8 && l >= 1";
    if (b.wide) {
      // Each dying statement runs in a child process, so the same object can be used again for the
      // next one.
      EXPECT_DEATH(ot.send_impl(pw, 1, b.l), why);
      EXPECT_DEATH(ot.recv_impl(wout, ch, 1, b.l), why);
    } else {
      EXPECT_DEATH(ot.send_impl(pm, 1, b.l), why);
      EXPECT_DEATH(ot.recv_impl(out, ch, 1, b.l), why);
    }
  }
  SplitKKOT<NetIO> ot(BOB, nullptr, 4);
  // With N = 4 the value 4 is the first one out of range, and it sits behind a valid choice, so
  // checking just the first element would miss it.
  uint8_t big[2] = {1, 4};  // a choice of N
  EXPECT_DEATH(ot.recv_impl(out, big, 2, 2), "choice out of range");
}

TEST(SplitKKOT, EmptyMatrixPhasesOnFreshInstancesMoveNothing) {
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    SplitKKOT<NetIO> ot(party, &io, 16);
    if (party == ALICE) {
      ot.send_pre(0);
      ot.send_impl(static_cast<uint8_t**>(nullptr), 0, 4);
    } else {
      ot.recv_pre(nullptr, 0);
      ot.recv_impl(static_cast<uint8_t*>(nullptr), nullptr, 0, 4);
    }
    io.flush();
    EXPECT_EQ(io.bytes_sent, 0u);
    EXPECT_FALSE(ot.setup);
    // An empty call must neither run the base OTs nor prepare the masks; that work is left for the
    // first call with OTs in it.
    EXPECT_FALSE(ot.masks_ready);
    EXPECT_EQ(ot.l, 4);
  });
}
