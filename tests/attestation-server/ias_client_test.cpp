// The web-service client end to end against the local fake service over HTTPS, and its header
// parser on its own.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "fake_ias.h"
#include "ias_web_service.h"
#include "test_pki.h"

namespace {

using attest_test::Faults;
using attest_test::FakeIas;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Each test gets a new fake service and reset global settings, while the keys and certificates are
// made once and shared by the suite. The helpers make a new client per call, so a test changes
// g_ias_settings or the fake's faults first and then calls sigrl() or report().
class IasClient : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new attest_test::TempDir;
    pki_ = new attest_test::TestPki(dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    // The settings are global to the process. Clearing them here keeps a short time limit or a
    // wrong key set by one test out of the next.
    g_ias_settings = {};
    g_ias_settings.subscription_key = pki_->subscription_key;
    g_ias_settings.subscription_key_2 = pki_->subscription_key_2;
    g_ias_settings.ca_file = pki_->ca_file;
    g_ias_settings.timeout_s = 10;
    fake_ = std::make_unique<FakeIas>(*pki_);
  }

  bool init(ias_web_service_t& client) {
    // What initialisation prints is dropped, so the text that sigrl() and report() return comes
    // from the request alone and can be compared exactly.
    CaptureStdout();
    const bool ok = init_ias_web_service(client, pki_->client_pem, fake_->base_url());
    GetCapturedStdout();
    return ok;
  }

  // One revocation-list request on a fresh client; out gets what it printed.
  bool sigrl(const uint8_t gid[4], std::string& list, std::string& out) {
    ias_web_service_t client;
    if (!init(client)) return false;
    // Deliberately neither null nor zero: a failing request that left its outputs untouched would
    // be caught by the checks below.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t size = 7;
    CaptureStdout();
    const bool ok = get_sig_rl(client, gid, data, size);
    out = GetCapturedStdout();
    if (!ok) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, 0u);
    }
    EXPECT_EQ(data == nullptr, size == 0) << "an empty list is null, a null list is empty";
    list.assign(reinterpret_cast<const char*>(data), data ? size : 0);
    // The list belongs to the caller, who releases it with free. The bytes have been copied into
    // the string before that.
    std::free(data);
    return ok;
  }

  bool report(const std::vector<uint8_t>& quote, IAS_report& r, std::string& out) {
    ias_web_service_t client;
    if (!init(client)) return false;
    CaptureStdout();
    const bool ok = get_ias_report(client, quote.data(), static_cast<uint32_t>(quote.size()), nullptr, 0, nullptr, 0, r);
    out = GetCapturedStdout();
    if (!ok) {
      // Checked for each failing report in the tests that use this helper, so the single cases
      // need only look at the result and the message.
      EXPECT_TRUE(!r.body && !r.signature && !r.cert_chain) << "nothing is handed over on failure";
    }
    return ok;
  }

  static attest_test::TempDir* dir_;
  static attest_test::TestPki* pki_;
  std::unique_ptr<FakeIas> fake_;
};
attest_test::TempDir* IasClient::dir_ = nullptr;
attest_test::TestPki* IasClient::pki_ = nullptr;

// Read as a little-endian number these bytes are 0x00000a0b, which is why the lists are registered
// under "00000a0b".
const uint8_t kGid[4] = {0x0b, 0x0a, 0x00, 0x00};

