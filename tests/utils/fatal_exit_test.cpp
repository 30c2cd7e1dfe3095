// Fatal ends of a run: a worker thread's fatal error while its siblings are mid-protocol, and
// the messages of the channel and OT layers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OT/np-base-ot.h"
#include "support/two_party.h"
#include "utils/constants.h"
#include "utils/net_io.h"

using namespace vesk;
using vesk_test::run_processes;

namespace {

constexpr int kWorkers = 4;
constexpr uint32_t kBogusFrame = 1652357116;  // a length no curve point has

// Worker w > 0 runs base OTs with the peer until a channel fails; worker 0 of ALICE waits for a
// point frame, and BOB's worker 0 sends it a bogus length once worker 1 is under way.
int frame_error_while_busy(int party, int port) {
  std::vector<NetIO*> io(kWorkers);
  for (int w = 0; w < kWorkers; ++w) io[w] = new NetIO(party == ALICE ? nullptr : "127.0.0.1", port + w);
  std::atomic<int> rounds{0};
  std::vector<std::thread> workers;
  for (int w = 1; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      OTNP<NetIO> ot(io[w]);
      constexpr int n = 64;
      std::vector<block128> m0(n), m1(n), out(n);
      std::vector<uint8_t> b(n, 1);
      for (;;) {
        if ((party == ALICE) == (w % 2 == 1)) ot.send_impl(m0.data(), m1.data(), n);
        else ot.recv_impl(out.data(), reinterpret_cast<bool*>(b.data()), n);
        io[w]->flush();
        if (w == 1) rounds.fetch_add(1);
      }
    });
  std::printf("channels open\n");  // held in the stream's buffer: the output is a pipe
  if (party == ALICE) {
    Group g;
    Point p;
    io[0]->recv_pt(&g, &p);
  } else {
    while (rounds.load() < 2) std::this_thread::yield();
    io[0]->send_data(&kBogusFrame, 4);
    io[0]->flush();
  }
  for (auto& t : workers) t.join();
  return 0;  // not reached: the channels only end by an error
}

}  // namespace

TEST(FatalExit, FrameErrorInOneWorkerEndsTheProcessWithStatusOneWhileOthersRun) {
  for (int run = 0; run < 16; ++run) {
    auto res = run_processes(frame_error_while_busy, std::chrono::seconds(30));
    ASSERT_TRUE(res.alice.exited(1)) << "run " << run << ": status " << res.alice.exit_status << " signal "
                                     << res.alice.signal << " err " << res.alice.err;
    ASSERT_NE(res.alice.err.find("error: point frame of 1652357116 bytes"), std::string::npos) << res.alice.err;
    ASSERT_EQ(res.alice.out, "channels open\n");
    ASSERT_TRUE(res.bob.exited(1)) << "run " << run << ": status " << res.bob.exit_status << " signal "
                                   << res.bob.signal << " err " << res.bob.err;
  }
}

// A curve operation that fails names itself, the channel of its base OT and OpenSSL's reason, and
// says that memory may have run out where the reason is an allocation failure or none was given.
TEST(FatalExit, CurveFailuresNameTheOperationAndThePort) {
  const struct {
    int lib, reason;  // queued by the failing operation, reason 0 for none
    const char* says;
  } table[] = {
      {ERR_LIB_EC, 0, "no reason given; memory may have run out"},
      {ERR_LIB_EC, ERR_R_MALLOC_FAILURE, "malloc failure; memory may have run out"},
      {ERR_LIB_BN, BN_R_TOO_MANY_TEMPORARY_VARIABLES, "too many temporary variables; memory may have run out"},
      {ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR, "initialization error; memory may have run out"},
      {ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE, "point is not on curve"},
  };
  for (const auto& c : table) {
    auto res = run_processes([&](int party, int port) {
      NetIO io(party == ALICE ? nullptr : "127.0.0.1", port);
      if (party == BOB) {
        uint8_t b;
        io.recv_data(&b, 1);  // ends once ALICE has gone
        return 0;
      }
      OTNP<NetIO> ot(&io);
      if (c.reason != 0) ERR_raise(c.lib, c.reason);
      ot.G->fail("MUL");
    });
    EXPECT_TRUE(res.alice.exited(1));
    EXPECT_EQ(res.alice.err,
              "error: ECC MUL failed in the base OT on port " + std::to_string(res.port) + " (" + c.says + ")\n");
    EXPECT_TRUE(res.bob.exited(1));
  }
}
