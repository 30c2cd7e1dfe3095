// The web-service client against the local fake on loopback: a bare HTTPS GET on a new handle,
// and the two requests each on a fresh client, as the Attestation Service makes them.
#include <curl/curl.h>

#include <cstdlib>
#include <vector>

#include "attest_bench.h"

namespace {

constexpr int kRequests = 200;

// One GET on a new handle with the client's TLS settings; the time of handshake and round trip.
void bare_get(const attest_test::TestPki& pki, const std::string& url) {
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

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  attest_bench::Setup s;
  const std::string ping = s.fake().base_url() + "ping";
  bare_get(s.pki(), ping);  // warm-up: certificate files and TLS tables loaded once
  const double t_get = vesk_bench::now_s();
  for (int i = 0; i < kRequests; ++i) bare_get(s.pki(), ping);
  const double get_time = (vesk_bench::now_s() - t_get) / kRequests;

  std::string list(2048, '\0');
  for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<char>(i * 31);
  s.fake().set_sigrl("00000a0b", list);
  const uint8_t gid[4] = {0x0b, 0x0a, 0, 0};
  const double t_sigrl = vesk_bench::now_s();
  for (int i = 0; i < kRequests; ++i) {
    ias_web_service_t client;
    uint8_t* l = nullptr;
    uint32_t n = 0;
    if (!init_ias_web_service(client, s.pki().client_pem, s.fake().base_url()) || !get_sig_rl(client, gid, l, n) ||
        n != list.size())
      std::abort();
    std::free(l);
  }
  const double sigrl_time = (vesk_bench::now_s() - t_sigrl) / kRequests;

  const std::vector<uint8_t> quote = attest_test::make_quote(1116, 3);
  const double t_report = vesk_bench::now_s();
  for (int i = 0; i < kRequests; ++i) {
    ias_web_service_t client;
    IAS_report r;
    if (!init_ias_web_service(client, s.pki().client_pem, s.fake().base_url()) ||
        !get_ias_report(client, quote.data(), static_cast<uint32_t>(quote.size()), nullptr, 0, nullptr, 0, r))
      std::abort();
  }
  const double report_time = (vesk_bench::now_s() - t_report) / kRequests;

  s.report("attest.tls.handshake.time", get_time * 1e3, "ms");
  s.report("attest.ias.sigrl.rate", 1 / sigrl_time, "requests/s");
  s.report("attest.ias.report.rate", 1 / report_time, "requests/s");
  s.report("attest.ias.sigrl.per_bare_get", sigrl_time / get_time, "x");
  s.report("attest.ias.report.per_bare_get", report_time / get_time, "x");
  return 0;
}