TEST_F(IasClient, RevocationLists) {
  std::string big;
  // Since 7 and 256 share no factor, the first 256 characters take every byte value once, with
  // zero at i = 0 and again at i = 256. A list handled as a C string would be cut at once. The 300
  // bytes become 400 Base64 characters, the number received in the mismatch case below.
  for (int i = 0; i < 300; ++i) big += static_cast<char>(i * 7);
  const struct {
    const char* what;
    std::string list;
    Faults faults;
    bool ok;
    const char* message;  // part of what is printed
  } cases[] = {
      {"empty list: content-length 0", "", {}, true, ""},
      {"a Base64 body, zero bytes and all", big, {}, true, ""},
      {"capitalised header names match", big, [] { Faults f; f.capitalised = true; return f; }(), true, ""},
      {"an HTTP/1.0 status line", big, [] { Faults f; f.http10 = true; return f; }(), true, ""},
      {"100 Continue, then 200", big, [] { Faults f; f.interim_continue = true; return f; }(), true, ""},
      {"chunked, without content-length", big, [] { Faults f; f.chunked_sigrl = true; return f; }(), false,
       "ERROR: Failed to retrieve SigRL from IAS. The response has no content-length\n"},
      {"a content-length that differs from the body", big,
       [] { Faults f; f.sigrl_length_mismatch = true; return f; }(), false,
       "ERROR: Failed to retrieve SigRL from IAS. content-length = 405 but 400 bytes received\n"},
  };
  // The fake outlives the rounds, so list and faults are both set anew each time. An empty message
  // is found in any output; for those cases the result and the list carry the check.
  for (const auto& c : cases) {
    fake_->set_sigrl("00000a0b", c.list);
    fake_->set_faults(c.faults);
    std::string list, out;
    EXPECT_EQ(sigrl(kGid, list, out), c.ok) << c.what << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
    if (c.ok) {
      EXPECT_EQ(list, c.list) << c.what;
    }
  }
  EXPECT_EQ(fake_->last_path(), "/sgx/dev/attestation/v3/sigrl/00000a0b") << "little-endian value as 8 hex digits";
}

TEST_F(IasClient, ARevocationListIsDecodedUpToTheFirstCharacterOutsideTheAlphabet) {
  // The fake encodes with padding, so a 4-byte list ends in "==": the decoder stops there.
  fake_->set_sigrl("00000a0b", "abcd");
  // In Base64 "abcd" is "YWJjZA==". The six letters hold 36 bits, four more than the list needs,
  // and neither these nor the padding may come out as a fifth byte.
  std::string list, out;
  ASSERT_TRUE(sigrl(kGid, list, out)) << out;
  EXPECT_EQ(list, "abcd");
}

TEST_F(IasClient, AReportIsHandedOverByteExact) {
  // Run with both spellings of the header names, because the signature and the certificate chain
  // arrive in headers and are lost if a name is not matched.
  for (bool capitalised : {false, true}) {
    Faults f;
    f.capitalised = capitalised;
    fake_->set_faults(f);
    const std::vector<uint8_t> quote = attest_test::make_quote(1116, 5);
    IAS_report r;
    std::string out;
    ASSERT_TRUE(report(quote, r, out)) << out;
    EXPECT_EQ(out, "    New IAS report has been created\n");
    // Compared with what the fake really sent, so a changed, cut or added character in any of the
    // three texts shows up. Parsing the body below then checks that the quote reached the service
    // intact.
    const FakeIas::Report sent = fake_->last_report();
    EXPECT_EQ(sent.body, r.body.get());
    EXPECT_EQ(sent.signature, r.signature.get());
    EXPECT_EQ(sent.cert_chain, r.cert_chain.get());
    Json::Value body;
    std::istringstream is(r.body.get());
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), is, &body, nullptr));
    EXPECT_EQ(body["isvEnclaveQuoteStatus"].asString(), "OK");
    EXPECT_EQ(body["isvEnclaveQuoteBody"].asString(), base64_encode(quote.data(), attest_test::kQuoteBodyBytes));
  }
}

