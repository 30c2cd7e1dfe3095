// The Attestation Service and the Report Service of the running program, driven by a test enclave
// host and report reader against the fake web service.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "server_fixture.h"
#include "service_threads.h"

namespace attest_test {
namespace {

// Checks the server from outside, through three views: what the host and the reader get on their
// connections, what the program writes to its log, and what the fake web service was asked. Most
// tests register a quote with some keys on one port, then ask the other port for the ID computed
// from those keys, so a record that should not exist shows up as a match. The fixture starts a new
// server and fake for each test, so log counts and stored records begin at nothing. Tests that
// provoke a failure usually end with a good registration, which shows that the service still
// works.
const uint8_t kGid[4] = {0x0b, 0x0a, 0x00, 0x00};

// Starts at seed and steps by 13, cut to a byte: keys_of(200, 3) begins 3, 16, 29. Different seeds
// give a different first byte, so the key lists differ and with them the records. Bytes above 127
// and zeros occur as well, which would expose text handling on the way.
std::string keys_of(size_t n, char seed) {
  std::string k(n, '\0');
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<char>(seed + i * 13);
  return k;
}

class Services : public ServerTest {
 protected:
  void SetUp() override { start_serving(); }
};

TEST_F(Services, ARegistrationIsHandedOutByteExact) {
  const std::string list = keys_of(200, 3);
  // The list is filed under the group ID in reversed byte order: kGid goes out as 0b 0a 00 00 and
  // is looked up as 00000a0b.
  fake_.set_sigrl("00000a0b", list);
  const std::vector<uint8_t> quote = make_quote(1116, 1);
  const std::string keys = keys_of(300, 7);
  const Registration reg = register_enclave(as_port_, kGid, quote, keys);
  EXPECT_EQ(reg.status, 1) << server_->log();
  EXPECT_EQ(std::memcmp(reg.spid, kSpid, 16), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reg.nonce), 16), std::string(16, '\0'));
  EXPECT_EQ(reg.sigrl, list);
  EXPECT_EQ(fake_.last_request_members(), "isvEnclaveQuote") << "neither a manifest nor the nonce is sent";

  // The fake can give the report for a quote again, so the stored body, signature and chain are
  // compared with what was sent, not with a copy taken from the server.
  const FakeIas::Report sent = fake_.report_for(quote);
  for (int round = 0; round < 2; ++round) {  // a second request gets the same bytes
    const Retrieval r = retrieve(rs_port_, tarvel_id_of(keys));
    ASSERT_EQ(r.match, 1);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, sent.body);
    EXPECT_EQ(r.signature, sent.signature);
    EXPECT_EQ(r.cert_chain, sent.cert_chain);
    EXPECT_EQ(r.keys, keys);
    const size_t b = sent.body.size();
    const std::vector<uint8_t> body_len = {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                                           static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)};
    EXPECT_EQ(std::vector<uint8_t>(r.raw.begin(), r.raw.begin() + 4), body_len) << "lengths are big-endian";
    // The keys are the last field: 300 bytes at the end, with their four-byte length just before
    // them. 300 is 0x012c, so the length reads 00 00 01 2c.
    const size_t key_len_at = r.raw.size() - 300 - 4;
    EXPECT_EQ(std::vector<uint8_t>(r.raw.begin() + key_len_at, r.raw.begin() + key_len_at + 4),
              (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x2c}));
  }
  EXPECT_TRUE(server_->wait_for(" Attestation Service: Sending 200 bytes of SigRL\n"));
  EXPECT_TRUE(server_->wait_for(" Attestation Service: New record has been successfully added to the records map!\n"));
  EXPECT_TRUE(server_->wait_for(" Report Service: Sending 300 bytes of Public Keys...\n", 2));
  // The key for the web service is in the settings file but must not reach the log.
  EXPECT_EQ(server_->log().find(pki_.subscription_key), std::string::npos);
}

