// Memory refused at one party alone: that party ends with the line of the function it is in and
// status 1, and its peer, left on a closed channel, ends with status 1 naming the port, within
// seconds. The refusal is one allocation failed on purpose (support/refused_allocation.h).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/refusal.h"
#include "support/refused_allocation.h"
#include "support/sanitizer.h"
#include "support/two_party.h"
#include "uniform/uniform_api.h"

namespace {

using vesk_test::ProcessPair;

// As in a program that does not catch the exception: nothing above the call handles it, so the
// runtime goes to terminate without unwinding the layer's scope (a gtest body would catch it).
void uncaught(const std::function<void()>& call) { std::thread(call).join(); }

// Both parties start the interface with 4 threads, and with `conv` run a 3 x 3 convolution under
// HE; party `refused` has one allocation refused in the start-up, or with `conv` in the layer.
ProcessPair run(int refused, bool conv) {
  return vesk_test::run_processes(
      [=](int role, int base_port) {
        party = role;
        port = base_port;
        address = "127.0.0.1";
        num_threads = 4;
        uncaught([&] {
          if (role == refused && !conv) vesk_test::refuse_next_allocation(1 << 20, false);
          StartComputation();
          if (!conv) return;
          constexpr int H = 8, C = 64;
          std::vector<uint64_t> image(H * H * C, 1), filters(3 * 3 * C * C, 1), out(H * H * C);
          // ALICE evaluates: her first allocation off the calling thread is in the team that
          // encodes her filters.
          if (role == refused) vesk_test::refuse_next_allocation(1 << 14, true);
          Conv2DWrapper(1, H, H, C, 3, 3, C, 1, 1, 1, 1, 1, 1, image.data(), filters.data(), out.data());
        });
        return 0;
      },
      vesk_test::seconds(60));
}

}  // namespace

TEST(UniformMemory, RefusedAtBobsStartUpEndsBothParties) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator replaces the refusing one";
#endif
  const ProcessPair res = run(BOB, false);
  vesk_test::expect_refused_alone(res.bob, res.alice, "error: StartComputation: out of memory");
}

TEST(UniformMemory, RefusedInTheConvolutionsOpenMPTeamEndsBothParties) {
#ifdef VESK_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator replaces the refusing one";
#endif
  const ProcessPair res = run(ALICE, true);
  vesk_test::expect_refused_alone(res.alice, res.bob, "error: Conv2DWrapper: out of memory");
}
