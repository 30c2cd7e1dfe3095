#pragma once
// A stand-in for the attestation web service on 127.0.0.1, for tests and benchmarks: HTTPS over
// libssl that requires a client certificate from the test CA, checks the subscription key and
// answers the revocation-list GET and the report POST of REST interface v3. Faults are switched
// on per test. Each connection is served on its own thread, keep-alive included.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace attest_test {

// Test quotes: the verdict comes from the marker byte, the first byte of the basename.
constexpr size_t kQuoteBodyBytes = 432;
constexpr size_t kVerdictMarker = 16;
enum Verdict : uint8_t { kOk = 0, kGroupRevoked = 1, kSignatureInvalid = 2 };

// A quote of n bytes (at least kQuoteBodyBytes for a valid one) with the marker set; the other
// bytes follow from seed, so quotes with different seeds differ.
std::vector<uint8_t> make_quote(size_t n, uint32_t seed, Verdict verdict = kOk);

// A response body far beyond any client's bound: announced by its content-length, or sent chunked
// without one. Either way it is streamed until all of it is sent or the client stops reading.
enum class Oversize { none, announced, chunked };

struct Faults {
  bool no_signature = false;       // the report response lacks x-iasreport-signature
  bool no_certificate = false;     // ... lacks x-iasreport-signing-certificate
  bool long_signature = false;     // a 2000-character signature
  bool long_certificate = false;   // a 4000-character certificate
  bool long_request_id = false;    // a 40-character request-id
  bool chunked_sigrl = false;      // the SigRL comes chunked, without content-length
  bool sigrl_length_mismatch = false;  // chunked, with a content-length that differs from the body
  bool capitalised = false;        // header names capitalised (Content-Length, X-IASReport-Signature, ...)
  bool http10 = false;             // "HTTP/1.0" status lines, connection closed after each response
  bool interim_continue = false;   // a "100 Continue" before every final response
  bool wrong_quote_body = false;   // isvEnclaveQuoteBody differs from the quote
  int delay_ms = 0;                // wait before each response
  Oversize oversize_sigrl = Oversize::none;   // the revocation-list response's body ...
  Oversize oversize_report = Oversize::none;  // ... or the report response's, of oversize_bytes
  size_t oversize_bytes = 0;
};

class FakeIas {
 public:
  // Serves with the test CA's server certificate, or the untrusted CA's one.
  explicit FakeIas(const TestPki& pki, bool untrusted_certificate = false, bool require_client_cert = true);
  ~FakeIas();
  FakeIas(const FakeIas&) = delete;
  FakeIas& operator=(const FakeIas&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>/sgx/dev/attestation/v3/"
  std::string base_url() const;

  void set_faults(const Faults& f);
  // The revocation list served for the group's 8 hexadecimal digits; empty by default.
  void set_sigrl(const std::string& gid_hex, const std::string& list);
  // Subscription keys accepted (the test PKI's first key by default).
  void accept_key(const std::string& key);

  // Requests answered so far, by kind; paths seen (last first).
  int sigrl_requests() const { return sigrl_requests_; }
  int report_requests() const { return report_requests_; }
  // Body bytes of oversize responses that went out, once no connection is in service any more.
  size_t oversize_bytes_sent();
  std::string last_path();
  // What the last 200 report response carried.
  struct Report {
    std::string body, signature, cert_chain;
  };
  Report last_report();
  // The members of the last report request's JSON body, comma-separated.
  std::string last_request_members();
  // The report sent for a quote, found by the quote's first 432 bytes; empty when none was.
  Report report_for(const std::vector<uint8_t>& quote);

 private:
  void accept_loop();
  void serve(int fd);
  void serve_requests(void* ssl);
  // The response; a head alone when oversize is set, the body to be streamed after it.
  std::string respond(const std::string& method, const std::string& path, const std::map<std::string, std::string>& h,
                      const std::string& body, const Faults& f, bool& close_after, Oversize& oversize);
  void stream_oversize(void* ssl, Oversize kind, size_t bytes);
  bool wait_or_stop(int ms);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::string cert_chain_header_;
  std::thread acceptor_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  int active_ = 0;
  std::set<int> fds_;
  Faults faults_;
  std::map<std::string, std::string> sigrl_;
  std::set<std::string> keys_;
  std::string last_path_;
  Report last_report_;
  std::string last_request_members_;
  std::map<std::string, Report> reports_;  // by isvEnclaveQuoteBody
  std::atomic<int> sigrl_requests_{0}, report_requests_{0}, next_id_{1};
  std::atomic<size_t> oversize_sent_{0};
};

}  // namespace attest_test
