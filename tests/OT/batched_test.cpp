/*
 * Runs the batched forms of SplitIKNP between two parties on one machine and checks both the
 * results and the traffic. Inputs are drawn before run_parties and lie in vectors that both
 * callbacks share: the sender reads in and, for correlations, writes data0, while the receiver
 * reads r and writes out. One ot object per party serves the whole case list, so both sides must
 * walk it in the same order. Outputs are compared only after run_parties returns, when both halves
 * are there.
 */
#include <gtest/gtest.h>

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

struct Case {
  bool chosen;
  std::vector<int> widths;  // one for the chosen form
  int n, msgs;
};

// What the sender's post phase writes: per width group c*B bytes for correlations, twice that for
// chosen pairs.
uint64_t post_bytes(const Case& c) {
  uint64_t total = 0;
  const int per = c.n / static_cast<int>(c.widths.size());
  // Rounding up to bytes happens per OT, not per group: width 17 with one message costs 3 bytes
  // for each OT.
  for (int w : c.widths) total += static_cast<uint64_t>(per) * ((c.msgs * w + 7) / 8);
  return c.chosen ? 2 * total : total;
}

void run_batched(int sender, const std::vector<Case>& cases) {
  PRG128 prg;
  struct Data {
    std::vector<uint64_t> in, data0, out;
    std::vector<uint8_t> r;
  };
  std::vector<Data> d(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const size_t cnt = static_cast<size_t>(c.n) * c.msgs;
    d[i].in = ot_test::random_words(prg, 2 * cnt);
    // Chosen inputs are cut to the width because out is later compared with them whole.
    // Correlations keep all 64 random bits, so the batched call has to do the reduction itself.
    if (c.chosen)
      for (auto& v : d[i].in) v &= mask_of(c.widths[0]);
    // The extra element keeps data() a real pointer when n is 0.
    d[i].data0.assign(cnt + 1, 0);
    d[i].out.assign(cnt + 1, 0);
    d[i].r = ot_test::random_bits(prg, c.n);
  }
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    SplitIKNP<NetIO> ot(party, &io);
    const bool send = party == sender;
    if (send) ot.setup_send();
    else ot.setup_recv();
    io.flush();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Data& x = d[i];
      SCOPED_TRACE(testing::Message() << "chosen=" << c.chosen << " w0=" << c.widths[0] << " n=" << c.n
                                      << " msgs=" << c.msgs);
      const uint64_t before = io.bytes_sent;
      if (c.chosen) {
        if (send) ot.send_batched_got(x.in.data(), c.n, c.widths[0], c.msgs);
        else ot.recv_batched_got(x.out.data(), x.r.data(), c.n, c.widths[0], c.msgs);
        EXPECT_EQ(ot.l, c.widths[0]);
      } else {
        if (send) ot.send_batched_cot(x.data0.data(), x.in.data(), c.widths, c.n, c.msgs);
        else ot.recv_batched_cot(x.out.data(), reinterpret_cast<bool*>(x.r.data()), c.widths, c.n, c.msgs);
      }
      io.flush();
      // The receiver's traffic depends on n alone, whatever the widths and the number of messages.
      EXPECT_EQ(io.bytes_sent - before, send ? post_bytes(c) : ot_test::split_matrix_bytes(c.n, 128));
      EXPECT_TRUE(ot.q == nullptr && ot.t == nullptr);
    }
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Data& x = d[i];
    SCOPED_TRACE(testing::Message() << "chosen=" << c.chosen << " w0=" << c.widths[0] << " n=" << c.n
                                    << " msgs=" << c.msgs);
    // With n = 0 this is 0, but the loop that divides by it then has no iterations.
    const int per = c.n / static_cast<int>(c.widths.size());
    for (int k = 0; k < c.n; ++k) {
      const uint64_t mask = mask_of(c.chosen ? c.widths[0] : c.widths[k / per]);
      for (int m = 0; m < c.msgs; ++m) {
        const size_t j = static_cast<size_t>(k) * c.msgs + m;
        if (c.chosen) {
          // Inputs are laid out as pairs per message: with msgs = 3, OT 2 and message 1 give j =
          // 7, so the pair is in[14] and in[15].
          ASSERT_EQ(x.out[j], x.in[2 * j + x.r[k]]) << "OT " << k << " msg " << m;
        } else {
          // The sender's share must itself be reduced to its group's width, not just the sum.
          ASSERT_EQ(x.data0[j] & ~mask, 0u);
          ASSERT_EQ(x.out[j], (x.data0[j] + (x.r[k] ? x.in[j] : 0)) & mask) << "OT " << k << " msg " << m;
        }
      }
    }
  }
}

}  // namespace

TEST(BatchedOT, CorrelatedGroupsOfWidthsBothRoles) {
  const std::vector<Case> cases = {
      {false, {1}, 5000, 1},            // one byte per OT, passes of 2048
      {false, {64}, 3000, 3},           // nblk 2, B 24
      {false, {64}, 3000, 5},           // nblk 3, B 40, passes of 683
      {false, {8, 16, 32}, 300, 4},     // three groups of 100 OTs: 400, 800, 1600 bytes
      {false, {7, 63, 1, 64}, 4000, 9},
      {false, {17}, 1, 1},
      {false, {33}, 0, 2},
  };
  EXPECT_EQ(post_bytes(cases[3]), 2800u);
  for (int sender : {ALICE, BOB}) run_batched(sender, cases);
}

TEST(BatchedOT, ChosenSeveralMessagesPerOTBothRoles) {
  std::vector<Case> cases;
  for (int l : {1, 7, 64})
    for (int msgs : {1, 3, 5}) cases.push_back({true, {l}, 2500, msgs});
  // 130 messages of 64 bits make 8320 bits, which is 65 blocks of 128.
  cases.push_back({true, {64}, 1, 130});  // a string longer than 64 blocks
  cases.push_back({true, {9}, 0, 3});
  for (int sender : {ALICE, BOB}) run_batched(sender, cases);
}

TEST(BatchedOTDeathTest, RefusesCountsThatDoNotSplitIntoGroups) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // There is no connection behind this object, so the argument checks have to stop the call before
  // any traffic.
  SplitIKNP<NetIO> ot(ALICE, nullptr);
  uint64_t a[8] = {}, b[8] = {};
  bool r[4] = {};
  EXPECT_DEATH(ot.send_batched_cot(a, b, {8, 16}, 3, 1), "multiple of the number of widths");
  EXPECT_DEATH(ot.recv_batched_cot(a, r, {8, 16, 32}, 4, 1), "multiple of the number of widths");
  EXPECT_DEATH(ot.send_batched_cot(a, b, {}, 4, 1), "");
  EXPECT_DEATH(ot.send_batched_cot(a, b, {65}, 4, 1), "");
}
