/*
 * Builds the web service requests, runs them through libcurl and picks the results out of the
 * responses. get_sig_rl and get_ias_report both go through perform, which sets up the client's
 * handle for one transfer; meanwhile the two callbacks fill a header record and a body buffer
 * owned by the caller. perform judges only the transfer itself, so its callers check the HTTP
 * status and headers before they use the body. init_ias_web_service has to come first for a
 * client, and the subscription key is read from g_ias_settings at each transfer.
 */
#include "ias_web_service.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base64.h"

ias_settings_t g_ias_settings;

namespace {

// Options every transfer shares: HTTP/1.1 only (so status lines keep the form the parser reads),
// the time limit, and the test CA where one is set. No signals: the server is multi-threaded.
void set_common_options(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, g_ias_settings.timeout_s);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!g_ias_settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, g_ias_settings.ca_file.c_str());
}

// Returns the head of the extended list, or null when the append fails; headers is then still the
// caller's to free.
curl_slist* add_key_line(curl_slist* headers, const std::string& key) {
  std::string line = "Ocp-Apim-Subscription-Key: " + key;
  curl_slist* list = curl_slist_append(headers, line.c_str());  // copies the line
  // Leave no copy of the key in freed memory.
  volatile char* p = &line[0];
  for (size_t i = 0; i < line.size(); ++i) p[i] = 0;
  return list;
}

// Takes ownership of headers and frees the list on every path, so callers must not touch it
// afterwards. The buffer in body is replaced, but record is not cleared: a caller that reused one
// could see values of the earlier response.
bool perform(CURL* curl, const std::string& url, curl_slist* headers, ias_report_container_t& body,
             ias_report_header_t& record, const std::string* request_body) {
  curl_slist* list = add_key_line(headers, g_ias_settings.subscription_key);
  if (!list) {
    curl_slist_free_all(headers);
    return false;
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (request_body) {
    // libcurl keeps the pointer without copying the text, so the request must outlive the
    // transfer. Setting it also switches the handle to POST, and nothing here switches it back: on
    // one client, the GET for the revocation list has to precede the report request.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_body->c_str());
  }
  std::free(body.data);
  // One terminated byte up front makes a response without a body read as an empty string rather
  // than a null pointer.
  body.data = static_cast<char*>(std::malloc(1));
  body.size = 0;
  body.capacity = body.data ? 1 : 0;
  if (!body.data) {
    std::printf("ERROR: failed to allocate 1 byte when sending to IAS\n");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(list);
    return false;
  }
  body.data[0] = 0;
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ias_report_header_parser);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &record);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ias_report_body_handler);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  // The handle stores only the list's address, so the option is cleared before the list is freed;
  // otherwise the handle would keep a dangling pointer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    std::printf("ERROR: curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    std::free(body.data);
    body.data = nullptr;
    body.size = body.capacity = 0;
    return false;
  }
  return true;
}

// Header parsing works on the line as libcurl hands it over (not NUL-terminated).
struct line_view {
  const char* p;
  const char* end;

