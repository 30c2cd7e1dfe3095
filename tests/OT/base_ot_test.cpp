#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OT/np-base-ot.h"
#include "ot_test_util.h"
#include "support/address_limit.h"
#include "support/refused_allocation.h"
#include "support/sanitizer.h"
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

// Memory too short for the helper thread that shares the point multiplications: the calling thread
// does them all, and the OTs are right.
TEST(BaseOT, ThreadWithoutRoomForAHelperDoesTheWorkAlone) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space limit";
#endif
  const int n = 64;
  std::vector<block128> m0(n), m1(n);
  PRG128 prg;
  prg.random_data(m0.data(), 16 * n);
  prg.random_data(m1.data(), 16 * n);
  const auto res = run_processes([&](int party, int port) {
    NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
    OTNP<NetIO> ot(&io);
    vesk_test::limit_threads(0);
    if (party == ALICE) {
      ot.send_impl(m0.data(), m1.data(), n);
      io.flush();
      return 0;
    }
    std::vector<block128> out(n);
    bool b[n];
    for (int i = 0; i < n; ++i) b[i] = i % 3 == 0;
    ot.recv_impl(out.data(), b, n);
    for (int i = 0; i < n; ++i)
      if (!equal_block(out[i], b[i] ? m1[i] : m0[i])) return 2;
    return 0;
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << "status " << res.bob.exit_status << " " << res.bob.err;
}

// Memory refused for any allocation the calling thread makes for the helper (its shared state, its
// thread's state): no helper, and the calling thread does every point itself, once. Before, the
// refusal left for_range as std::bad_alloc. Each case in a process of its own, forked alike.
TEST(BaseOT, HelperWithoutMemoryForItsStateLeavesThePointsToTheCaller) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator refuses nothing";
#endif
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "the helper runs only with two cores";
  constexpr int n = 64;
  // 0 when every point was done once on this thread, 1 when some was not done once, 2 when the
  // helper did some, 3 when for_range threw; with nothing refused, the count of allocations.
  auto points = [](size_t refuse) {
    OTNP<NetIO> ot(static_cast<NetIO*>(nullptr));
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> done[n] = {}, here[n] = {};
    vesk_test::count_allocations(refuse);
    try {
      ot.for_range(n, [&](int begin, int end, BN_CTX*) {
        for (int i = begin; i < end; ++i) {
          ++done[i];
          if (std::this_thread::get_id() == caller) ++here[i];
        }
      });
    } catch (const std::bad_alloc&) {
      vesk_test::stop_counting();
      return 3;
    }
    const size_t count = vesk_test::stop_counting();
    if (refuse == 0) return static_cast<int>(count);
    for (int i = 0; i < n; ++i)
      if (done[i] != 1) return 1;
    for (int i = 0; i < n; ++i)
      if (here[i] != 1) return 2;
    return 0;
  };
  const auto counted = vesk_test::run_process([&] { return points(0); }, vesk_test::seconds(20));
  ASSERT_EQ(counted.signal, 0) << counted.err;
  ASSERT_GT(counted.exit_status, 0);
  for (int i = 1; i <= counted.exit_status; ++i) {
    const auto r = vesk_test::run_process([&] { return points(static_cast<size_t>(i)); }, vesk_test::seconds(20));
    EXPECT_TRUE(r.exited(0)) << "allocation " << i << " of " << counted.exit_status << ": status " << r.exit_status
                             << ", signal " << r.signal << "\n" << r.err;
  }
}

// Each allocation of the key derivation refused in turn: the key is the one derived without the
// refusal, or the refusal is std::bad_alloc. Before, a digest that could not allocate left the key
// unwritten and the OT went on with it.
TEST(BaseOT, KeyDerivationRefusedMemoryIsBadAlloc) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator refuses nothing";
#endif
  // 0 when all went so, else the first allocation that did not.
  const auto r = vesk_test::run_process(
      [] {
        Group g;
        BigInt x;
        g.get_rand_bn(x);
        const Point p = g.mul_gen(x);
        unsigned char want[32], got[32];
        g.kdf(want, p);
        vesk_test::count_allocations();
        g.kdf(got, p);
        const size_t count = vesk_test::stop_counting();
        if (count == 0) return 100;
        for (size_t i = 1; i <= count; ++i) {
          std::memset(got, 0, sizeof got);
          vesk_test::count_allocations(i);
          try {
            g.kdf(got, p);
          } catch (const std::bad_alloc&) {
            vesk_test::stop_counting();
            continue;
          }
          vesk_test::stop_counting();
          if (std::memcmp(got, want, sizeof got) != 0) return static_cast<int>(i);
        }
        return 0;
      },
      vesk_test::seconds(20));
  EXPECT_TRUE(r.exited(0)) << "status " << r.exit_status << ", signal " << r.signal << "\n" << r.err;
}