TEST_F(IasClient, ReportResponses) {
  // Takes a plain function pointer, so the lambdas given to it cannot capture anything. Each
  // starts from default faults and switches on just one.
  const auto with = [](void (*set)(Faults&)) {
    Faults f;
    set(f);
    return f;
  };
  const struct {
    const char* what;
    size_t quote_size;
    Faults faults;
    std::string key;  // empty: the right one
    bool ok;
    const char* message;
  } cases[] = {
      {"an empty quote: 400", 0, {}, "", false, "Quote attestation has failed. Returned status: 400\n"},
      {"a wrong subscription key: 401", 1116, {}, "0123456789abcdef0123456789abcdef", false,
       "Quote attestation has failed. Returned status: 401\n"},
      {"no signature header", 1116, with([](Faults& f) { f.no_signature = true; }), "", false,
       "ERROR: IAS report response has no x-iasreport-signature header\n"},
      {"no certificate header", 1116, with([](Faults& f) { f.no_certificate = true; }), "", false,
       "ERROR: IAS report response has no x-iasreport-signing-certificate header\n"},
      {"a 2000-character signature", 1116, with([](Faults& f) { f.long_signature = true; }), "", false,
       "ERROR: header x-iasreport-signature of 2000 bytes exceeds 1999 bytes\n"},
      {"a 4000-character certificate", 1116, with([](Faults& f) { f.long_certificate = true; }), "", false,
       "ERROR: header x-iasreport-signing-certificate of 4000 bytes exceeds 3999 bytes\n"},
      {"a 40-character request-id is cut, not refused", 1116, with([](Faults& f) { f.long_request_id = true; }), "",
       true, "    New IAS report has been created\n"},
      {"an HTTP/1.0 status line", 1116, with([](Faults& f) { f.http10 = true; }), "", true,
       "    New IAS report has been created\n"},
      {"100 Continue, then 200", 1116, with([](Faults& f) { f.interim_continue = true; }), "", true,
       "    New IAS report has been created\n"},
  };
  for (const auto& c : cases) {
    fake_->set_faults(c.faults);
    // Set in every round, before report() makes its client; otherwise the wrong key of the second
    // case would stay in force for the cases after it.
    g_ias_settings.subscription_key = c.key.empty() ? pki_->subscription_key : c.key;
    IAS_report r;
    std::string out;
    EXPECT_EQ(report(attest_test::make_quote(c.quote_size, 9), r, out), c.ok) << c.what << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << "\n" << out;
    // A header that is too long stops the transfer itself, so the general send failure is printed
    // as well. A missing header is noticed without that second message being required here.
    if (std::string(c.message).find("exceeds") != std::string::npos) {
      EXPECT_NE(out.find("ERROR: send_to_ias has failed\n"), std::string::npos) << c.what;
    }
  }
}

// Bodies far above the bound, announced or chunked, on either request: the request fails with the
// bound's message, nothing is handed over, and the client stops reading instead of buffering.
TEST_F(IasClient, AResponseBodyAboveTheBoundFailsTheRequestEarly) {
  constexpr size_t kBound = IAS_RESPONSE_BODY_MAX_LEN;
  // 256 MiB, eight times the bound of 32 MiB, so that a client which reads everything differs
  // clearly from one that stops.
  constexpr size_t kOffered = size_t{256} << 20;
  g_ias_settings.timeout_s = 120;  // tens of MiB take a while on a busy machine, more so under the sanitizers
  // N from "ERROR: IAS response body of N bytes exceeds 33554432 bytes\n" in out; 0 when absent.
  const auto reported = [](const std::string& out) -> unsigned long long {
    // The whole sentence has to match, not just a number. For "... body of 33554433 bytes exceeds
    // 33554432 bytes" the digits end before " bytes", the tail fits and 33554433 is returned.
    // Without digits or with another tail the result is 0, which the caller treats as a failure.
    const std::string head = "ERROR: IAS response body of ", tail = " bytes exceeds 33554432 bytes\n";
    const size_t at = out.find(head);
    if (at == std::string::npos) return 0;
    const size_t digits = at + head.size();
    size_t end = digits;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end == digits || out.compare(end, tail.size(), tail) != 0) return 0;
    return std::stoull(out.substr(digits, end - digits));
  };
  // The announced sizes test the limit from the header alone, one of them just a single byte above
  // it. The chunked ones give no length, so the limit can only be noticed while the body is
  // arriving.
  const struct {
    const char* what;
    bool report;
    attest_test::Oversize kind;
    size_t bytes;
  } cases[] = {
      {"a revocation list announcing 1 GiB", false, attest_test::Oversize::announced, size_t{1} << 30},
      {"a revocation list chunked past the bound", false, attest_test::Oversize::chunked, kOffered},
      {"a report announcing one byte above the bound", true, attest_test::Oversize::announced, kBound + 1},
      {"a report chunked past the bound", true, attest_test::Oversize::chunked, kOffered},
  };
  for (const auto& c : cases) {
    Faults f;
    (c.report ? f.oversize_report : f.oversize_sigrl) = c.kind;
    f.oversize_bytes = c.bytes;
    fake_->set_faults(f);
    // The fake's counter runs on over all cases, so each round works with the difference.
    const size_t sent_before = fake_->oversize_bytes_sent();
    std::string out, list;
    IAS_report r;
    EXPECT_FALSE(c.report ? report(attest_test::make_quote(1116, 3), r, out) : sigrl(kGid, list, out)) << c.what;
    const unsigned long long n = reported(out);
    ASSERT_NE(n, 0u) << c.what << "\n" << out;
    // An announced length is refused as it stands, so the message repeats it: 1073741824 for 1
    // GiB. A chunked body is refused at the piece that crosses the bound, and libcurl hands over
    // at most CURL_MAX_WRITE_SIZE bytes at a time, which limits how far above the bound the number
    // can be.
    if (c.kind == attest_test::Oversize::announced) {
      EXPECT_EQ(n, c.bytes) << c.what;
    } else {
      EXPECT_GT(n, kBound) << c.what;
      EXPECT_LE(n, kBound + CURL_MAX_WRITE_SIZE) << c.what << ": stopped at the first piece past the bound";
    }
    EXPECT_NE(out.find("ERROR: send_to_ias has failed\n"), std::string::npos) << c.what;
    // Measured at the sender, whose count includes data still in socket buffers that the client
    // never read. The chunked limit of 128 MiB leaves room for that and is still half of what is
    // offered.
    const size_t sent = fake_->oversize_bytes_sent() - sent_before;
    EXPECT_LT(sent, c.kind == attest_test::Oversize::announced ? kBound : 4 * kBound)
        << c.what << ": the client read on after the bound";
  }
}

