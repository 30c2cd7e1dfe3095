// Load and fault test of the running server: many clients at once, good and bad, fast and slow.
// Afterwards both services answer, every registration that got status 1 is retrievable
// byte-exact, nothing else was stored, and the server's peak memory stayed small.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "server_fixture.h"

namespace attest_test {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr int kRegistrations = 400;
constexpr int kRetrievals = 2000;
constexpr int kMalformed = 200;
constexpr int kSlow = 20;

enum class Job { registration, retrieval, malformed, slow };

std::string keys_for(int i) { return "enclave keys " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'k'); }

class Load : public ServerTest {
 protected:
  void SetUp() override { start_serving(/*client_timeout_s=*/1); }
};

TEST_F(Load, ManyClientsGoodAndBadLeaveOnlyTheirRegistrations) {
  const uint8_t gid[4] = {1, 2, 3, 4};
  fake_.set_sigrl("04030201", std::string(100, '\x5a'));
  std::vector<Job> jobs;
  jobs.insert(jobs.end(), kRegistrations, Job::registration);
  jobs.insert(jobs.end(), kRetrievals, Job::retrieval);
  jobs.insert(jobs.end(), kMalformed, Job::malformed);
  jobs.insert(jobs.end(), kSlow, Job::slow);
  std::mt19937 rng(12345);
  std::shuffle(jobs.begin(), jobs.end(), rng);

  // Registration i uses keys_for(i); every tenth has a revoked group and must not be stored.
  std::vector<int> status(kRegistrations, -2);
  std::atomic<int> next_job{0}, next_registration{0}, next_malformed{0};
  std::atomic<int> registered{0}, retrieved_ok{0}, retrieval_errors{0};
  std::mutex m;
  std::vector<int> done;  // registrations with status 1, for the retrievals
  const auto deadline = clock_type::now() + std::chrono::seconds(50);

  const auto worker = [&](int thread) {
    std::mt19937 r(static_cast<uint32_t>(thread) * 7919u + 1);
    for (int j; (j = next_job++) < static_cast<int>(jobs.size()) && clock_type::now() < deadline;) {
      switch (jobs[static_cast<size_t>(j)]) {
        case Job::registration: {
          const int i = next_registration++;
          const Verdict v = i % 10 == 9 ? kGroupRevoked : kOk;
          const Registration reg =
              register_enclave(as_port_, gid, make_quote(1116, static_cast<uint32_t>(i), v), keys_for(i));
          std::lock_guard<std::mutex> g(m);
          status[static_cast<size_t>(i)] = reg.status;
          if (reg.status == 1) done.push_back(i), ++registered;
          break;
        }
        case Job::retrieval: {
          int i = -1;
          {
            std::lock_guard<std::mutex> g(m);
            if (!done.empty()) i = done[r() % done.size()];
          }
          const Retrieval got = retrieve(rs_port_, i < 0 ? std::string(32, 'u') : tarvel_id_of(keys_for(i)));
          if (i < 0 ? got.match == 0 : got.match == 1 && got.complete && got.keys == keys_for(i))
            ++retrieved_ok;
          else
            ++retrieval_errors;
          break;
        }
        case Job::malformed: {
          const int k = next_malformed++;
          const int port = k % 2 ? rs_port_ : as_port_;
          Conn c(port);
          if (k % 4 < 2) {  // random bytes, then hang up
            std::string junk(static_cast<size_t>(r() % 64), '\0');
            for (char& ch : junk) ch = static_cast<char>(r());
            if (port == as_port_) {
              uint8_t head[32];
              if (!c.recv(head, 32)) break;
            }
            c.send(junk.data(), junk.size());
          } else if (port == as_port_) {  // sizes of 0xFFFFFFFF, or a cut after some step
            const int cut = k % 8;
            const std::string keys = "malformed " + std::to_string(k);
            if (cut == 2) {
              uint8_t head[32];
              uint32_t n;
              if (!c.recv(head, 32) || !c.send(gid, 4) || !c.recv_u32_le(n)) break;
              std::string skip(n, '\0');
              if (n && !c.recv(&skip[0], n)) break;
              c.send_u32_le(0xFFFFFFFFu);
            } else {
              c.close();
              register_enclave(as_port_, gid, make_quote(1116, 100000u + static_cast<uint32_t>(k)), keys,
                               static_cast<Cut>(1 + (k / 8) % 7));
            }
          } else {
            c.send("\x00\x01", 2);  // a cut Tarvel ID
          }
          c.close();
          break;
        }
        case Job::slow: {  // a byte a second, until the server gives up
          Conn c(next_malformed++ % 2 ? rs_port_ : as_port_);
          for (int b = 0; b < 4 && c.send("\x01", 1); ++b) std::this_thread::sleep_for(std::chrono::seconds(1));
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  ASSERT_LT(clock_type::now(), deadline) << "the load did not finish in time";

  EXPECT_EQ(retrieval_errors, 0);
  EXPECT_EQ(retrieved_ok, kRetrievals);
  EXPECT_GT(registered, kRegistrations / 2);
  for (int i = 0; i < kRegistrations; ++i) {
    const Retrieval got = retrieve(rs_port_, tarvel_id_of(keys_for(i)));
    if (status[static_cast<size_t>(i)] == 1) {
      const FakeIas::Report sent = fake_.report_for(make_quote(1116, static_cast<uint32_t>(i)));
      ASSERT_EQ(got.match, 1) << i;
      EXPECT_TRUE(got.complete && got.body == sent.body && got.signature == sent.signature &&
                  got.cert_chain == sent.cert_chain && got.keys == keys_for(i))
          << i;
    } else {
      EXPECT_EQ(got.match, 0) << "registration " << i << " got status " << status[static_cast<size_t>(i)];
      if (i % 10 == 9) {
        EXPECT_EQ(status[static_cast<size_t>(i)], 0) << "a revoked group gets status 0";
      }
    }
  }
  for (int k = 0; k < kMalformed; ++k)
    EXPECT_EQ(retrieve(rs_port_, tarvel_id_of("malformed " + std::to_string(k))).match, 0) << k;
  EXPECT_EQ(register_enclave(as_port_, gid, make_quote(1116, 999999), "the last one").status, 1);
  EXPECT_TRUE(server_->running());
  const long peak = server_->peak_memory_kb();
  RecordProperty("server_peak_memory_kb", static_cast<int>(peak));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 256 * 1024) << "VmHWM in kB";
}

}  // namespace
}  // namespace attest_test