// The helper shares a body that works on the caller's frame: when the body throws on the calling
// thread, the exception leaves only after the helper has finished the piece it holds. The helper's
// piece waits (boundedly) for the exception to be caught, then writes to the caller's vector: before,
// that write came after the vector was gone.
TEST(BaseOT, ABodyThatThrowsLeavesOnlyOnceTheHelperIsDone) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "the helper runs only with two cores";
  OTNP<NetIO> ot(static_cast<NetIO*>(nullptr));
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  bool helper_in = false, thrown = false, caught = false, helper_done = false;
  auto wait_for = [&](const bool& flag, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return flag; });
  };
  auto set = [&](bool& flag) {
    std::lock_guard<std::mutex> g(m);
    flag = true;
    cv.notify_all();
  };
  bool done_when_caught = true;
  try {
    std::vector<int> touched(64);
    ot.for_range(64, [&](int begin, int, BN_CTX*) {
      if (std::this_thread::get_id() == caller) {
        // A helper that never starts (no spare core) leaves nothing to wait for.
        if (!wait_for(helper_in, std::chrono::seconds(10))) throw std::runtime_error("no helper");
        set(thrown);
        throw std::runtime_error("refused");
      }
      set(helper_in);
      (void)wait_for(thrown, std::chrono::seconds(10));
      (void)wait_for(caught, std::chrono::milliseconds(300));
      touched[begin] = 1;
      set(helper_done);
    });
  } catch (const std::runtime_error& e) {
    {
      std::lock_guard<std::mutex> g(m);
      done_when_caught = helper_done;
    }
    set(caught);
    if (std::string(e.what()) == "no helper") GTEST_SKIP() << "the helper did not start";
  }
  EXPECT_TRUE(done_when_caught) << "the exception left while the helper still worked on the caller's frame";
  (void)wait_for(helper_done, std::chrono::seconds(10));  // before the flags themselves go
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
// Frames of every valid form, followed by the peer's next message: the point at infinity
// (1 octet), a compressed point (33) and two uncompressed ones (65).
struct FrameMessage {
  std::vector<uint8_t> bytes;
  size_t frames_end = 0;
  std::vector<Point> points;
};

FrameMessage frame_message(Group& g) {
  FrameMessage m;
  BigInt k;
  for (int i = 0; i < 4; ++i) {
    BN_set_word(k.n, 1000 + i);
    m.points.push_back(i == 0 ? Point(&g) : g.mul_gen(k));
  }
  if (EC_POINT_set_to_infinity(g.ec_group, m.points[0].point) == 0) ADD_FAILURE();
  for (int i = 0; i < 4; ++i) {
    unsigned char buf[133];
    const auto form = i == 1 ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
    const size_t len = EC_POINT_point2oct(g.ec_group, m.points[i].point, form, buf, sizeof(buf), g.bn_ctx);
    const uint32_t len32 = static_cast<uint32_t>(len);
    const uint8_t* head = reinterpret_cast<const uint8_t*>(&len32);
    m.bytes.insert(m.bytes.end(), head, head + 4);
    m.bytes.insert(m.bytes.end(), buf, buf + len);
  }
  m.frames_end = m.bytes.size();
  for (uint8_t c : {'n', 'e', 'x', 't', ' ', 'm', 's', 'g'}) m.bytes.push_back(c);
  return m;
}

void expect_points(Group& g, const FrameMessage& m, const Point* got) {
  for (size_t i = 0; i < m.points.size(); ++i)
    EXPECT_EQ(EC_POINT_cmp(g.ec_group, got[i].point, m.points[i].point, g.bn_ctx), 0) << "point " << i;
}

// An in-memory channel that cannot look ahead: it fails a read past what it holds.
class HeldBytes : public IOChannel<HeldBytes> {
 public:
  explicit HeldBytes(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  void send_data(const void*, size_t) {}
  void recv_data(void* data, size_t len) {
    ASSERT_LE(len, bytes.size() - pos) << "read past the bytes sent";
    std::memcpy(data, bytes.data() + pos, len);
    pos += len;
    ++reads;
  }
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  int reads = 0;
};
}  // namespace

