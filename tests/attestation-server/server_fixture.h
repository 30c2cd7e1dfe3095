#pragma once
// The attestation server run as a program in a temporary directory, against the fake web service.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "enclave_host.h"
#include "fake_ias.h"
#include "server_process.h"
#include "support/ports.h"
#include "test_pki.h"

namespace attest_test {

constexpr const char* kSpidHex = "0123456789ABCDEF00112233445566ff";
constexpr uint8_t kSpid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};

class ServerTest : public testing::Test {
 protected:
  ServerTest() : pki_(dir_.path()), fake_(pki_) {}

  // The settings file with every key set; extra lines come last.
  std::string attestation_config(int client_timeout_s = 10, const std::string& extra = "", int ias_timeout_s = 10) const {
    return std::string("# test settings\nSPID=") + kSpidHex + "\nIAS_BASE_URL=" + fake_.base_url() +
           "\nIAS_SUBSCRIPTION_KEY=" + pki_.subscription_key + "\nIAS_SUBSCRIPTION_KEY_2=" + pki_.subscription_key_2 +
           "\nIAS_CA_FILE=" + pki_.ca_file + "\nCLIENT_TIMEOUT_S=" + std::to_string(client_timeout_s) +
           "\nIAS_TIMEOUT_S=" + std::to_string(ias_timeout_s) + "\n" + extra;
  }

  // Writes the two files (an empty server_config: none) and starts the program.
  void start(const std::string& server_config, const std::string& attest_config) {
    if (!server_config.empty()) write_file(dir_.file("server.config"), server_config);
    if (!attest_config.empty()) write_file(dir_.file("attestation.config"), attest_config);
    server_ = std::make_unique<ServerProcess>(ATTESTATION_SERVER_BINARY, dir_.path());
  }

  // Starts on leased ports and waits until both services listen.
  void start_serving(int client_timeout_s = 10, int ias_timeout_s = 10) {
    as_port_ = lease_.base();
    rs_port_ = lease_.base() + 1;
    start("AS_PORT=" + std::to_string(as_port_) + "\nRS_PORT=" + std::to_string(rs_port_) + "\n",
          attestation_config(client_timeout_s, "", ias_timeout_s));
    ASSERT_TRUE(server_->wait_ready()) << server_->log();
  }

  TempDir dir_;
  TestPki pki_;
  FakeIas fake_;
  vesk_test::PortLease lease_;
  std::unique_ptr<ServerProcess> server_;
  int as_port_ = 0, rs_port_ = 0;
};

}  // namespace attest_test