TEST_F(Services, AnEmptyListGivesSizeZeroAndTheExchangeGoesOn) {
  // No list was set for this group. The host must still get the size field, here zero, or it could
  // not tell where the exchange continues.
  const Registration reg = register_enclave(as_port_, kGid, make_quote(1116, 2), keys_of(64, 1));
  EXPECT_TRUE(reg.got_sigrl);
  EXPECT_EQ(reg.sigrl, "");
  EXPECT_EQ(reg.status, 1);
  EXPECT_EQ(server_->log().find("bytes of SigRL"), std::string::npos);
}

TEST_F(Services, AnEmptyQuoteGetsStatusZeroAndNothingIsStored) {
  const std::string keys = keys_of(64, 2);
  // A quote of zero bytes passes the server's size check, as the 400 in the log shows. The host is
  // told 0 here, a real status byte, unlike the -1 of an exchange that ends without one.
  EXPECT_EQ(register_enclave(as_port_, kGid, {}, keys).status, 0);
  EXPECT_TRUE(server_->wait_for("Quote attestation has failed. Returned status: 400\n"));
  EXPECT_EQ(retrieve(rs_port_, tarvel_id_of(keys)).match, 0);
}

TEST_F(Services, EmptyKeysRegisterOnceAndTheDuplicateGetsNoStatus) {
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 3), "").status, 1);
  const Retrieval r = retrieve(rs_port_, tarvel_id_of(""));
  ASSERT_EQ(r.match, 1);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.keys, "");
  // With no key bytes after it, the length of the keys is the very end of the answer, so the last
  // four bytes must be zero.
  EXPECT_EQ(std::vector<uint8_t>(r.raw.end() - 4, r.raw.end()), std::vector<uint8_t>(4, 0));

  // Taken after the first registration, so any rise would come from the duplicate. The new quote
  // does not matter: the keys alone decide the ID, and that is known before a report is needed.
  const int reports_before = fake_.report_requests();
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 4), "").status, -1);
  EXPECT_TRUE(server_->wait_for("WARNING: tarvel_id already exists!\n"));
  EXPECT_EQ(fake_.report_requests(), reports_before) << "a duplicate asks the web service nothing";
  // The service goes on.
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 5), "other").status, 1);
}

// The third case has a good verdict but a report about another quote, so the verdict alone must
// not be enough to store a record.
TEST_F(Services, AReportThatDoesNotAcceptTheQuoteStoresNothing) {
  const struct {
    const char* what;
    Verdict verdict;
    bool wrong_body;
    const char* message;
  } cases[] = {
      {"group revoked", kGroupRevoked, false, " Attestation Service: IAS report verdict GROUP_REVOKED; nothing stored\n"},
      {"signature invalid", kSignatureInvalid, false,
       " Attestation Service: IAS report verdict SIGNATURE_INVALID; nothing stored\n"},
      {"a quote body that is not this quote's", kOk, true,
       " Attestation Service: IAS report isvEnclaveQuoteBody does not match the quote; nothing stored\n"},
  };
  char seed = 10;
  for (const auto& c : cases) {
    Faults f;
    f.wrong_quote_body = c.wrong_body;
    fake_.set_faults(f);
    // The increment takes effect before the next line: the first case uses keys from seed 10 and
    // quote number 11. Each case has its own keys, so no lookup can find the record of another
    // case.
    const std::string keys = keys_of(64, seed++);
    EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, seed, c.verdict), keys).status, 0) << c.what;
    EXPECT_TRUE(server_->wait_for(c.message)) << c.what;
    EXPECT_EQ(retrieve(rs_port_, tarvel_id_of(keys)).match, 0) << c.what;
  }
  // The same keys register once the report is sound.
  fake_.set_faults({});
  // Seed 10 is the first case's key list. A refusal must leave nothing behind that would make a
  // later attempt look like a duplicate.
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 99), keys_of(64, 10)).status, 1);
}