// The frames are taken in few calls and the peer's next message stays for the next read, whether
// the frames arrive at once or byte by byte, and on a channel that cannot look ahead.
TEST(PointFrame, TakesTheFramesAndLeavesTheNextMessage) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle);
    run_threads(
        [&](int port) {
          NetIO io(nullptr, port);
          Group g;
          const FrameMessage m = frame_message(g);
          if (trickle)
            for (uint8_t b : m.bytes) io.send_data(&b, 1);
          else
            io.send_data(m.bytes.data(), m.bytes.size());
          io.flush();
          uint8_t done;
          io.recv_data(&done, 1);
        },
        [&](int port) {
          NetIO io("127.0.0.1", port);
          Group g;
          const FrameMessage m = frame_message(g);
          Point got[4];
          io.recv_pt(&g, got, 4);
          expect_points(g, m, got);
          if (!trickle) {
            EXPECT_LE(io.io_calls, 4u);
          }
          char next[8];
          io.recv_data(next, 8);
          EXPECT_EQ(std::string(next, 8), "next msg");
          const uint8_t done = 1;
          io.send_data(&done, 1);
        });
  }
  Group g;
  const FrameMessage m = frame_message(g);
  HeldBytes held(m.bytes);
  Point got[4];
  held.recv_pt(&g, got, 4);
  expect_points(g, m, got);
  EXPECT_EQ(held.pos, m.frames_end);
  EXPECT_LE(held.reads, 4);
}

namespace {
// BOB plays a base-OT receiver against ALICE, who sends one forged frame instead of C. A reason
// queued beforehand is an older failure's, not the decoding's. With `refused`, he decodes C as the
// receiver does, his object's point made beforehand, and the decoding's first allocation is refused.
vesk_test::ProcessPair forged_frame(uint32_t len, uint8_t fill, int queued_reason, bool refused) {
  return run_processes([=](int party, int port) {
    if (party == ALICE) {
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
    if (queued_reason != 0) ERR_raise(ERR_LIB_EC, queued_reason);
    if (refused) {
      Point c(ot.G);
      ERR_clear_error();  // the thread's error queue, made before the refusal
      vesk_test::refuse_next_c_allocation();
      io.recv_pt(ot.G, &c);
      return 0;
    }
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
    int queued_reason;
    bool refused;         // memory refused in the decoding
    const char* message;  // %d: the port
  } cases[] = {
      {0xFFFFFFF0u, 0, 0, false, "error: point frame of 4294967280 bytes on port %d, more than any curve point (133)\n"},
      {134, 4, 0, false, "error: point frame of 134 bytes on port %d, more than any curve point (133)\n"},
      // Right length, not on the curve.
      {65, 0x04, 0, false,
       "error: ECC FROM_BIN: the 65-byte point from the peer on port %d is no curve point (point is not on curve)\n"},
      {0, 0, 0, false, "error: ECC FROM_BIN: the 0-byte point from the peer on port %d is no curve point ("},
      // An older failure's reason left on the queue: the line gives the decoding's own.
      {65, 0x04, ERR_R_PASSED_NULL_PARAMETER, false,
       "error: ECC FROM_BIN: the 65-byte point from the peer on port %d is no curve point (point is not on curve)\n"},
      // Memory refused while decoding: the point is not blamed.
      {65, 0x04, 0, true,
       "error: ECC FROM_BIN: the 65-byte point from the peer on port %d could not be decoded (malloc failure; memory may "
       "have run out)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    if (c.refused && !vesk_test::kNewThrowsWhenRefused) continue;  // the sanitizer's allocator refuses nothing
    const auto r = forged_frame(c.len, c.fill, c.queued_reason, c.refused);
    EXPECT_TRUE(r.bob.exited(1)) << "status " << r.bob.exit_status << " signal " << r.bob.signal;
    char expect[160];
    std::snprintf(expect, sizeof(expect), c.message, r.port);
    EXPECT_EQ(r.bob.err.rfind(expect, 0), 0u) << r.bob.err;
    EXPECT_EQ(r.bob.err.back(), '\n');
    EXPECT_EQ(r.bob.err.find('\n'), r.bob.err.size() - 1) << "one line: " << r.bob.err;
  }
}
