#pragma once
// Settings of the attestation server, read once at start-up before any service thread runs:
// the two ports from "server.config" and the rest from "attestation.config" (key=value lines).
#include <cstdint>
#include <string>

extern int attestation_service_port;  // 48023 unless server.config says otherwise
extern int report_service_port;       // 48033

struct server_settings_t {
  uint8_t spid[16] = {};         // the service provider's identity, sent to every enclave host
  std::string ias_base_url;      // https, path ending "/sgx/dev/attestation/v3/"
  long client_timeout_s = 10;    // what a connection may wait on its client in all
};
extern server_settings_t g_server_settings;

constexpr const char* kServerConfig = "server.config";
constexpr const char* kAttestationConfig = "attestation.config";
constexpr const char* kClientCertificate = "cert_and_key.pem";

// Sets the ports from the file, keeping the defaults where it is absent or a key is missing.
// false after printing the error for a token longer than 9 characters or one that is not a port.
bool read_server_config(const char* path);
// Fills g_server_settings and g_ias_settings; false after printing the error for a missing file,
// a missing required key or a malformed line. No value of a key is ever printed.
bool read_attestation_config(const char* path);
