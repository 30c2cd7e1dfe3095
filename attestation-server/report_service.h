#pragma once
// The Report Service: any client sends a Tarvel ID and, when a record is stored under it, receives
// the report body, its signature, the signing certificate chain and the enclave's public keys,
// each after its 32-bit big-endian length. There is no check of who asks.

// Serves one accepted connection; true exactly when a record was found and every field sent.
// The connection stays open.
bool handle_certificate_service_connection(int fd);