  // Steps over the prefix on a match and leaves p alone otherwise, so that the header parser can
  // try one name after another on the same line. Case is ignored because HTTP header names are
  // case-insensitive.
  bool starts_with_nocase(const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(p[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
        return false;
    p += n;
    return true;
  }
  void skip_space() {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  }
  // A signed decimal number, its magnitude held at LLONG_MAX; false without digits.
  bool number(long long& out) {
    skip_space();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    const char* digits = p;
    long long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      const int d = *p++ - '0';
      // The test comes before the multiplication, so the product can't overflow. With v =
      // 922337203685477580 the digit 7 gives exactly LLONG_MAX, while for 8 v exceeds (LLONG_MAX -
      // 8) / 10 and is held at LLONG_MAX, also for further digits.
      v = v > (LLONG_MAX - d) / 10 ? LLONG_MAX : v * 10 + d;
    }
    if (p == digits) return false;
    out = negative ? -v : v;
    return true;
  }
  // v as an int; out of int range gives `overflow`.
  static int as_int(long long v, int overflow) { return v > INT_MAX || v < -INT_MAX ? overflow : static_cast<int>(v); }
  // The same as an int.
  bool number(int& out, int overflow) {
    long long v;
    if (!number(v)) return false;
    out = as_int(v, overflow);
    return true;
  }
  // The text up to the next white space; empty when there is none.
  size_t token(const char*& start) {
    // start points into libcurl's buffer, without a terminator and valid only during the callback;
    // store_value makes the lasting copy.
    skip_space();
    start = p;
    while (p < end && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    return static_cast<size_t>(p - start);
  }
};

// Stores a header value in a buffer of the field's capacity. A value too long fails the transfer
// unless it may be cut.
bool store_value(char*& field, const char* name, const char* value, size_t len, size_t capacity, bool may_cut) {
  // capacity counts the terminator: with 32, a request-id of 40 characters is cut to 31, while a
  // signature of 2000 characters exceeds 1999 and fails the transfer.
  if (len > capacity - 1) {
    if (!may_cut) {
      std::printf("ERROR: header %s of %lu bytes exceeds %lu bytes\n", name, static_cast<unsigned long>(len),
                  static_cast<unsigned long>(capacity - 1));
      return false;
    }
    len = capacity - 1;
  }
  char* copy = static_cast<char*>(std::malloc(capacity));
  if (!copy) {
    std::printf("ERROR: failed to allocate %lu bytes for header %s\n", static_cast<unsigned long>(capacity), name);
    return false;
  }
  std::memcpy(copy, value, len);
  copy[len] = 0;
  // The old value goes only once its replacement is complete, so a failed allocation leaves the
  // field intact and a repeated header replaces the earlier one.
  std::free(field);
  field = copy;
  return true;
}

void print_body_too_large(unsigned long long n) {
  std::printf("ERROR: IAS response body of %llu bytes exceeds %llu bytes\n", n,
              static_cast<unsigned long long>(IAS_RESPONSE_BODY_MAX_LEN));
}

}  // namespace

bool init_ias_web_service(ias_web_service_t& client, const std::string& cert_path, const std::string& base_url) {
  client.url = base_url;
  // Connections initialise their clients at once, and the global set-up is not safe to run twice
  // at the same time.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_ALL); });
  std::printf("This is the certificate path this is being used here - %s\n", cert_path.c_str());
  client.curl = curl_easy_init();
  if (!client.curl) {
    std::printf("ERROR: Curl init error\n");
    return false;
  }
  std::printf("    Curl initialized successfully\n");
  CURL* curl = client.curl;
  curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
  // No separate key file is set here, so libcurl looks for the private key in this same PEM file.
  curl_easy_setopt(curl, CURLOPT_SSLCERT, cert_path.c_str());
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  set_common_options(curl);
  return true;
}

bool send_to_ias_sig_rl(CURL* curl, const std::string& url, curl_slist* headers, ias_report_container_t& body,
                        ias_report_header_t& record) {
  return perform(curl, url, headers, body, record, nullptr);
}

bool send_to_ias(CURL* curl, const std::string& url, curl_slist* headers, ias_report_container_t& body,
                 ias_report_header_t& record, const std::string& request_body) {
  return perform(curl, url, headers, body, record, &request_body);
}

size_t ias_report_body_handler(char* data, size_t size, size_t count, void* container) {
  auto* c = static_cast<ias_report_container_t*>(container);
  // c->size stays within the bound from one call to the next, so the subtraction below can't wrap
  // round, where a sum of c->size and n might.
  const size_t n = size * count;
  // A body that grows past the bound (chunked, or longer than announced) ends here.
  if (n > IAS_RESPONSE_BODY_MAX_LEN - c->size) {
    print_body_too_large(static_cast<unsigned long long>(c->size) + n);
    return 0;
  }
  const size_t needed = c->size + n + 1;
  if (needed > c->capacity || !c->data) {
    // Doubles the buffer, but takes the exact need when that is larger and stops doubling at the
    // bound plus the terminator. From capacity 1, a piece of 1000 bytes gives 1001; 500 more need
    // 1501 and get 2002.
    const size_t capacity = std::max(needed, std::min(2 * c->capacity, IAS_RESPONSE_BODY_MAX_LEN + 1));
    char* grown = static_cast<char*>(std::realloc(c->data, capacity));
    if (!grown) {
      std::printf("ERROR: Unable to allocate extra memory for report\n");
      return 0;
    }
    c->data = grown;
    c->capacity = capacity;
  }
  std::memcpy(c->data + c->size, data, n);
  c->size += n;
  c->data[c->size] = 0;
  return n;
}

size_t ias_report_header_parser(char* line, size_t size, size_t count, void* record) {
  auto* r = static_cast<ias_report_header_t*>(record);
  const size_t n = size * count;
  line_view v{line, line + n};
  const char* value = nullptr;
  size_t len = 0;
  bool ok = true;
  if (v.starts_with_nocase("HTTP/1.1") || v.starts_with_nocase("HTTP/1.0")) {
    // Passing the current status as the overflow value keeps it when the number is too large. A
    // later status line replaces an earlier one: 100 Continue followed by 200 leaves 200.
    v.number(r->status, r->status);
  } else if (v.starts_with_nocase("content-length:")) {
    long long length;
    if (v.number(length)) {
      r->has_content_length = true;
      // A length outside the int range is kept as -1, which get_sig_rl refuses as negative; a line
      // without digits leaves has_content_length as it was.
      r->content_length = line_view::as_int(length, -1);
      // A body announced above the bound is refused before any of it arrives.
      if (length > 0 && static_cast<unsigned long long>(length) > IAS_RESPONSE_BODY_MAX_LEN) {
        print_body_too_large(static_cast<unsigned long long>(length));
        ok = false;
      }
    }
  } else if (v.starts_with_nocase("request-id:")) {
    // A blank value stores nothing, so the pointer stays null unless an earlier line set it.
    // get_ias_report relies on this to notice that the signature or the certificate is missing.
    if ((len = v.token(value)) > 0) ok = store_value(r->request_id, "request-id", value, len, REQUEST_ID_MAX_LEN, true);
  } else if (v.starts_with_nocase("x-iasreport-signature:")) {
    if ((len = v.token(value)) > 0)
      ok = store_value(r->signature, "x-iasreport-signature", value, len, IASREPORT_SIGNATURE_MAX_LEN, false);
  } else if (v.starts_with_nocase("x-iasreport-signing-certificate:")) {
    if ((len = v.token(value)) > 0)
      ok = store_value(r->signing_cert, "x-iasreport-signing-certificate", value, len, IASREPORT_SIGNING_CERT_MAX_LEN,
                       false);
  }
  return ok ? n : 0;  // 0 makes libcurl end the transfer with an error
}

bool get_sig_rl(const ias_web_service_t& client, const uint8_t gid[4], uint8_t*& list, uint32_t& size) {
  list = nullptr;
  size = 0;
  char digits[9];
  // The id holds its least significant byte first and the address wants the reverse: 0b 0a 00 00
  // becomes "00000a0b". Eight digits and the terminator fill the nine bytes.
  std::snprintf(digits, sizeof(digits), "%02x%02x%02x%02x", gid[3], gid[2], gid[1], gid[0]);
  ias_report_header_t record;
  ias_report_container_t body;
  if (!send_to_ias_sig_rl(client.curl, client.url + "sigrl/" + digits, nullptr, body, record)) {
    std::printf("ERROR: send_to_ias has failed\n");
    return false;
  }
  if (record.status != 200) {
    std::printf("ERROR: Failed to retrieve SigRL from IAS. report status = %d\n", record.status);
    return false;
  }
  if (record.content_length < 0) {
    std::printf("ERROR: Failed to retrieve SigRL from IAS. Bad content length = %d\n", record.content_length);
    return false;
  }
  // Without a length, or with one the body does not match, a list could be taken for empty or cut.
  if (!record.has_content_length) {
    std::printf("ERROR: Failed to retrieve SigRL from IAS. The response has no content-length\n");
    return false;
  }
  // The negative test above has to come before this cast: as a size_t, -1 would turn into a huge
  // value.
  if (static_cast<size_t>(record.content_length) != body.size) {
    std::printf("ERROR: Failed to retrieve SigRL from IAS. content-length = %d but %lu bytes received\n",
                record.content_length, static_cast<unsigned long>(body.size));
    return false;
  }
  if (record.content_length == 0) return true;
  const std::string decoded = base64_decode(std::string(body.data, body.size));
  if (decoded.empty()) return true;
  if (decoded.size() > UINT32_MAX) {
    std::printf("ERROR: SigRL of %lu bytes is too long\n", static_cast<unsigned long>(decoded.size()));
    return false;
  }
  list = static_cast<uint8_t*>(std::malloc(decoded.size()));
  if (!list) {
    std::printf("ERROR: failed to allocate %lu bytes for SigRL\n", static_cast<unsigned long>(decoded.size()));
    return false;
  }
  std::memcpy(list, decoded.data(), decoded.size());
  size = static_cast<uint32_t>(decoded.size());
  return true;
}

std::string create_json_for_ias(const uint8_t* quote, uint32_t quote_size, const uint8_t* manifest,
                                uint32_t manifest_size, const uint8_t* nonce, uint32_t nonce_size) {
  Json::Value request(Json::objectValue);
  request["isvEnclaveQuote"] = base64_encode(quote, quote_size);
  if (manifest) request["pseManifest"] = base64_encode(manifest, manifest_size);
  // Unlike the quote and the manifest, the nonce goes in as raw text and not as Base64, so callers
  // have to pass characters that a JSON string can carry.
  if (nonce) request["nonce"] = std::string(reinterpret_cast<const char*>(nonce), nonce_size);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, request);
}

