/*
 * Runs both ends of the split extension against each other over a local connection and checks two
 * things per call: the receiver's results and the exact number of bytes each side wrote. The
 * inputs are drawn before the parties start and shared by reference; the parties write to separate
 * fields, which are compared once both have finished. A call has a matrix phase, where the
 * receiver writes, followed by a post phase, where the sender writes. One instance per party
 * serves a whole table of cases, so state left by one call meets the next.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "OT/split-iknp.h"
#include "ot_test_util.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/net_io.h"

using namespace vesk;
using ot_test::mask_of;
using vesk_test::run_parties;

namespace {

const int kWidths[] = {1, 2, 7, 8, 17, 32, 63, 64};
// The counts sit around the chunk limit: 16384 OTs fill one chunk exactly and 16385 start a
// second, while 300 and 2500 are rounded up to 512 and 2560.
const int kCounts[] = {0, 1, 300, 2500, 16384, 16385};

// Bytes the sender's post phase writes: pieces of 1024 OTs, each rounded up to whole units.
uint64_t piece_bytes(int n, int bits_per_ot, int unit_bytes) {
  uint64_t total = 0;
  // Rounding is done per piece, not on the total: 1025 OTs of one bit in 8-byte units take 128 + 8
  // = 136 bytes. With n = 0 the loop adds nothing.
  for (int a = 0; a < n; a += 1024) {
    const uint64_t c = std::min(1024, n - a);
    const uint64_t unit_bits = 8ull * unit_bytes;
    total += unit_bytes * ((bits_per_ot * c + unit_bits - 1) / unit_bits);
  }
  return total;
}

enum class Form { Got8, Got64, Got128, Cot };

// For Got128 the width l is just a label in traces; the calls of that form take no width.
struct Case {
  Form form;
  int l, n;
};

// One instance per party on one channel, the sender role given; runs every case in turn and
// checks the result and the bytes each side wrote.
void run_table(int sender, const std::vector<Case>& runs) {
  PRG128 prg;
  struct Data {
    std::vector<uint64_t> m0, m1, corr, data0, out;
    std::vector<block128> b0, b1, bout;
    std::vector<uint8_t> r;
  };
  // Vectors have one element more than n so that data() points at real storage even for n = 0.
  std::vector<Data> d(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const int n = runs[i].n;
    d[i].m0 = ot_test::random_words(prg, n);
    d[i].m1 = ot_test::random_words(prg, n);
    d[i].corr = ot_test::random_words(prg, n);
    d[i].data0.assign(n + 1, 0);
    d[i].out.assign(n + 1, 0);
    d[i].b0.resize(n + 1);
    d[i].b1.resize(n + 1);
    d[i].bout.resize(n + 1);
    prg.random_block(d[i].b0.data(), n);
    prg.random_block(d[i].b1.data(), n);
    d[i].r = ot_test::random_bits(prg, n);
    // Forces both choice values to occur whatever the random bits were. With n = 1 the second
    // assignment wins and the choice is 1.
    if (n > 0) d[i].r[0] = 0, d[i].r[n - 1] = 1;
  }
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    SplitIKNP<NetIO> ot(party, &io);
    // The protocol role is independent of who listens on the socket, so either party can be the
    // sender.
    const bool send = party == sender;
    // Explicit set-up first: exactly one batch of 128 base OTs.
    if (send) ot.setup_send();
    else ot.setup_recv();
    io.flush();
    // The roles swap in the base OTs: the extension's sender receives there and writes 69 * 128 =
    // 8832 bytes, while its receiver writes 69 + 8832 + 4096 = 12997.
    EXPECT_EQ(io.bytes_sent, send ? ot_test::base_ot_receiver_bytes(128) : ot_test::base_ot_sender_bytes(128, 16));
    for (size_t i = 0; i < runs.size(); ++i) {
      const Case& c = runs[i];
      Data& x = d[i];
      const int n = c.n;
      SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(c.form) << " l=" << c.l << " n=" << n);
      const uint64_t before = io.bytes_sent;
      uint64_t expect_post = 0;
      std::vector<uint8_t*> p8(n + 1);
      std::vector<uint64_t*> p64(n + 1);
      // The pairs own the messages that p8 and p64 point into, so they have to outlive the call
      // below.
      std::vector<std::array<uint8_t, 2>> pairs8(n + 1);
      std::vector<std::array<uint64_t, 2>> pairs64(n + 1);
      for (int k = 0; k < n; ++k) {
        pairs8[k] = {static_cast<uint8_t>(x.m0[k]), static_cast<uint8_t>(x.m1[k])};
        pairs64[k] = {x.m0[k], x.m1[k]};
        p8[k] = pairs8[k].data();
        p64[k] = pairs64[k].data();
      }
      std::vector<uint8_t> out8(n + 1);
      // Reading these bytes as bool is valid because random_bits leaves only 0 or 1 in them.
      const bool* rb = reinterpret_cast<const bool*>(x.r.data());
      switch (c.form) {
        case Form::Got8:
          expect_post = piece_bytes(n, 2 * c.l, 1);
          if (send) ot.send_impl(p8.data(), n, c.l);
          else ot.recv_impl(out8.data(), x.r.data(), n, c.l);
          break;
        case Form::Got64:
          expect_post = piece_bytes(n, 2 * c.l, 8);
          if (send) ot.send_impl(p64.data(), n, c.l);
          else ot.recv_impl(x.out.data(), x.r.data(), n, c.l);
          break;
        case Form::Got128:
          // Two 16-byte blocks per OT, with no bit packing and so no rounding.
          expect_post = 32ull * n;
          // The pre call must come first, with the same n: it moves the matrix that the post call
          // turns into pads.
          if (send) ot.send_pre(n), ot.got_send_post(x.b0.data(), x.b1.data(), n);
          else ot.recv_pre(rb, n), ot.got_recv_post(x.bout.data(), rb, n);
          break;
        case Form::Cot:
          // One l-bit value per OT instead of two, since the sender's first message is an output
          // of the protocol and not an input.
          expect_post = piece_bytes(n, c.l, 8);
          // The correlated calls take no width argument, so the member has to be set by hand
          // beforehand on both sides.
          ot.l = c.l;
          if (send) ot.send_pre(n), ot.cot_send_post(x.data0.data(), x.corr.data(), n);
          else ot.recv_pre(rb, n), ot.cot_recv_post(x.out.data(), rb, n);
          break;
      }
      io.flush();
      // Each side writes in one phase only: the sender its messages, the receiver 128 matrix rows.
      // For n = 2500 the rows cover 2560 OTs, which is 40960 bytes.
      EXPECT_EQ(io.bytes_sent - before, send ? expect_post : ot_test::split_matrix_bytes(n, 128));
      if (!send && c.form == Form::Got8)
        for (int k = 0; k < n; ++k) x.out[k] = out8[k];
      // Both matrix pointers must be null again after a call, on either side, including calls with
      // n = 0.
      EXPECT_TRUE(ot.q == nullptr && ot.t == nullptr);
    }
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = runs[i];
    const Data& x = d[i];
    SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(c.form) << " l=" << c.l << " n=" << c.n);
    const uint64_t mask = mask_of(c.l);
    for (int k = 0; k < c.n; ++k) {
      const bool r = x.r[k];
      switch (c.form) {
        case Form::Got8:
        case Form::Got64:
          ASSERT_EQ(x.out[k], (r ? x.m1[k] : x.m0[k]) & mask) << "OT " << k;
          break;
        case Form::Got128:
          ASSERT_TRUE(equal_block(x.bout[k], r ? x.b1[k] : x.b0[k])) << "OT " << k;
          break;
        case Form::Cot:
          // The sender's share must come back already reduced to l bits, although corr is random
          // over all 64.
          ASSERT_EQ(x.data0[k] & ~mask, 0u);
          // The sum wraps modulo 2^l: with l = 8, a share of 250 and a correlation of 10 give 4.
          ASSERT_EQ(x.out[k], (x.data0[k] + (r ? x.corr[k] : 0)) & mask) << "OT " << k;
          break;
      }
    }
  }
}

std::vector<Case> table(Form form, int max_width) {
  std::vector<Case> runs;
  for (int l : kWidths)
    if (l <= max_width)
      for (int n : kCounts) runs.push_back({form, l, n});
  return runs;
}

}  // namespace

TEST(SplitIKNP, ChosenShortMessagesEveryWidthAndCountBothRoles) {
  for (int sender : {ALICE, BOB}) {
    run_table(sender, table(Form::Got8, 8));
    run_table(sender, table(Form::Got64, 64));
  }
}

TEST(SplitIKNP, ChosenBlocksBothRoles) {
  std::vector<Case> runs;
  for (int n : kCounts) runs.push_back({Form::Got128, 128, n});
  for (int sender : {ALICE, BOB}) run_table(sender, runs);
}

TEST(SplitIKNP, CorrelatedAdditiveEveryWidthBothRoles) {
  for (int sender : {ALICE, BOB}) run_table(sender, table(Form::Cot, 64));
}

TEST(SplitIKNP, PieceBoundariesOfTheByteStream) {
  // 2500 8-bit OTs: the sender writes 2048 + 2048 + 904 bytes, the receiver reads 4096 + 904.
  EXPECT_EQ(piece_bytes(2500, 16, 1), 5000u);
  EXPECT_EQ(ot_test::split_matrix_bytes(1, 128), 4096u);
  EXPECT_EQ(ot_test::split_matrix_bytes(300, 128), 8192u);
  EXPECT_EQ(ot_test::split_matrix_bytes(16385, 128), 524288u);
  // These counts end in short pieces: 1500 OTs split into 1024 + 476, 4097 leave a single OT for
  // the fifth piece, and one OT of one-bit messages puts two bits in a byte.
  run_table(ALICE, {{Form::Got8, 8, 2500}, {Form::Got8, 1, 1}, {Form::Got64, 64, 1500}, {Form::Cot, 64, 4097}});
}

TEST(SplitIKNP, RepeatedCallsGrowingAndShrinkingReuseTheKeptBuffers) {
  // Each call may leave larger matrices and pieces behind than the next needs, or smaller ones;
  // every form must read only what its own call wrote.
  run_table(ALICE, {{Form::Got64, 64, 70000},
                    {Form::Cot, 64, 1},
                    {Form::Got128, 128, 40000},
                    {Form::Got8, 8, 300},
                    {Form::Cot, 37, 100000},
                    {Form::Got64, 17, 16385},
                    {Form::Got128, 128, 0},
                    {Form::Got8, 3, 5000},
                    {Form::Got128, 128, 120000}});
}

TEST(SplitIKNP, EmptyMatrixPhasesOnFreshInstancesMoveNothing) {
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    SplitIKNP<NetIO> ot(party, &io);
    ot.l = 32;
    if (party == ALICE) {
      // Null arrays are allowed for zero OTs, and such a call must return before the base OTs
      // start, or bytes would be counted below.
      ot.send_pre(0);
      ot.cot_send_post(nullptr, nullptr, 0);
      ot.send_impl(static_cast<uint64_t**>(nullptr), 0, 17);
    } else {
      ot.recv_pre(nullptr, 0);
      ot.cot_recv_post(nullptr, nullptr, 0);
      ot.recv_impl(static_cast<uint64_t*>(nullptr), nullptr, 0, 17);
    }
    io.flush();
    EXPECT_EQ(io.bytes_sent, 0u);
    EXPECT_FALSE(ot.setup);
    // The width is stored even by an empty call: 17 replaces the 32 set above.
    EXPECT_EQ(ot.l, 17);
  });
}

TEST(SplitIKNPDeathTest, RefusesAPartyOtherThanAliceOrBob) {
  // This style runs the test binary anew for the dying statement instead of continuing from a
  // fork, which matters in a program that may have started threads.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The pattern is matched against the failure text, so it depends on the source path and on the
  // exact wording of the condition.
  EXPECT_DEATH({ SplitIKNP<NetIO> ot(0, nullptr); }, "src/OT/split-iknp.*party == ALICE \\|\\| party == BOB");
  EXPECT_DEATH({ SplitIKNP<NetIO> ot(3, nullptr); }, "party == ALICE \\|\\| party == BOB");
}

TEST(SplitIKNP, FirstUseRunsTheBaseOTsOnceInEitherRole) {
  for (int sender : {ALICE, BOB}) {
    const int n = 300, l = 12;
    std::vector<uint64_t> m(2 * n);
    // The products wrap modulo 2^64, which is well defined for unsigned values, and give fixed
    // messages with bits above l set.
    for (int i = 0; i < 2 * n; ++i) m[i] = 0x0123456789ABCDEFULL * (i + 1);
    uint64_t bytes[2][2] = {};
    run_parties([&](int party, int port) {
      NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
      SplitIKNP<NetIO> ot(party, &io);
      std::vector<uint64_t*> p(n);
      for (int k = 0; k < n; ++k) p[k] = m.data() + 2 * k;
      std::vector<uint8_t> r(n);
      for (int k = 0; k < n; ++k) r[k] = static_cast<uint8_t>(k % 2);
      std::vector<uint64_t> out(n);
      for (int rep = 0; rep < 2; ++rep) {
        const uint64_t before = io.bytes_sent;
        if (party == sender) ot.send_impl(p.data(), n, l);
        else ot.recv_impl(out.data(), r.data(), n, l);
        io.flush();
        // Rows are indexed by role, sender first, so the checks below hold for either assignment
        // of roles.
        bytes[party == sender ? 0 : 1][rep] = io.bytes_sent - before;
        if (party != sender) {
          for (int k = 0; k < n; ++k) ASSERT_EQ(out[k], m[2 * k + k % 2] & mask_of(l));
        }
      }
    });
    // 300 OTs of 24 bits are 7200 bits, rounded up to 113 words or 904 bytes. The base OTs add to
    // the first call alone; the second must cost just this.
    const uint64_t post = piece_bytes(n, 2 * l, 8);
    EXPECT_EQ(bytes[0][0], ot_test::base_ot_receiver_bytes(128) + post);
    EXPECT_EQ(bytes[0][1], post);
    EXPECT_EQ(bytes[1][0], ot_test::base_ot_sender_bytes(128, 16) + 8192);
    EXPECT_EQ(bytes[1][1], 8192u);
  }
}
