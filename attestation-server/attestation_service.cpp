/*
 * Takes one enclave host through a fixed exchange on an accepted socket and stores a record once
 * the web service has vouched for its quote. One wait budget, made at the start, is handed to
 * every read and write helper, while the web requests run under their own time limit. The order of
 * the steps matters: the group id selects the revocation list, the list goes out before the quote
 * comes in, and the keys are hashed before their buffer moves into the record. A return before the
 * report request sends no status byte.
 */
#include "attestation_service.h"

#include <json/json.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base64.h"
#include "ias_web_service.h"
#include "server_settings.h"
#include "socket_utils.h"
#include "tarvel_store.h"

namespace {

bool read_u32(int fd, uint32_t& v, wait_budget& budget) {
  uint8_t b[4];
  if (!read_all(fd, b, 4, budget)) return false;
  // Each byte is widened before its shift, since b[3] << 24 as a plain int could reach the sign
  // bit. The least significant byte comes first: 10 02 00 00 gives 0x10 + 0x200 = 528.
  v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}

bool write_u32(int fd, uint32_t v, wait_budget& budget) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  return write_all(fd, b, 4, budget);
}

// Reads a size and then that many bytes into a fresh buffer, refusing sizes above the bound.
bool read_sized(int fd, const char* what, const char* size_name, uint32_t bound, const char* announce,
                heap_bytes& data, uint32_t& size, wait_budget& budget) {
  if (!read_u32(fd, size, budget)) {
    std::printf("ERROR: failed to recv %s\n", size_name);
    return false;
  }
  if (size > bound) {
    std::printf("ERROR: %s size %u exceeds %u bytes\n", what, size, bound);
    return false;
  }
  // malloc(0) may return null, which the check below would take for a failed allocation. An empty
  // field therefore gets one byte and passes with size 0.
  data.reset(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
  if (!data) {
    std::printf("ERROR: failed to allocate %u bytes for %s\n", size, what);
    return false;
  }
  std::printf(announce, size);
  if (!read_all(fd, data.get(), size, budget)) {
    std::printf("ERROR: failed to recv %u bytes for %s\n", size, what);
    return false;
  }
  return true;
}

// The verdict must be OK and the report must be about this quote; otherwise nothing is stored.
bool report_accepts_quote(const IAS_report& report, const uint8_t* quote, uint32_t quote_size) {
  Json::Value body;
  Json::CharReaderBuilder reader;
  std::istringstream in(report.body.get());
  // The object test comes before the lookups by key, because jsoncpp rejects a name as index on an
  // array or a number. A missing key then yields a null value, which the isString tests below turn
  // down.
  if (!Json::parseFromStream(reader, in, &body, nullptr) || !body.isObject()) {
    std::printf(" Attestation Service: IAS report body is not JSON; nothing stored\n");
    return false;
  }
  const Json::Value& status = body["isvEnclaveQuoteStatus"];
  if (!status.isString() || status.asString() != "OK") {
    std::string verdict = status.isString() ? status.asString() : "(none)";
    // The verdict is text from the network: replacing control and non-ASCII characters keeps it on
    // one log line, and %.64s bounds its length there.
    for (char& c : verdict)
      if (c < ' ' || c > '~') c = '?';
    std::printf(" Attestation Service: IAS report verdict %.64s; nothing stored\n", verdict.c_str());
    return false;
  }
  const Json::Value& quote_body = body["isvEnclaveQuoteBody"];
  // The size test stands first so that the encoder can't read past the end of a short quote. 432
  // bytes are 144 full groups of three, giving 576 characters without padding, so the two texts
  // compare directly without decoding.
  if (quote_size < kReportedQuoteBytes || !quote_body.isString() ||
      quote_body.asString() != base64_encode(quote, kReportedQuoteBytes)) {
    std::printf(" Attestation Service: IAS report isvEnclaveQuoteBody does not match the quote; nothing stored\n");
    return false;
  }
  return true;
}

}  // namespace

