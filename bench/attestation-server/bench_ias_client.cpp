// The web-service client against the local fake on loopback: a bare HTTPS GET on a new handle,
// and the two requests each on a fresh client, as the Attestation Service makes them.
#include <cstdlib>
#include <vector>

#include "attest_bench.h"

namespace {

// Compares two client requests, fetching a list and getting a report for a quote, with a bare GET
// as the unit of cost. The phases run in turn against the one fake service owned by Setup, each
// giving a mean time that the end turns into rates and ratios.
constexpr int kRequests = 200;

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  attest_bench::Setup s;
  const double get_time = attest_bench::bare_get_time(s, kRequests);

  std::string list(2048, '\0');
  // 31 is odd, so the bytes run through all 256 values, zero included; the length has to come from
  // n.
  for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<char>(i * 31);
  s.fake().set_sigrl("00000a0b", list);
  // The key above is these bytes in reverse order as hex: 0b 0a 00 00 becomes 00000a0b.
  const uint8_t gid[4] = {0x0b, 0x0a, 0, 0};
  const double t_sigrl = vesk_bench::now_s();
  for (int i = 0; i < kRequests; ++i) {
    ias_web_service_t client;
    uint8_t* l = nullptr;
    uint32_t n = 0;
    if (!init_ias_web_service(client, s.pki().client_pem, s.fake().base_url()) || !get_sig_rl(client, gid, l, n) ||
        n != list.size())
      std::abort();
    // The caller owns the returned buffer.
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
