// Start-up of the attestation server program: where its ports come from and what it refuses.
#include <string>

#include "server_fixture.h"

namespace attest_test {
namespace {

// The newline at the end keeps one port from matching as the front of a longer one: 4802 is not
// found in a line for 48023.
std::string listening(int port) { return "Listening on port " + std::to_string(port) + "\n"; }

// Both services answer: the Attestation Service sends the SPID, the Report Service a 0 for an
// unknown ID.
void expect_serving(int as_port, int rs_port) {
  const Retrieval r = retrieve(rs_port, std::string(32, 'x'));
  EXPECT_EQ(r.match, 0);
  Conn c(as_port);
  uint8_t spid[16];
  // A failed ASSERT leaves only this helper, so the calling test still runs the statements after
  // it.
  ASSERT_TRUE(c.recv(spid, 16));
  EXPECT_EQ(std::memcmp(spid, kSpid, 16), 0);
}

TEST_F(ServerTest, WithoutServerConfigTheDefaultPortsAreUsed) {
  start("", attestation_config());
  ASSERT_TRUE(server_->wait_ready()) << server_->log();
  const std::string log = server_->log();
  EXPECT_NE(log.find(listening(48023)), std::string::npos) << log;
  EXPECT_NE(log.find(listening(48033)), std::string::npos) << log;
  // These two lines are waited for, not looked up in the copy above, because the threads may
  // report after wait_ready has returned.
  EXPECT_TRUE(server_->wait_for("Attestation Service Thread created successfully\n"));
  EXPECT_TRUE(server_->wait_for("Report Service Thread created successfully\n"));
  expect_serving(48023, 48033);
}

TEST_F(ServerTest, BothKeysOnTwoLinesSetBothPorts) {
  // Offsets 2 and 3 of the leased range; the other tests here take 0, 1, 4 and 5, so no two of
  // them ask for the same leased port.
  const int as = lease_.base() + 2, rs = lease_.base() + 3;
  start("AS_PORT=" + std::to_string(as) + "\nRS_PORT=" + std::to_string(rs) + "\n", attestation_config());
  ASSERT_TRUE(server_->wait_ready()) << server_->log();
  EXPECT_NE(server_->log().find(listening(as)), std::string::npos);
  EXPECT_NE(server_->log().find(listening(rs)), std::string::npos);
  expect_serving(as, rs);
}

// The keys are read in order, so only the report port is set in both of these files.
TEST_F(ServerTest, RsPortAloneOrFirstSetsOnlyTheReportPort) {
  const int rs = lease_.base() + 4, as = lease_.base() + 5;
  for (const std::string& config : {"RS_PORT=" + std::to_string(rs) + "\n",
                                    "RS_PORT=" + std::to_string(rs) + "\nAS_PORT=" + std::to_string(as) + "\n"}) {
    start(config, attestation_config());
    ASSERT_TRUE(server_->wait_ready()) << server_->log();
    const std::string log = server_->log();
    EXPECT_NE(log.find(listening(rs)), std::string::npos) << config;
    EXPECT_NE(log.find(listening(48023)), std::string::npos) << config;
    // In the second file the AS_PORT line comes too late: it is passed over without an error, and
    // the attestation port stays at 48023.
    EXPECT_EQ(log.find(listening(as)), std::string::npos) << config;
    expect_serving(48023, rs);
    // The next round listens on rs and 48023 again, so this server has to be gone before start is
    // called.
    server_.reset();
  }
}

TEST_F(ServerTest, BadPortsAndSettingsStopTheStartWithTheirMessage) {
  // Valid ports for the cases about attestation.config, so that the expected error can only come
  // from that file.
  const std::string good_ports = "AS_PORT=" + std::to_string(lease_.base()) + "\nRS_PORT=" +
                                 std::to_string(lease_.base() + 1) + "\n";
  const std::string sub_key = pki_.subscription_key;
  const struct {
    const char* what;
    std::string server_config, attest_config;  // attest_config "-": no file
    std::string message;
  } cases[] = {
      {"a 10-character token", "AS_PORT=1234567890\n", attestation_config(),
       "ERROR: AS_PORT in server.config is longer than 9 characters\n"},
      {"no digits", "AS_PORT=abc\n", attestation_config(),
       "ERROR: AS_PORT in server.config is not a port number (1..65535): abc\n"},
      {"a port above 65535", "AS_PORT=5000\nRS_PORT=70000\n", attestation_config(),
       "ERROR: RS_PORT in server.config is not a port number (1..65535): 70000\n"},
      {"port 0", "AS_PORT=0\n", attestation_config(),
       "ERROR: AS_PORT in server.config is not a port number (1..65535): 0\n"},
      {"no attestation.config", good_ports, "-", "ERROR: cannot open attestation.config\n"},
      {"no SPID", good_ports,
       "IAS_BASE_URL=" + fake_.base_url() + "\nIAS_SUBSCRIPTION_KEY=" + sub_key + "\nIAS_SUBSCRIPTION_KEY_2=" + sub_key +
           "\n",
       "ERROR: attestation.config has no SPID\n"},
      {"an upper-case subscription key", good_ports,
       attestation_config(10, "IAS_SUBSCRIPTION_KEY=" + std::string(32, 'A') + "\n"),
       "ERROR: attestation.config line 9: IAS_SUBSCRIPTION_KEY must be 32 lower-case hexadecimal digits\n"},
      {"a plain http address", good_ports,
       "SPID=" + std::string(kSpidHex) + "\nIAS_BASE_URL=http://127.0.0.1/sgx/dev/attestation/v3/\n",
       "ERROR: attestation.config line 2: IAS_BASE_URL must be an https address whose path ends in "
       "/sgx/dev/attestation/v3/\n"},
      {"a short SPID", good_ports, "SPID=0123\n", "ERROR: attestation.config line 1: SPID must be 32 hexadecimal digits\n"},
      {"a time-out of 0", good_ports, attestation_config(0),
       "ERROR: attestation.config line 7: CLIENT_TIMEOUT_S must be whole seconds from 1 to 86400\n"},
      {"an unknown key", good_ports, attestation_config(10, "IAS_SUBSCRIPTION=" + sub_key + "\n"),
       "ERROR: attestation.config line 9: unknown key\n"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. Without this the case with no attestation.config would
    // still find the one written for port 0. The results are ignored, since either file may be
    // missing.
    std::remove(dir_.file("server.config").c_str());
    std::remove(dir_.file("attestation.config").c_str());
    start(c.server_config, c.attest_config == "-" ? "" : c.attest_config);
    // EXPECT, not ASSERT, so that one failing case does not hide the later ones.
    EXPECT_EQ(server_->wait_exit(), 1) << c.what;
    const std::string log = server_->log();
    // The whole log is compared, so a listening line or a second error before the exit fails the
    // case too.
    EXPECT_EQ(log, c.message) << c.what;
    EXPECT_EQ(log.find(sub_key), std::string::npos) << c.what << ": a key was printed";
  }
}

}  // namespace
}  // namespace attest_test