TEST(IasBodyBound, TheLastByteWithinTheBoundIsTakenAndTheNextRefused) {
  ias_report_container_t c;
  // One byte of room for a first piece of 4096 bytes, so the handler has to grow the buffer. It
  // comes from malloc because it is resized with realloc.
  c.data = static_cast<char*>(std::malloc(1));
  c.capacity = 1;
  std::string piece(4096, 'x');
  // Fill to 10 bytes below the bound without sending 32 MiB through the handler.
  ASSERT_EQ(ias_report_body_handler(&piece[0], 1, piece.size(), &c), piece.size());
  // The size set below is the bound less 10, and one more byte is needed for the zero written at
  // c.data[c.size], which makes the bound less 9.
  char* grown = static_cast<char*>(std::realloc(c.data, IAS_RESPONSE_BODY_MAX_LEN - 9));
  ASSERT_NE(grown, nullptr);
  c.data = grown;
  c.capacity = c.size = IAS_RESPONSE_BODY_MAX_LEN - 10;
  c.data[c.size] = 0;
  CaptureStdout();
  // Ten bytes bring the size to exactly 33554432, which is allowed. One more would make 33554433,
  // so the handler returns 0; to libcurl a count other than the one offered means that the
  // transfer must stop.
  EXPECT_EQ(ias_report_body_handler(&piece[0], 1, 10, &c), 10u);
  EXPECT_EQ(c.size, IAS_RESPONSE_BODY_MAX_LEN);
  EXPECT_EQ(c.data[c.size], 0);
  EXPECT_EQ(ias_report_body_handler(&piece[0], 1, 1, &c), 0u);
  EXPECT_EQ(GetCapturedStdout(), "ERROR: IAS response body of 33554433 bytes exceeds 33554432 bytes\n");
  EXPECT_EQ(c.size, IAS_RESPONSE_BODY_MAX_LEN) << "nothing of the refused piece is kept";
  // Only the first 4096 bytes were ever written through the handler. The stretch after them was
  // skipped by setting the size and has no defined content to compare.
  EXPECT_EQ(std::string(c.data, 4096), piece);
}

TEST_F(IasClient, ARevocationListWithAWrongKeyIsRefusedWithTheStatus) {
  // 32 hexadecimal digits like a real key, so the form is right and only the value is wrong.
  g_ias_settings.subscription_key = "ffffffffffffffffffffffffffffffff";
  std::string list, out;
  EXPECT_FALSE(sigrl(kGid, list, out));
  EXPECT_EQ(out, "ERROR: Failed to retrieve SigRL from IAS. report status = 401\n");
}

TEST_F(IasClient, AHungServiceEndsInTheTimeLimit) {
  // The reply would come after 4 seconds and the client gives up after 1. The check for less than
  // 3 seconds lies between the two, so it passes only if the limit ended the request and not the
  // late reply.
  g_ias_settings.timeout_s = 1;
  Faults f;
  f.delay_ms = 4000;
  fake_->set_faults(f);
  std::string list, out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sigrl(kGid, list, out));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(out, "ERROR: curl_easy_perform() failed: Timeout was reached\nERROR: send_to_ias has failed\n");
}

