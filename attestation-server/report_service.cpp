/*
 * Answers one lookup on an accepted socket: it reads an ID, finds the record and writes a match
 * byte followed by the record's fields. send_record builds the reply from send_string and
 * send_length, and all of them draw on the wait budget made at the start of the connection. The
 * first field that fails to go out ends the reply.
 */
#include "report_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "server_settings.h"
#include "socket_utils.h"
#include "tarvel_store.h"

namespace {

// The most significant byte goes first, so 432 (0x1B0) leaves as 00 00 01 B0; the attestation port
// uses the opposite order.
bool send_length(int fd, uint32_t n, wait_budget& budget) {
  const uint8_t b[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n)};
  return write_all(fd, b, 4, budget);
}

// One report string: its length, then its bytes up to the terminator.
bool send_string(int fd, const char* s, const char* name, const char* length_error, const char* data_error,
                 wait_budget& budget) {
  const unsigned long n = std::strlen(s);
  std::printf(" Report Service: Sending %s length (=%lu)...\n", name, n);
  if (!send_length(fd, static_cast<uint32_t>(n), budget)) {
    std::printf("%s", length_error);
    return false;
  }
  std::printf(" Report Service: Sending %lu bytes of %s...\n", n, name);
  if (!write_all(fd, reinterpret_cast<const uint8_t*>(s), n, budget)) {
    std::printf("%s", data_error);
    return false;
  }
  return true;
}

// The fields carry no tags, so the client tells them apart by position alone and this order is
// part of the protocol.
bool send_record(int fd, const tarvel_record_view& r, wait_budget& budget) {
  if (!send_string(fd, r.body, "IAS_report_body", "ERROR: failed to send ias report body length",
                   "ERROR: failed to send ias report body\n", budget) ||
      !send_string(fd, r.signature, "IAS_report_signature", "ERROR: failed to send ias report signature length\n",
                   "ERROR: failed to send ias report signature\n", budget) ||
      !send_string(fd, r.cert_chain, "IAS_cert_chain", "ERROR: failed to send ias report cert_chain length\n",
                   "ERROR: failed to send ias report cert_chain\n", budget))
    return false;
  // The keys are binary and may hold zero bytes, so their stored size is sent where the strings
  // above use strlen.
  if (!send_length(fd, r.public_keys_size, budget)) {
    std::printf("ERROR: failed to send public_keys_size\n");
    return false;
  }
  std::printf(" Report Service: Sending %u bytes of Public Keys...\n", r.public_keys_size);
  if (!write_all(fd, r.public_keys, r.public_keys_size, budget)) {
    std::printf("ERROR: failed to send public_keys\n");
    return false;
  }
  return true;
}

// The result is ignored because the cork only affects how the bytes are packed: without it the
// same bytes leave in more segments.
void set_cork(int fd, int on) { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)); }

}  // namespace

bool handle_certificate_service_connection(int fd) {
  wait_budget budget{std::chrono::seconds(g_server_settings.client_timeout_s)};
  std::printf(" Report Service: Receiving Tarvel ID...\n");
  tarvel_id_t id;
  if (!read_all(fd, id.bytes, sizeof(id.bytes), budget)) {
    std::printf("ERROR: failed to read tid\n");
    return false;
  }
  tarvel_record_view r;
  if (!tarvel_find(id, r)) {
    std::printf("Warning: Tarvel ID wasn't found in SP map\n");
    const uint8_t none = 0;
    (void)!::send(fd, &none, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
  }
  // The fields leave as few segments, not one small segment for each write.
  set_cork(fd, 1);
  std::printf(" Report Service: found Tarvel ID! Sending match_result...\n");
  const uint8_t found = 1;
  (void)!::send(fd, &found, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // The result is kept so that the cork comes off after success and failure alike. As the
  // connection stays open, a cork left on could hold back the last partial segment.
  const bool sent = send_record(fd, r, budget);
  set_cork(fd, 0);
  return sent;
}
