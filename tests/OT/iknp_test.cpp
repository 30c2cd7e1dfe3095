/*
 * Checks IKNP with chosen messages and with additive correlations, for each party as sender,
 * against the exact number of bytes each side should send. Each batch is two steps on one object:
 * l is set, the pre step runs, then the matching post step with the same n. Both parties work on
 * shared vectors that are compared once run_parties returns. Further tests cover set-up on first
 * use, set-up from keys given by the caller, and the refusal of incomplete key arguments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "OT/iknp.h"
#include "ot_test_util.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/net_io.h"

using namespace vesk;
using ot_test::mask_of;
using vesk_test::run_parties;

namespace {

// The matrix is paid for in whole chunks of 16384 OTs: 128 columns of 16384 bits are 262144 bytes.
// So 16385 OTs cost two chunks, and 0 OTs cost nothing.
uint64_t iknp_matrix_bytes(int n) { return 262144ull * ((n + 16383) / 16384); }

// Message pairs are packed in runs of up to 1024 OTs, each run rounded up to whole 64-bit words.
// For n = 1500 and l = 7 the first run takes 224 words and the other 476 OTs take 105, in all 2632
// bytes.
uint64_t got_bytes(int n, int l) {
  uint64_t total = 0;
  for (int a = 0; a < n; a += 1024) total += 8 * ((2ull * l * std::min(1024, n - a) + 63) / 64);
  return total;
}

struct Case {
  bool cot;
  int l, n;
};

void run_iknp(int sender, const std::vector<Case>& cases) {
  PRG128 prg;
  struct Data {
    std::vector<uint64_t> m, corr, out0, out;
    std::vector<uint8_t> r;
  };
  std::vector<Data> d(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const int n = cases[i].n;
    d[i].m = ot_test::random_words(prg, 2 * static_cast<size_t>(n));
    d[i].corr = ot_test::random_words(prg, n);
    d[i].out0.assign(n + 1, 0);
    d[i].out.assign(n + 1, 0);
    d[i].r = ot_test::random_bits(prg, n);
    // Both choice values occur at the ends of a batch; with n = 1 the second assignment wins and
    // the only choice is 1.
    if (n > 0) d[i].r[0] = 0, d[i].r[n - 1] = 1;
  }
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    IKNP<NetIO> ot(&io);
    const bool send = party == sender;
    if (send) ot.setup_send();
    else ot.setup_recv();
    io.flush();
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Data& x = d[i];
      SCOPED_TRACE(testing::Message() << "cot=" << c.cot << " l=" << c.l << " n=" << c.n);
      const uint64_t before = io.bytes_sent;
      const bool* rb = reinterpret_cast<const bool*>(x.r.data());
      if (send) {
        // The pre and post calls take no width, so l must be set on both sides before them.
        ot.l = c.l;
        ot.send_pre(c.n);
        if (c.cot) {
          ot.cot_send_post_moduloAdd(x.out0.data(), x.corr.data(), c.n);
        } else {
          std::vector<uint64_t*> p(c.n + 1);
          // Each pointer leads to the two adjacent messages of one OT, which is why the check
          // below indexes m with 2 * k + r[k].
          for (int k = 0; k < c.n; ++k) p[k] = x.m.data() + 2 * k;
          ot.got_send_post(p.data(), c.n);
        }
      } else {
        ot.l = c.l;
        ot.recv_pre(rb, c.n);
        if (c.cot) ot.cot_recv_post_moduloAdd(x.out.data(), x.r.data(), c.n);
        else ot.got_recv_post(x.out.data(), rb, c.n);
      }
      io.flush();
      // Correlations cost one 64-bit word per OT and are run with l = 64 only.
      EXPECT_EQ(io.bytes_sent - before, send ? (c.cot ? 8ull * c.n : got_bytes(c.n, c.l)) : iknp_matrix_bytes(c.n));
      EXPECT_TRUE(ot.q == nullptr && ot.t == nullptr);
    }
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Data& x = d[i];
    SCOPED_TRACE(testing::Message() << "cot=" << c.cot << " l=" << c.l << " n=" << c.n);
    for (int k = 0; k < c.n; ++k) {
      // The sum wraps modulo 2^64, so no mask is needed here; chosen messages are sent unmasked
      // and must come back cut to l bits.
      if (c.cot) ASSERT_EQ(x.out[k], x.out0[k] + (x.r[k] ? x.corr[k] : 0)) << "OT " << k;
      else ASSERT_EQ(x.out[k], x.m[2 * k + x.r[k]] & mask_of(c.l)) << "OT " << k;
    }
  }
}

}  // namespace

TEST(IKNP, ChosenMessagesAndCorrelationsEveryWidthBothRoles) {
  std::vector<Case> cases;
  for (int l : {1, 2, 7, 8, 17, 32, 63, 64})
    for (int n : {0, 1, 1500, 16385}) cases.push_back({false, l, n});
  for (int n : {0, 1, 3000, 16384}) cases.push_back({true, 64, n});
  for (int sender : {ALICE, BOB}) run_iknp(sender, cases);
}

// Even a batch of 0 OTs brings the base OTs here, and the byte counts show that nothing else is
// sent. The extension's sender is the receiver of the base OTs.
TEST(IKNP, EmptyRunStillSetsUpOnFirstUse) {
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    IKNP<NetIO> ot(&io);
    ot.l = 8;
    if (party == ALICE) {
      ot.send_pre(0);
      ot.got_send_post(nullptr, 0);
    } else {
      ot.recv_pre(nullptr, 0);
      ot.got_recv_post(nullptr, nullptr, 0);
    }
    io.flush();
    EXPECT_TRUE(ot.setup);
    EXPECT_EQ(io.bytes_sent,
              party == ALICE ? ot_test::base_ot_receiver_bytes(128) : ot_test::base_ot_sender_bytes(128, 16));
    EXPECT_TRUE(ot.q == nullptr && ot.t == nullptr);
  });
}

TEST(IKNP, GivenBaseKeysReplaceTheBaseOTs) {
  PRG128 prg;
  std::vector<block128> keys0(128), keys1(128), chosen(128);
  bool choices[128];
  prg.random_block(keys0.data(), 128);
  prg.random_block(keys1.data(), 128);
  prg.random_bool(choices, 128);
  // This builds by hand what base OTs would leave behind: one side holds both keys of each pair,
  // the other holds its choices and the key each one picks.
  for (int i = 0; i < 128; ++i) chosen[i] = choices[i] ? keys1[i] : keys0[i];
  const int n = 777;
  std::vector<uint64_t> m = ot_test::random_words(prg, 2 * n), out(n);
  std::vector<uint8_t> r = ot_test::random_bits(prg, n);
  run_parties([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    IKNP<NetIO> ot(&io);
    ot.l = 40;
    if (party == ALICE) {
      ot.setup_send(chosen.data(), choices);
      std::vector<uint64_t*> p(n);
      for (int k = 0; k < n; ++k) p[k] = m.data() + 2 * k;
      ot.send_pre(n);
      ot.got_send_post(p.data(), n);
      io.flush();
      // Counting from the start of the connection, only the messages may appear, so a base OT run
      // in spite of the given keys would show up. Here 777 * 80 bits round up to 972 words, or
      // 7776 bytes.
      EXPECT_EQ(io.bytes_sent, got_bytes(n, 40));
    } else {
      ot.setup_recv(keys0.data(), keys1.data());
      ot.recv_pre(reinterpret_cast<bool*>(r.data()), n);
      ot.got_recv_post(out.data(), reinterpret_cast<bool*>(r.data()), n);
      EXPECT_EQ(io.bytes_sent, iknp_matrix_bytes(n));
    }
  });
  for (int k = 0; k < n; ++k) ASSERT_EQ(out[k], m[2 * k + r[k]] & mask_of(40));
}

// Keys given without their counterpart must be refused before the null connection is used.
TEST(IKNPDeathTest, SetUpNeedsKeysAndChoicesTogether) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  block128 keys[128] = {};
  bool choices[128] = {};
  IKNP<NetIO> ot(nullptr);
  EXPECT_DEATH(ot.setup_send(keys, nullptr), "keys and choices together");
  EXPECT_DEATH(ot.setup_send(nullptr, choices), "keys and choices together");
  EXPECT_DEATH(ot.setup_recv(keys, nullptr), "both key arrays");
}
