/*
 * Exercises KKOT, the 1-out-of-N transfer of 128-bit blocks, in the ways a receiver can drive it
 * while the sender keeps to send_impl. A case list runs on one object per party, so set-up and
 * masks carry over from batch to batch, and the bytes sent, the setup flag and the freed matrices
 * are checked after each one. The received blocks are compared after both parties have finished.
 */
#include <gtest/gtest.h>

#include <vector>

#include "OT/kkot.h"
#include "ot_test_util.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/net_io.h"

using namespace vesk;
using vesk_test::run_parties;

namespace {

// A chunk holds 256 columns of 16384 bits, which is 524288 bytes; 16385 OTs therefore cost
// 1048576.
uint64_t kkot_matrix_bytes(int n) { return 524288ull * ((n + 16383) / 16384); }

// How the receiver drives one batch: the one-call form, or a pre step followed by either post.
enum class Pattern { Impl, PreThenImpl, PreThenPost };

struct Case {
  int N, n;
  Pattern pattern;
};

void run_kkot(int sender, const std::vector<Case>& cases, bool explicit_setup) {
  PRG128 prg;
  struct Data {
    std::vector<block128> msgs, out;
    std::vector<uint8_t> ch;
  };
  std::vector<Data> d(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    d[i].msgs.resize(static_cast<size_t>(c.n) * c.N + 1);
    prg.random_block(d[i].msgs.data(), c.n * c.N);
    d[i].out.resize(c.n + 1);
    d[i].ch.resize(c.n + 1);
    prg.random_data(d[i].ch.data(), c.n);
    for (int k = 0; k < c.n; ++k) d[i].ch[k] = static_cast<uint8_t>(d[i].ch[k] % c.N);
    // The smallest and largest choices always occur when n > 1; with n = 1 the only choice is N -
    // 1. At N = 256 that is 255, the most a byte holds.
    if (c.n > 0) d[i].ch[0] = 0, d[i].ch[c.n - 1] = static_cast<uint8_t>(c.N - 1);
  }
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    KKOT<NetIO> ot(&io);
    const bool send = party == sender;
    if (explicit_setup) {
      if (send) ot.setup_send();
      else ot.setup_recv();
      io.flush();
    }
    // True while the base OTs are still to come. Both parties derive it from the same case list,
    // so each knows which batch has to include that traffic.
    bool first = !explicit_setup;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Data& x = d[i];
      SCOPED_TRACE(testing::Message() << "N=" << c.N << " n=" << c.n << " pattern " << static_cast<int>(c.pattern));
      const uint64_t before = io.bytes_sent;
      if (send) {
        std::vector<block128*> p(c.n + 1);
        for (int k = 0; k < c.n; ++k) p[k] = x.msgs.data() + static_cast<size_t>(k) * c.N;
        ot.send_impl(p.data(), c.n, c.N);
        // Masks must be there once a non-empty batch has run or set-up was explicit; an empty
        // batch on a fresh object must not create them.
        EXPECT_EQ(ot.masks_count >= c.N, c.n > 0 || !first);
      } else if (c.pattern == Pattern::Impl) {
        ot.recv_impl(x.out.data(), x.ch.data(), c.n, c.N);
      } else {
        // recv_pre takes no N, so it has to be set first in the two-step forms.
        ot.N = c.N;
        ot.recv_pre(x.ch.data(), c.n);
        // The matrix has already gone out in recv_pre. The byte count allows for just one, so a
        // recv_impl that sent it again would fail.
        if (c.pattern == Pattern::PreThenImpl) ot.recv_impl(x.out.data(), x.ch.data(), c.n, c.N);
        else ot.recv_post(x.out.data(), x.ch.data(), c.n);
      }
      io.flush();
      // All N blocks of each OT travel: N = 4 and n = 3000 give 192000 bytes.
      uint64_t expect = send ? 16ull * c.N * c.n : kkot_matrix_bytes(c.n);
      if (first && c.n > 0) {
        // Base OT roles are turned round: the extension's sender receives in them.
        expect += send ? ot_test::base_ot_receiver_bytes(256) : ot_test::base_ot_sender_bytes(256, 32);
        first = false;
      }
      EXPECT_EQ(io.bytes_sent - before, expect);
      EXPECT_EQ(ot.setup, !first);
      EXPECT_TRUE(ot.q == nullptr && ot.t == nullptr);
    }
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "N=" << c.N << " n=" << c.n);
    for (int k = 0; k < c.n; ++k)
      ASSERT_TRUE(equal_block(d[i].out[k], d[i].msgs[static_cast<size_t>(k) * c.N + d[i].ch[k]])) << "OT " << k;
  }
}

}  // namespace

TEST(KKOT, EveryPatternAndNBothRoles) {
  std::vector<Case> cases;
  for (auto p : {Pattern::Impl, Pattern::PreThenImpl, Pattern::PreThenPost})
    for (int N : {2, 3, 4, 16, 256}) cases.push_back({N, N == 256 ? 300 : 3000, p});
  // One OT more than a full chunk forces a second one.
  cases.push_back({4, 16385, Pattern::PreThenImpl});
  cases.push_back({4, 1, Pattern::Impl});
  cases.push_back({4, 0, Pattern::PreThenPost});
  for (int sender : {ALICE, BOB}) run_kkot(sender, cases, true);
}

TEST(KKOT, NothingHappensForZeroOTsAndSetUpComesWithTheFirstBatch) {
  // 0 OTs on fresh instances: no set-up and no traffic on either side; then the first real batch
  // brings the base OTs, and a larger N later adds only the missing masks.
  run_kkot(ALICE, {{4, 0, Pattern::Impl}, {4, 0, Pattern::PreThenPost}, {4, 3000, Pattern::PreThenImpl},
                   {16, 100, Pattern::Impl}, {8, 10, Pattern::Impl}},
           false);
}

// With N = 4 the last valid choice is 3, so the 4 in second place must be caught. The connection
// is null and no pre step has run, so the check has to come before either is needed.
TEST(KKOTDeathTest, ChoiceOutOfRangeStopsBeforeAnyRead) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  KKOT<NetIO> ot(nullptr);
  ot.N = 4;
  uint8_t ch[2] = {0, 4};
  block128 out[2];
  EXPECT_DEATH(ot.recv_post(out, ch, 2), "");
  EXPECT_DEATH(ot.send_impl(nullptr, 1, 257), "N >= 2 && N <= 256");
}
