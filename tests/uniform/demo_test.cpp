// The demo network end to end, as scripts/demo runs it: two processes, BOB checks the cleartext.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/two_party.h"

#ifndef VESK_DEMO_BINARY
#error "VESK_DEMO_BINARY must name the demo program"
#endif

TEST(DemoNetwork, AgreesWithTheCleartextNetwork) {
  char dir[] = "/tmp/vesk-demo-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto res = vesk_test::run_processes(
      [&](int party, int port) {
        if (chdir(dir) != 0) return 97;
        const std::string p = std::to_string(party), pt = std::to_string(port);
        execl(VESK_DEMO_BINARY, VESK_DEMO_BINARY, p.c_str(), pt.c_str(), "127.0.0.1", "2", nullptr);
        return 98;
      },
      vesk_test::seconds(120));
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.out << res.bob.err;
  EXPECT_NE(res.bob.out.find("cleartext check: the secure run agrees"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.bob.out.find("predicted class: "), std::string::npos);
  EXPECT_NE(res.alice.out.find("Relu data (sent+received) = "), std::string::npos);
  EXPECT_EQ(access((std::string(dir) + "/results-Brennor2PC-server.csv").c_str(), F_OK), 0);
}