// Leaves report untouched until every check has passed, so a caller that gets false holds no
// partly filled report.
bool get_ias_report(const ias_web_service_t& client, const uint8_t* quote, uint32_t quote_size, const uint8_t* manifest,
                    uint32_t manifest_size, const uint8_t* nonce, uint32_t nonce_size, IAS_report& report) {
  const std::string request = create_json_for_ias(quote, quote_size, manifest, manifest_size, nonce, nonce_size);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!headers) return false;
  ias_report_header_t record;
  ias_report_container_t body;
  if (!send_to_ias(client.curl, client.url + "report", headers, body, record, request)) {
    std::printf("ERROR: send_to_ias has failed\n");
    return false;
  }
  if (record.status != 200) {
    std::printf("Quote attestation has failed. Returned status: %d\n", record.status);
    return false;
  }
  // A record must never hold a missing string: the Report Service sends each as text.
  if (!record.signature || !record.signing_cert) {
    std::printf("ERROR: IAS report response has no %s header\n",
                record.signature ? "x-iasreport-signing-certificate" : "x-iasreport-signature");
    return false;
  }
  std::printf("    New IAS report has been created\n");
  // Each pointer is handed over and then nulled at its source; otherwise the destructors of body
  // and record would free strings that the report now owns.
  report.body.reset(body.data);
  body.data = nullptr;
  report.signature.reset(record.signature);
  record.signature = nullptr;
  report.cert_chain.reset(record.signing_cert);
  record.signing_cert = nullptr;
  return true;
}

// Works on a handle of its own and bypasses perform, so no client certificate is set and the HTTP
// status is not looked at: true means only that the transfer completed.
bool new_ias_spec_get_sig_rl(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  set_common_options(curl);
  curl_slist* headers = add_key_line(nullptr, g_ias_settings.subscription_key_2);
  bool ok = headers != nullptr;
  ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  ok = ok && curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_perform(curl) == CURLE_OK;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}