// Each bound is tried with the largest 32-bit value and with one byte too many: 1048576 + 1 for
// the quote, 65536 + 1 for the keys. The exchange is played by hand because the sizes sent are not
// those of real data. Here cut only selects the field under test: after_quote stops at the quote
// size, none goes on to the keys size.
TEST_F(Services, SizesAboveTheBoundsAreRefusedBeforeAllocating) {
  const struct {
    Cut cut;
    uint32_t quote_size, keys_size;
    const char* message;
  } cases[] = {
      {Cut::after_quote, 0xFFFFFFFFu, 0, "ERROR: quote size 4294967295 exceeds 1048576 bytes\n"},
      {Cut::after_quote, (1u << 20) + 1, 0, "ERROR: quote size 1048577 exceeds 1048576 bytes\n"},
      {Cut::none, 1116, 0xFFFFFFFFu, "ERROR: public_keys size 4294967295 exceeds 65536 bytes\n"},
      {Cut::none, 1116, (64u << 10) + 1, "ERROR: public_keys size 65537 exceeds 65536 bytes\n"},
  };
  for (const auto& c : cases) {
    Conn conn(as_port_);
    uint8_t head[32];
    uint32_t n;
    ASSERT_TRUE(conn.recv(head, 32));
    ASSERT_TRUE(conn.send(kGid, 4));
    // No list is set in this test, so no list bytes follow this size and the quote size can be
    // sent right away.
    ASSERT_TRUE(conn.recv_u32_le(n));
    ASSERT_TRUE(conn.send_u32_le(c.quote_size));
    if (c.cut == Cut::none) {
      const std::vector<uint8_t> q = make_quote(c.quote_size, 1);
      ASSERT_TRUE(conn.send(q.data(), q.size()));
      ASSERT_TRUE(conn.send_u32_le(c.keys_size));
    }
    // Nothing is sent after the oversize number. The server must refuse on the number alone; if it
    // waited for the data, the close would come only with the time limit.
    EXPECT_TRUE(conn.closed_by_peer()) << c.message << ": no status byte";
    EXPECT_TRUE(server_->wait_for(c.message)) << server_->log();
  }
  // The peak covers the whole life of the process, so one check after the loop covers all four
  // cases. It allows 64 MiB, while two of the sizes announced were close to 4 GiB.
  EXPECT_LT(server_->peak_memory_kb(), 64 * 1024) << "nothing near the announced sizes was allocated";
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 7), "after").status, 1);
}

class LargeTransfers : public ServerTest {
 protected:
  // Tens of MiB from the web service take a while on a busy machine, more so under the sanitizers.
  void SetUp() override { start_serving(/*client_timeout_s=*/10, /*ias_timeout_s=*/120); }
};

// The limit is 32 MiB, 33554432 bytes. A failed list ends the exchange before any status, so the
// host sees -1; a failed report comes after the keys and gives 0. A chunked body announces no
// total, so its message is matched without the number in front.
TEST_F(LargeTransfers, AnOversizeResponseBodyStoresNothingAndTheServiceGoesOn) {
  const struct {
    bool report;
    Oversize kind;
    size_t bytes;
    int status;  // what the host gets
    const char* message;
  } cases[] = {
      // Announced sizes first: the peak memory after them shows that nothing of them was kept.
      {false, Oversize::announced, size_t{1} << 30, -1,
       "ERROR: IAS response body of 1073741824 bytes exceeds 33554432 bytes\n"},
      {true, Oversize::announced, size_t{1} << 30, 0,
       "ERROR: IAS response body of 1073741824 bytes exceeds 33554432 bytes\n"},
      {true, Oversize::chunked, size_t{256} << 20, 0, "bytes exceeds 33554432 bytes\n"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    Faults f;
    (c.report ? f.oversize_report : f.oversize_sigrl) = c.kind;
    f.oversize_bytes = c.bytes;
    fake_.set_faults(f);
    const std::string keys = keys_of(64, static_cast<char>(50 + n));
    // The host waits up to 120000 ms, as long as the server may wait for the web service in this
    // fixture. With a shorter wait the host could give up first and report -1 for a case that
    // expects 0.
    EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 50), keys, Cut::none, 120000).status, c.status)
        << c.message;
    ++n;
    // The log keeps the messages of earlier cases, so the nth case needs n of them.
    EXPECT_TRUE(server_->wait_for("bytes exceeds 33554432 bytes\n", n)) << server_->log();
    EXPECT_NE(server_->log().find(c.message), std::string::npos) << c.message;
    EXPECT_TRUE(server_->wait_for(c.report ? " Attestation Service: Failed to get Report from IAS\n"
                                           : "Failed to get SigRL from IAS\n"));
    EXPECT_EQ(retrieve(rs_port_, tarvel_id_of(keys)).match, 0) << c.message;
    // The peak never falls, so it is read after the two announced bodies and before the chunked
    // one, which may fill memory up to the limit before it is refused.
    if (n == 2) {
      EXPECT_LT(server_->peak_memory_kb(), 128 * 1024) << "an announced body was kept";
    }
  }
  fake_.set_faults({});
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 51), keys_of(64, 50)).status, 1);
}

