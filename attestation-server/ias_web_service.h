#pragma once
// Client of the attestation web service (REST interface v3) over HTTPS with a client certificate:
// the signature revocation list of an EPID group (GET sigrl/<group>) and the verification of a
// quote (POST report), which returns the signed report. One client serves one enclave host;
// clients of different connections run at once, each on its own handle.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvel_store.h"

// Settings of every client, written before any client is made. The keys are secrets: nothing
// prints or logs them.
struct ias_settings_t {
  std::string subscription_key;    // 32 lower-case hexadecimal digits
  std::string subscription_key_2;  // the same form, for new_ias_spec_get_sig_rl
  std::string ca_file;             // tests only: a CA that signs the service's certificate; empty = system store
  long timeout_s = 30;             // limit of one transfer
};
extern ias_settings_t g_ias_settings;

constexpr size_t REQUEST_ID_MAX_LEN = 32;  // capacities with the terminator
constexpr size_t IASREPORT_SIGNATURE_MAX_LEN = 2000;
constexpr size_t IASREPORT_SIGNING_CERT_MAX_LEN = 4000;
// Bound on one response body, far above any real revocation list or report: a larger one, announced
// or as it arrives, fails the request before more of it is kept.
constexpr size_t IAS_RESPONSE_BODY_MAX_LEN = size_t{32} << 20;

struct ias_web_service_t {
  CURL* curl = nullptr;
  std::string url;  // base address, ending in "/sgx/dev/attestation/v3/"

  ias_web_service_t() = default;
  ias_web_service_t(const ias_web_service_t&) = delete;
  ias_web_service_t& operator=(const ias_web_service_t&) = delete;
  ~ias_web_service_t() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// A response body growing as it arrives; data[size] is always 0. The buffer grows by doubling, so
// a large body is not copied once for every piece that arrives.
struct ias_report_container_t {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;  // bytes allocated at data

  ias_report_container_t() = default;
  ias_report_container_t(const ias_report_container_t&) = delete;
  ias_report_container_t& operator=(const ias_report_container_t&) = delete;
  ~ias_report_container_t() { std::free(data); }
};

// Values of the response headers that the client reads.
struct ias_report_header_t {
  int status = 0;
  int content_length = 0;
  bool has_content_length = false;
  char* request_id = nullptr;
  char* signature = nullptr;
  char* signing_cert = nullptr;

  ias_report_header_t() = default;
  ias_report_header_t(const ias_report_header_t&) = delete;
  ias_report_header_t& operator=(const ias_report_header_t&) = delete;
  ~ias_report_header_t() {
    std::free(request_id);
    std::free(signature);
    std::free(signing_cert);
  }
};

bool init_ias_web_service(ias_web_service_t& client, const std::string& cert_path, const std::string& base_url);
// On true, list is the revocation list (malloc'ed, or null when empty) and size its length.
bool get_sig_rl(const ias_web_service_t& client, const uint8_t gid[4], uint8_t*& list, uint32_t& size);
// manifest and nonce may be null.
bool get_ias_report(const ias_web_service_t& client, const uint8_t* quote, uint32_t quote_size, const uint8_t* manifest,
                    uint32_t manifest_size, const uint8_t* nonce, uint32_t nonce_size, IAS_report& report);
std::string create_json_for_ias(const uint8_t* quote, uint32_t quote_size, const uint8_t* manifest,
                                uint32_t manifest_size, const uint8_t* nonce, uint32_t nonce_size);

// One transfer; true when it completed, whatever the HTTP status. headers may be null.
bool send_to_ias_sig_rl(CURL* curl, const std::string& url, curl_slist* headers, ias_report_container_t& body,
                        ias_report_header_t& record);
bool send_to_ias(CURL* curl, const std::string& url, curl_slist* headers, ias_report_container_t& body,
                 ias_report_header_t& record, const std::string& request_body);

// libcurl callbacks.
size_t ias_report_body_handler(char* data, size_t size, size_t count, void* container);
size_t ias_report_header_parser(char* line, size_t size, size_t count, void* record);

// A bare revocation-list GET with the second subscription key; the body goes to standard output.
bool new_ias_spec_get_sig_rl(const std::string& url);
