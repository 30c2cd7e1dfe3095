// Load and fault test of the running server: many clients at once, good and bad, fast and slow.
// Afterwards both services answer, every registration that got status 1 is retrievable
// byte-exact, nothing else was stored, and the server's peak memory stayed small. Idle
// connections held open on both ports delay no good client.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "server_fixture.h"
#include "support/sanitizer.h"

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

// Idle connections on each port, held open throughout: they send nothing and take what the
// server sends, and each one that the server closes (its time limit) is replaced at once.
class IdleHolder {
 public:
  IdleHolder(const std::vector<int>& ports, int per_port) {
    for (int port : ports)
      for (int i = 0; i < per_port; ++i) open(port);
    thread_ = std::thread([this] { hold(); });
  }
  ~IdleHolder() { stop(); }

  // Waits until every connection on port has received at least `bytes`: the server serves them
  // all at once.
  bool all_received(int port, size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m_);
    return changed_.wait_for(g, timeout, [&] {
      for (const Idle& c : idle_)
        if (c.port == port && c.received < bytes) return false;
      return true;
    });
  }
  int replaced() {
    std::lock_guard<std::mutex> g(m_);
    return replaced_;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Idle {
    int port;
    std::unique_ptr<Conn> conn;
    size_t received = 0;
  };

  void open(int port) { idle_.push_back({port, std::make_unique<Conn>(port), 0}); }

  void hold() {
    while (!stop_) {
      std::vector<pollfd> fds;
      {
        std::lock_guard<std::mutex> g(m_);
        for (const Idle& c : idle_) fds.push_back({c.conn->fd(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard<std::mutex> g(m_);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[256];
        const ssize_t r = ::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (r > 0) {
          idle_[i].received += static_cast<size_t>(r);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          idle_[i] = {idle_[i].port, std::make_unique<Conn>(idle_[i].port), 0};
          ++replaced_;
        }
      }
      changed_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;
  int replaced_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Under the sanitizers every TLS handshake takes several times as long; that run checks memory,
// not speed, and a service held by idle connections still fails it plainly.
#ifdef VESK_SANITIZED
constexpr auto kServedWithin = std::chrono::seconds(4);
#else
constexpr auto kServedWithin = std::chrono::seconds(1);
#endif

class IdleLoad : public ServerTest {
 protected:
  // Long enough that the idle connections are not cut off in the middle of the good clients'
  // run, short enough that a service held by them would show plainly.
  void SetUp() override { start_serving(/*client_timeout_s=*/2); }
};

TEST_F(IdleLoad, IdleConnectionsDelayNoGoodClient) {
  constexpr int kIdle = 12, kGood = 100, kClientThreads = 4;
  constexpr int kWaitMs = 5000;  // a good client that waits longer has failed anyway
  const uint8_t gid[4] = {5, 0, 0, 0};
  const auto keys = [](int i) { return "good client " + std::to_string(i); };
  const auto quote = [](int i) { return make_quote(1116, 700000u + static_cast<uint32_t>(i)); };

  IdleHolder idle({as_port_, rs_port_}, kIdle);
  // The attestation port greets each connection with 32 bytes, so this shows all of its idle
  // connections in service at once.
  EXPECT_TRUE(idle.all_received(as_port_, 32, std::chrono::seconds(5)))
      << "the idle connections are not all served at once";

  std::vector<int> status(kGood, -2), match(kGood, -2);
  std::vector<clock_type::duration> reg_wait(kGood), ret_wait(kGood);
  std::atomic<int> next{0};
  const auto deadline = clock_type::now() + std::chrono::seconds(30);
  const auto client = [&] {
    for (int i; (i = next++) < kGood && clock_type::now() < deadline;) {
      const auto t0 = clock_type::now();
      status[static_cast<size_t>(i)] = register_enclave(as_port_, gid, quote(i), keys(i), Cut::none, kWaitMs).status;
      const auto t1 = clock_type::now();
      const Retrieval got = retrieve(rs_port_, tarvel_id_of(keys(i)), kWaitMs);
      ret_wait[static_cast<size_t>(i)] = clock_type::now() - t1;
      reg_wait[static_cast<size_t>(i)] = t1 - t0;
      match[static_cast<size_t>(i)] = got.match == 1 && got.complete && got.keys == keys(i) ? 1 : got.match;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) threads.emplace_back(client);
  for (auto& t : threads) t.join();
  const int replaced = idle.replaced();
  idle.stop();

  clock_type::duration worst{};
  for (int i = 0; i < kGood; ++i) {
    const size_t k = static_cast<size_t>(i);
    EXPECT_EQ(status[k], 1) << "registration " << i;
    EXPECT_EQ(match[k], 1) << "retrieval " << i;
    EXPECT_LT(reg_wait[k], kServedWithin) << "registration " << i << " waited "
                                          << std::chrono::duration<double>(reg_wait[k]).count() << " s";
    EXPECT_LT(ret_wait[k], kServedWithin) << "retrieval " << i << " waited "
                                          << std::chrono::duration<double>(ret_wait[k]).count() << " s";
    worst = std::max({worst, reg_wait[k], ret_wait[k]});
  }
  RecordProperty("worst_wait_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
  RecordProperty("idle_connections_replaced", replaced);
  // No record was lost: each is there, byte-exact, once the load is over.
  for (int i = 0; i < kGood; ++i) {
    const Retrieval got = retrieve(rs_port_, tarvel_id_of(keys(i)));
    const FakeIas::Report sent = fake_.report_for(quote(i));
    ASSERT_EQ(got.match, 1) << i;
    EXPECT_TRUE(got.complete && got.body == sent.body && got.signature == sent.signature &&
                got.cert_chain == sent.cert_chain && got.keys == keys(i))
        << i;
  }
  EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace attest_test