// Hosts with the same keys at once, while the web service is slow: exactly one stores its record,
// every other is the duplicate (the warning, no status byte), and the record is whole.
TEST_F(Services, HostsRegisteringTheSameKeysAtOnceStoreOneRecord) {
  // The early lookup cannot settle this race, since all hosts pass it while no record exists. The
  // insertion itself has to pick one winner.
  constexpr int kHosts = 4;
  Faults f;
  f.delay_ms = 300;  // every lookup comes before any insertion
  fake_.set_faults(f);
  const std::string keys = keys_of(100, 60);
  std::vector<int> status(kHosts);
  std::vector<std::thread> hosts;
  for (int i = 0; i < kHosts; ++i)
    hosts.emplace_back([&, i] {
      // Each host has its own quote, 60 to 63, so the stored report tells whose registration won.
      // Each thread writes only its own element, and the vector is read after the joins, so no
      // lock is needed.
      status[static_cast<size_t>(i)] =
          register_enclave(as_port_, kGid, make_quote(1116, 60u + static_cast<uint32_t>(i)), keys).status;
    });
  for (auto& h : hosts) h.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 1), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), -1), kHosts - 1);
  EXPECT_TRUE(server_->wait_for("WARNING: tarvel_id already exists!\n", kHosts - 1));
  const int winner = static_cast<int>(std::find(status.begin(), status.end(), 1) - status.begin());
  const FakeIas::Report sent = fake_.report_for(make_quote(1116, 60u + static_cast<uint32_t>(winner)));
  const Retrieval r = retrieve(rs_port_, tarvel_id_of(keys));
  ASSERT_EQ(r.match, 1);
  EXPECT_TRUE(r.complete && r.body == sent.body && r.signature == sent.signature && r.keys == keys);
}