TEST_F(IasClient, AServerCertificateFromAnotherCaFailsVerification) {
  fake_ = std::make_unique<FakeIas>(*pki_, /*untrusted_certificate=*/true);
  std::string list, out;
  EXPECT_FALSE(sigrl(kGid, list, out));
  EXPECT_NE(out.find("ERROR: curl_easy_perform() failed: "), std::string::npos) << out;
  // The handshake fails before any HTTP is sent, so the service must not have seen a request, nor
  // the key that goes with it.
  EXPECT_EQ(fake_->sigrl_requests(), 0);
}

TEST_F(IasClient, OneClientServesBothRequestsAndNeverPrintsTheKey) {
  fake_->set_sigrl("00000a0b", "revoked");
  // The helpers are not used here: both requests have to go through one client, and the capture
  // has to span initialisation too, since the key could be printed there as well.
  ias_web_service_t client;
  CaptureStdout();
  ASSERT_TRUE(init_ias_web_service(client, pki_->client_pem, fake_->base_url()));
  uint8_t* list = nullptr;
  uint32_t size = 0;
  EXPECT_TRUE(get_sig_rl(client, kGid, list, size));
  std::free(list);
  const std::vector<uint8_t> quote = attest_test::make_quote(600, 1);
  IAS_report r;
  EXPECT_TRUE(get_ias_report(client, quote.data(), 600, nullptr, 0, nullptr, 0, r));
  const std::string out = GetCapturedStdout();
  // Comparing the whole output also shows that the successful revocation-list request prints
  // nothing of its own.
  EXPECT_EQ(out, "This is the certificate path this is being used here - " + pki_->client_pem +
                     "\n    Curl initialized successfully\n    New IAS report has been created\n");
  EXPECT_EQ(out.find(pki_->subscription_key), std::string::npos);
  EXPECT_EQ(fake_->sigrl_requests(), 1);
  EXPECT_EQ(fake_->report_requests(), 1);
}

TEST_F(IasClient, TheStandAloneRequestUsesTheSecondKey) {
  // This request takes a full URL and no client object, so no client certificate is passed in and
  // the fake is told not to ask for one.
  fake_ = std::make_unique<FakeIas>(*pki_, false, /*require_client_cert=*/false);
  fake_->accept_key(pki_->subscription_key_2);
  CaptureStdout();
  EXPECT_TRUE(new_ias_spec_get_sig_rl(fake_->base_url() + "sigrl/00000a0b"));
  GetCapturedStdout();
  EXPECT_EQ(fake_->sigrl_requests(), 1);
}

TEST(IasRequestBody, CarriesTheQuoteAndExactlyTheNonceBytes) {
  // The expected texts can be worked out by hand: ff 00 is 111111 110000 0000 in groups of six
  // bits, the last filled up with zeros, which gives "/", "w", "A" and one "=" of padding.
  const uint8_t quote[4] = {1, 2, 3, 4}, manifest[2] = {0xff, 0};
  const char nonce[] = "0123456789abcdefTRAILING";  // no terminator after the 16 bytes
  Json::Value v;
  std::istringstream plain(create_json_for_ias(quote, 4, nullptr, 0, nullptr, 0));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), plain, &v, nullptr));
  // A missing manifest or nonce has to be left out of the object altogether, not sent as an empty
  // member.
  EXPECT_EQ(v.getMemberNames(), std::vector<std::string>{"isvEnclaveQuote"});
  EXPECT_EQ(v["isvEnclaveQuote"].asString(), "AQIDBA==");
  // The nonce is passed with length 16. Code that looked for a terminator instead would carry on
  // into "TRAILING".
  std::istringstream full(create_json_for_ias(quote, 4, manifest, 2, reinterpret_cast<const uint8_t*>(nonce), 16));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), full, &v, nullptr));
  EXPECT_EQ(v["pseManifest"].asString(), "/wA=");
  EXPECT_EQ(v["nonce"].asString(), "0123456789abcdef");
}

