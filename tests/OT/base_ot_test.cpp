#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OT/np-base-ot.h"
#include "ot_test_util.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/net_io.h"

using namespace vesk;
using vesk_test::run_processes;
using vesk_test::run_threads;

namespace {

enum class Choices { AllFalse, AllTrue, Random };

template <typename T>
void run_base_ots(int n, Choices how) {
  PRG128 prg;
  std::vector<T> m0(n + 1), m1(n + 1), out(n + 1);
  prg.random_data(m0.data(), static_cast<int>(sizeof(T) * n));
  prg.random_data(m1.data(), static_cast<int>(sizeof(T) * n));
  std::vector<uint8_t> bits = ot_test::random_bits(prg, n);
  std::unique_ptr<bool[]> b(new bool[n + 1]);
  for (int i = 0; i < n; ++i) b[i] = how == Choices::AllTrue ? true : how == Choices::AllFalse ? false : bits[i];
  uint64_t sent_s = 0, sent_r = 0;
  run_threads(
      [&](int port) {
        NetIO io(nullptr, port);
        OTNP<NetIO> ot(&io);
        ot.send_impl(m0.data(), m1.data(), n);
        io.flush();
        uint8_t done;
        io.recv_data(&done, 1);
        sent_s = io.bytes_sent;
      },
      [&](int port) {
        NetIO io("127.0.0.1", port);
        OTNP<NetIO> ot(&io);
        ot.recv_impl(out.data(), b.get(), n);
        uint8_t done = 1;
        io.send_data(&done, 1);
        io.flush();
        sent_r = io.bytes_sent - 1;
      });
  for (int i = 0; i < n; ++i) ASSERT_TRUE(equal_block(out[i], b[i] ? m1[i] : m0[i])) << "OT " << i;
  EXPECT_EQ(sent_s, ot_test::base_ot_sender_bytes(n, sizeof(T)));
  EXPECT_EQ(sent_r, ot_test::base_ot_receiver_bytes(n));
}

}  // namespace

TEST(BaseOT, DeliversTheChosenMessageWithExactTraffic) {
  for (auto how : {Choices::AllFalse, Choices::AllTrue, Choices::Random}) {
    SCOPED_TRACE(static_cast<int>(how));
    run_base_ots<block128>(128, how);
    run_base_ots<block256>(256, how);
  }
  run_base_ots<block128>(1, Choices::Random);
}

TEST(BaseOT, EmptyBatchExchangesOnlyTheSendersPoint) {
  run_base_ots<block128>(0, Choices::Random);
  run_base_ots<block256>(0, Choices::Random);
}

TEST(BaseOT, RunsManyBatchesOnOneObject) {
  PRG128 prg;
  const int n = 16;
  std::vector<block256> m0(n), m1(n), out(n);
  prg.random_data(m0.data(), 32 * n);
  prg.random_data(m1.data(), 32 * n);
  bool b[n];
  for (int i = 0; i < n; ++i) b[i] = i % 3 == 0;
  run_threads(
      [&](int port) {
        NetIO io(nullptr, port);
        OTNP<NetIO> ot(&io);
        for (int r = 0; r < 3; ++r) ot.send_impl(m0.data(), m1.data(), n);
        io.flush();
      },
      [&](int port) {
        NetIO io("127.0.0.1", port);
        OTNP<NetIO> ot(&io);
        for (int r = 0; r < 3; ++r) {
          ot.recv_impl(out.data(), b, n);
          for (int i = 0; i < n; ++i) ASSERT_TRUE(equal_block(out[i], b[i] ? m1[i] : m0[i]));
        }
      });
}

TEST(PointFrame, AcceptsEveryValidEncoding) {
  // A compressed point is 33 octets: still a valid frame.
  run_threads(
      [&](int port) {
        NetIO io(nullptr, port);
        Group g;
        BigInt k;
        BN_set_word(k.n, 12345);
        Point p = g.mul_gen(k);
        unsigned char buf[64];
        const size_t len = EC_POINT_point2oct(g.ec_group, p.point, POINT_CONVERSION_COMPRESSED, buf, sizeof(buf), g.bn_ctx);
        ASSERT_EQ(len, 33u);
        const uint32_t len32 = static_cast<uint32_t>(len);
        io.send_data(&len32, 4);
        io.send_data(buf, len);
        io.send_pt(&p);  // and the uncompressed form: 69 bytes
        io.flush();
        EXPECT_EQ(io.bytes_sent, 4u + 33u + 69u);
      },
      [&](int port) {
        NetIO io("127.0.0.1", port);
        Group g;
        BigInt k;
        BN_set_word(k.n, 12345);
        Point expect = g.mul_gen(k);
        Point got[2];
        io.recv_pt(&g, got, 2);
        for (auto& p : got) EXPECT_EQ(EC_POINT_cmp(g.ec_group, p.point, expect.point, g.bn_ctx), 0);
      });
}

namespace {
// BOB plays a base-OT receiver against ALICE, who sends one forged frame instead of C.
vesk_test::ProcessPair forged_frame(uint32_t len, uint8_t fill) {
  return run_processes([=](int party, int port) {
    if (party == ALICE) {
      std::printf("%d", port);
      NetIO io(nullptr, port);
      io.send_data(&len, 4);
      std::vector<uint8_t> junk(len < 200 ? len : 200, fill);
      io.send_data(junk.data(), junk.size());
      io.flush();
      uint8_t b;
      io.recv_data(&b, 1);  // returns or fails once BOB has gone
      return 0;
    }
    NetIO io("127.0.0.1", port);
    OTNP<NetIO> ot(&io);
    block128 out[4];
    bool b[4] = {};
    ot.recv_impl(out, b, 4);
    return 0;
  });
}
}  // namespace

// The message names the port and the cause; an undecodable point adds OpenSSL's reason.
TEST(PointFrame, MalformedFramesEndTheReceiverWithAMessageNamingPortAndCause) {
  struct Case {
    uint32_t len;
    uint8_t fill;
    const char* message;  // %d: the port
  } cases[] = {
      {0xFFFFFFF0u, 0, "error: point frame of 4294967280 bytes on port %d, more than any curve point (133)\n"},
      {134, 4, "error: point frame of 134 bytes on port %d, more than any curve point (133)\n"},
      // Right length, not on the curve.
      {65, 0x04, "error: ECC FROM_BIN: the 65-byte point from the peer on port %d is no curve point ("},
      {0, 0, "error: ECC FROM_BIN: the 0-byte point from the peer on port %d is no curve point ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const auto r = forged_frame(c.len, c.fill);
    EXPECT_TRUE(r.bob.exited(1)) << "status " << r.bob.exit_status << " signal " << r.bob.signal;
    char expect[160];
    std::snprintf(expect, sizeof(expect), c.message, std::atoi(r.alice.out.c_str()));
    EXPECT_EQ(r.bob.err.rfind(expect, 0), 0u) << r.bob.err;
    EXPECT_EQ(r.bob.err.back(), '\n');
    EXPECT_EQ(r.bob.err.find('\n'), r.bob.err.size() - 1) << "one line: " << r.bob.err;
  }
}