// A host that has read the greeting and sends nothing keeps its slot until it closes or its time
// runs out. Reading the 32 bytes proves that each held connection really has a slot.
TEST_F(Services, BeyondTheBoundAConnectionWaitsForAFreeSlot) {
  std::vector<std::unique_ptr<Conn>> held;
  uint8_t head[32];
  for (int i = 0; i < kMaxConnectionsPerService; ++i) {
    held.push_back(std::make_unique<Conn>(as_port_));
    ASSERT_TRUE(held.back()->recv(head, 32)) << "connection " << i << " is served at once";
  }
  // The kernel completes a TCP connect before the program accepts it, so ok() holds here although
  // no thread serves the connection yet.
  Conn waiting(as_port_);
  ASSERT_TRUE(waiting.ok()) << "the connection waits in the backlog";
  pollfd p{waiting.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "no slot is free, so nothing is sent";
  const auto t0 = std::chrono::steady_clock::now();
  held.front()->close();
  ASSERT_TRUE(waiting.recv(head, 32));
  // The time limit for clients is 10 s in this fixture, so an answer within 5 s points to the
  // freed slot.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5))
      << "served once a slot was free, not when the held ones time out";
  EXPECT_EQ(std::memcmp(head, kSpid, 16), 0);
}

TEST_F(Services, HostsThatBreakOffLeaveNoRecordAndTheServiceGoesOn) {
  const struct {
    Cut cut;
    const char* message;
  } cases[] = {
      {Cut::before_gid, "ERROR: failed to recv epid_group_id\n"},
      {Cut::after_sigrl, "ERROR: failed to recv quote_size\n"},
      {Cut::in_quote_size, "ERROR: failed to recv quote_size\n"},
      {Cut::in_quote, "ERROR: failed to recv 1116 bytes for quote\n"},
      {Cut::after_quote, "ERROR: failed to recv public_keys_size\n"},
      {Cut::in_keys, "ERROR: failed to recv 64 bytes for public_keys\n"},
  };
  size_t failures = 0;
  for (const auto& c : cases) {
    const std::string keys = keys_of(64, static_cast<char>(20 + failures));
    const Registration reg = register_enclave(as_port_, kGid, make_quote(1116, 20), keys, c.cut);
    EXPECT_EQ(reg.status, -1);
    ++failures;
    EXPECT_TRUE(server_->wait_for(c.message)) << c.message;
    // Two of the cuts share the quote_size message, which an earlier case may already have logged.
    // The growing count of this second line ties the check to the current case.
    EXPECT_TRUE(server_->wait_for(" Attestation Service: Attestation for connection ", failures)) << c.message;
    EXPECT_EQ(retrieve(rs_port_, tarvel_id_of(keys)).match, 0) << c.message;
  }
  // An exact count: no broken connection may log the line twice.
  EXPECT_EQ(server_->count(" Attestation Service: Attestation for connection "), failures);
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 21), "fine").status, 1);
}

TEST_F(Services, AnUnknownIdGetsZeroAndTheNextRequestIsServed) {
  EXPECT_EQ(retrieve(rs_port_, std::string(32, '\x01')).match, 0);
  EXPECT_TRUE(server_->wait_for("Warning: Tarvel ID wasn't found in SP map\n"));
  EXPECT_TRUE(server_->wait_for(" Report Service: Certification for connection "));
  EXPECT_EQ(retrieve(rs_port_, std::string(32, '\x02')).match, 0);
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 30), "k").status, 1);
  EXPECT_EQ(retrieve(rs_port_, tarvel_id_of("k")).match, 1);
}

class IdleClients : public ServerTest {
 protected:
  void SetUp() override { start_serving(/*client_timeout_s=*/1); }
};

// The log gives the bytes still missing: 4 for the host that sent none of its group ID, and 32 - 3
// = 29 for the reader that sent part of an ID.
TEST_F(IdleClients, AnIdleHostIsCutOffInTimeOnBothPorts) {
  for (int port : {as_port_, rs_port_}) {
    Conn idle(port);
    ASSERT_TRUE(idle.ok());
    const auto t0 = std::chrono::steady_clock::now();
    if (port == as_port_) {
      uint8_t head[32];
      ASSERT_TRUE(idle.recv(head, 32));
    } else {
      ASSERT_TRUE(idle.send("abc", 3));  // part of an ID, then nothing
    }
    EXPECT_TRUE(idle.closed_by_peer());
    const auto waited = std::chrono::steady_clock::now() - t0;
    // t0 is taken after the connect, when the server's second may already be running, so the lower
    // bound is a little under 1 s.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
  const std::string log = server_->log();
  // The first line comes from the read helper and the second from the service that called it, so
  // the pair is matched as one string.
  EXPECT_NE(log.find("Error: Read timed out while left 4 bytes\nERROR: failed to recv epid_group_id\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error: Read timed out while left 29 bytes\nERROR: failed to read tid\n"), std::string::npos);
  EXPECT_EQ(register_enclave(as_port_, kGid, make_quote(1116, 40), "k").status, 1);
}

}  // namespace
}  // namespace attest_test
