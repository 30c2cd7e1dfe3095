#pragma once
// Shared set-up of the attestation benchmarks: key material and the fake web service in a
// temporary directory, and the server's progress lines sent to a log there instead of among the
// figures.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "fake_ias.h"
#include "ias_web_service.h"
#include "test_pki.h"

namespace attest_bench {

class Setup {
 public:
  Setup() : pki_(dir_.path()), fake_(pki_) {
    g_ias_settings.subscription_key = pki_.subscription_key;
    g_ias_settings.subscription_key_2 = pki_.subscription_key_2;
    g_ias_settings.ca_file = pki_.ca_file;
    g_ias_settings.timeout_s = 30;
    std::fflush(stdout);
    figures_fd_ = ::dup(STDOUT_FILENO);
    log_fd_ = ::open(dir_.file("progress.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (figures_fd_ < 0 || log_fd_ < 0 || ::dup2(log_fd_, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "attestation benchmark: cannot redirect the progress lines\n");
      std::_Exit(1);
    }
  }
  ~Setup() {
    std::fflush(stdout);
    ::dup2(figures_fd_, STDOUT_FILENO);
    ::close(figures_fd_);
    ::close(log_fd_);
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // One "name value unit" line on the real standard output.
  void report(const char* name, double value, const char* unit) {
    std::fflush(stdout);
    ::dup2(figures_fd_, STDOUT_FILENO);
    vesk_bench::report(name, value, unit);
    ::dup2(log_fd_, STDOUT_FILENO);
  }

  const attest_test::TempDir& dir() const { return dir_; }
  const attest_test::TestPki& pki() const { return pki_; }
  attest_test::FakeIas& fake() { return fake_; }

 private:
  attest_test::TempDir dir_;
  attest_test::TestPki pki_;
  attest_test::FakeIas fake_;
  int figures_fd_ = -1, log_fd_ = -1;
};

// One GET on a new handle with the client's TLS settings: handshake and one round trip.
inline void bare_get(const attest_test::TestPki& pki, const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(curl, CURLOPT_SSLCERT, pki.client_pem.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, pki.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  curl_slist* h = curl_slist_append(nullptr, ("Ocp-Apim-Subscription-Key: " + pki.subscription_key).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (curl_easy_perform(curl) != CURLE_OK) std::abort();
  curl_slist_free_all(h);
  curl_easy_cleanup(curl);
}

// Mean time of n bare GETs, after one to load the certificate files and TLS tables.
inline double bare_get_time(Setup& s, int n) {
  const std::string ping = s.fake().base_url() + "ping";
  bare_get(s.pki(), ping);
  const double t0 = vesk_bench::now_s();
  for (int i = 0; i < n; ++i) bare_get(s.pki(), ping);
  return (vesk_bench::now_s() - t0) / n;
}

}  // namespace attest_bench