TEST(IasHeaderParser, ReadsTheLinesItKnowsInAnyLetterCase) {
  // Each pair straddles a limit: the longest value that is kept and the first that is refused.
  const std::string sig1999(1999, 's'), sig2000(2000, 's'), cert3999(3999, 'c'), cert4000(4000, 'c');
  // Unknown lines and unreadable numbers are passed over with the fields unchanged, while a length
  // that is too large ends the transfer: 33554433 is still stored, 99999999999 does not fit an int
  // and leaves -1. A request-id is cut to 31 characters, a signature ends at the first space, and
  // an empty one stays null.
  const struct {
    std::string line;
    bool taken;  // false: the parser ends the transfer
    int status, content_length;
    bool has_length;
    const char *request_id, *signature, *cert;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, 200, 0, false, nullptr, nullptr, nullptr},
      {"HTTP/1.0 404 Not Found\r\n", true, 404, 0, false, nullptr, nullptr, nullptr},
      {"http/1.1 100 Continue\r\n", true, 100, 0, false, nullptr, nullptr, nullptr},
      {"HTTP/2 200\r\n", true, 0, 0, false, nullptr, nullptr, nullptr},
      {"content-length: 12\r\n", true, 0, 12, true, nullptr, nullptr, nullptr},
      {"Content-Length:7\r\n", true, 0, 7, true, nullptr, nullptr, nullptr},
      {"CONTENT-LENGTH: -3\r\n", true, 0, -3, true, nullptr, nullptr, nullptr},
      {"content-length: 99999999999\r\n", false, 0, -1, true, nullptr, nullptr, nullptr},
      {"content-length: 33554432\r\n", true, 0, 33554432, true, nullptr, nullptr, nullptr},
      {"content-length: 33554433\r\n", false, 0, 33554433, true, nullptr, nullptr, nullptr},
      {"content-length: abc\r\n", true, 0, 0, false, nullptr, nullptr, nullptr},
      {"content-lengthy: 5\r\n", true, 0, 0, false, nullptr, nullptr, nullptr},
      {"Request-ID: 0123456789012345678901234567890123456789\r\n", true, 0, 0, false,
       "0123456789012345678901234567890", nullptr, nullptr},
      {"x-iasreport-signature: abc def\r\n", true, 0, 0, false, nullptr, "abc", nullptr},
      {"X-IASReport-Signature: " + sig1999 + "\r\n", true, 0, 0, false, nullptr, sig1999.c_str(), nullptr},
      {"x-iasreport-signature: " + sig2000 + "\r\n", false, 0, 0, false, nullptr, nullptr, nullptr},
      {"x-iasreport-signing-certificate: " + cert3999 + "\r\n", true, 0, 0, false, nullptr, nullptr, cert3999.c_str()},
      {"x-iasreport-signing-certificate: " + cert4000 + "\r\n", false, 0, 0, false, nullptr, nullptr, nullptr},
      {"x-iasreport-signature: \r\n", true, 0, 0, false, nullptr, nullptr, nullptr},
      {"\r\n", true, 0, 0, false, nullptr, nullptr, nullptr},
  };
  // Building a string from a null pointer is not allowed, so null gets a text of its own, which
  // also keeps it distinct from an empty value.
  const auto str = [](const char* p) { return std::string(p ? p : "(null)"); };
  for (const auto& c : cases) {
    // A new record per line, so the fields a case does not mention are compared with their initial
    // values.
    ias_report_header_t r;
    std::string line = c.line;
    CaptureStdout();
    const size_t taken = ias_report_header_parser(&line[0], 1, line.size(), &r);
    GetCapturedStdout();
    // The parser follows libcurl's rule for header callbacks: returning the full size means go on,
    // and 0 here means stop.
    EXPECT_EQ(taken, c.taken ? line.size() : 0u) << c.line;
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.content_length, c.content_length) << c.line;
    EXPECT_EQ(r.has_content_length, c.has_length) << c.line;
    EXPECT_EQ(str(r.request_id), str(c.request_id)) << c.line;
    EXPECT_EQ(str(r.signature), str(c.signature)) << c.line;
    EXPECT_EQ(str(r.signing_cert), str(c.cert)) << c.line;
  }
}

TEST(IasHeaderParser, ALaterValueReplacesTheEarlierOne) {
  ias_report_header_t r;
  // The second value is longer than the first, so the result would show a buffer kept at the old
  // length as well as a value that was appended.
  std::string a = "x-iasreport-signature: first\r\n", b = "x-iasreport-signature: second\r\n";
  ias_report_header_parser(&a[0], 1, a.size(), &r);
  ias_report_header_parser(&b[0], 1, b.size(), &r);
  EXPECT_STREQ(r.signature, "second");
}

}  // namespace
