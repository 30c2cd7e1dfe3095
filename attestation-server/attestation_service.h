#pragma once
// The Attestation Service: an enclave host receives the SPID and a nonce, sends its EPID group id
// and receives the group's revocation list, then sends its quote and public keys. The server has
// the web service verify the quote, checks the report's verdict and quote body, stores the report
// under the Tarvel ID (SHA-256 of the keys) and answers with one status byte. Sizes on this port
// are 32-bit little-endian.
#include <cstdint>

// Bounds on what a host may send, checked before anything is allocated.
constexpr uint32_t kMaxQuoteSize = 1u << 20;
constexpr uint32_t kMaxPublicKeysSize = 64u << 10;
constexpr uint32_t kReportedQuoteBytes = 432;  // the part of a quote a report repeats

// Serves one accepted connection; true exactly when a new record was stored and status 1 sent.
// The connection stays open.
bool handle_attestation_service_connection(int fd);