bool handle_attestation_service_connection(int fd) {
  wait_budget budget{std::chrono::seconds(g_server_settings.client_timeout_s)};
  ias_web_service_t client;
  if (!init_ias_web_service(client, kClientCertificate, g_server_settings.ias_base_url)) {
    std::printf("ERROR: IAS web service initialization has failed\n");
    return false;
  }
  std::printf("SP_CERT value - %s\n", kClientCertificate);

  std::printf(" Attestation Service: Sending SPID...\n");
  if (!write_all(fd, g_server_settings.spid, 16, budget)) {
    std::printf("ERROR: failed to send spid\n");
    return false;
  }
  std::printf(" Attestation Service: Sending nonce...\n");
  const uint8_t nonce[16] = {};
  if (!write_all(fd, nonce, 16, budget)) {
    std::printf("ERROR: failed to send nonce\n");
    return false;
  }
  std::printf(" Attestation Service: Receiving epid_group_id...\n");
  uint8_t gid[4];
  if (!read_all(fd, gid, 4, budget)) {
    std::printf("ERROR: failed to recv epid_group_id\n");
    return false;
  }

  std::printf(" Attestation Service: Retrieving SigRL from IAS...\n");
  uint8_t* list = nullptr;
  uint32_t list_size = 0;
  if (!get_sig_rl(client, gid, list, list_size)) {
    std::printf("Failed to get SigRL from IAS\n");
    return false;
  }
  // Takes over the malloc'ed list, null when empty, ahead of the first send, so that later returns
  // need no free of their own.
  const heap_bytes sig_rl(list);
  // The size goes out even when it is 0, as that is how the host learns that no list follows.
  if (!write_u32(fd, list_size, budget)) {
    std::printf("ERROR: failed to send sig_rl_size\n");
    return false;
  }
  if (list_size != 0) {
    std::printf(" Attestation Service: Sending %u bytes of SigRL\n", list_size);
    if (!write_all(fd, sig_rl.get(), list_size, budget)) {
      std::printf("ERROR: failed to send p_sig_rl\n");
      return false;
    }
  }

  std::printf(" Attestation Service: Receiving Quote size...\n");
  heap_bytes quote, keys;
  uint32_t quote_size = 0, keys_size = 0;
  if (!read_sized(fd, "quote", "quote_size", kMaxQuoteSize, " Attestation Service: Receiving %u bytes of Quote...\n",
                  quote, quote_size, budget))
    return false;
  std::printf(" Attestation Service: Receiving the size of Enclave's Public Keys...\n");
  if (!read_sized(fd, "public_keys", "public_keys_size", kMaxPublicKeysSize,
                  " Attestation Service: Receiving %u bytes of Enclave's Public Keys...\n", keys, keys_size, budget))
    return false;

  std::printf(" Attestation Service: Computing t_id = SHA256(public_keys)...\n");
  tarvel_id_t id;
  // The digest allocates its context: refused, it leaves the ID unwritten.
  if (SHA256(keys.get(), keys_size, id.bytes) == nullptr) {
    std::printf("ERROR: failed to compute SHA256(public_keys)\n");
    return false;
  }
  // This lookup spares a web request for keys already on record; the insert further down makes the
  // final decision.
  if (tarvel_contains(id)) {
    std::printf("WARNING: tarvel_id already exists!\n");
    return false;
  }

  std::printf(" Attestation Service: Getting IAS report...\n");
  // Starts as refused: a failed request and a rejected report both fall through to the send below
  // with 0, and only a successful insert sets 1.
  uint8_t status = 0;
  IAS_report report;
  if (!get_ias_report(client, quote.get(), quote_size, nullptr, 0, nullptr, 0, report)) {
    std::printf(" Attestation Service: Failed to get Report from IAS\n");
  } else if (report_accepts_quote(report, quote.get(), quote_size)) {
    tarvel_record_t record;
    // The record takes the strings and the keys without copying them. This works because the ID
    // was computed from the keys earlier and nothing below reads either again.
    record.report = std::move(report);
    record.public_keys_size = keys_size;
    record.public_keys = std::move(keys);
    // Another connection with the same keys may have stored its record since the lookup above:
    // then this one is the duplicate.
    if (!tarvel_insert(id, std::move(record))) {
      std::printf("WARNING: tarvel_id already exists!\n");
      return false;
    }
    std::printf(" Attestation Service: New record has been successfully added to the records map!\n");
    status = 1;
  }
  // The host learns the outcome from this byte alone; a failed send changes nothing here.
  (void)!::send(fd, &status, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  return status == 1;
}
