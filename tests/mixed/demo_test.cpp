// The mixed-width demo network end to end, as scripts/demo-mixed runs it: two processes on four
// threads, BOB checks the cleartext.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/two_party.h"

#ifndef VESK_MIXED_DEMO_BINARY
#error "VESK_MIXED_DEMO_BINARY must name the demo program"
#endif

TEST(MixedDemoNetwork, AgreesWithTheCleartextNetwork) {
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        const std::string p = std::to_string(party), pt = std::to_string(port);
        execl(VESK_MIXED_DEMO_BINARY, VESK_MIXED_DEMO_BINARY, p.c_str(), pt.c_str(), "127.0.0.1", "4", nullptr);
        return 98;
      },
      vesk_test::seconds(120));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("cleartext check: the secure run agrees"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.bob.out.find("predicted class: "), std::string::npos);
  EXPECT_NE(res.alice.out.find("Conv data (sent+received) = "), std::string::npos);
  EXPECT_NE(res.bob.out.find("Total comm (sent+received) = (see SERVER OUTPUT)"), std::string::npos);
}
