/*
 * Shares known values between two processes and checks what the protocols make of them.
 * field_shares and ring_shares let each party derive its own share from a common seed, without any
 * communication. A test body computes on these shares and hands the result to a Checker, which
 * reveals it to BOB and counts mismatches. run_uniform wraps the body between start-up and end,
 * and turns the count into the exit status of each process.
 */
#include "uniform_session.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "uniform/uniform_api.h"

namespace vesk_test {
namespace {

// Shifting a 64-bit value by 64 is undefined, so full width gets its own case; a bitlength of 32
// gives 0xffffffff.
uint64_t ring_mask() { return bitlength >= 64 ? ~0ULL : (1ULL << bitlength) - 1; }

// A size mismatch counts as one failure and returns, since comparing by index could then read past
// the shorter vector. With allow_one_less, an expected 5 accepts 5 or 4 but not 6.
void compare(const std::string& what, const std::vector<int64_t>& got, const std::vector<int64_t>& expect,
             int& failures, bool allow_one_less = false) {
  if (got.size() != expect.size()) {
    std::fprintf(stderr, "%s: %zu values, expected %zu\n", what.c_str(), got.size(), expect.size());
    ++failures;
    return;
  }
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != expect[i] && !(allow_one_less && got[i] == expect[i] - 1)) {
      std::fprintf(stderr, "%s[%zu]: got %lld, expected %lld\n", what.c_str(), i, static_cast<long long>(got[i]),
                   static_cast<long long>(expect[i]));
      ++failures;
    }
}

}  // namespace

void Checker::field(const std::string& what, const std::vector<uint64_t>& shares, const std::vector<int64_t>& expect) {
  std::vector<long> out(shares.size());
  // The reconstruction takes both parties, so both must reach this call with equally many shares;
  // ALICE's output is not compared.
  funcReconstruct2PCCons(out.data(), shares.data(), static_cast<int>(shares.size()));
  if (party == BOB) compare(what, std::vector<int64_t>(out.begin(), out.end()), expect, failures);
}

// Needs no message from the peer, so one party may call it alone, unlike field and ring.
void Checker::local(const std::string& what, bool ok) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what.c_str());
    ++failures;
  }
}

void Checker::ring(const std::string& what, const std::vector<uint64_t>& shares, const std::vector<int64_t>& expect,
                   bool allow_one_less) {
  // The reveal goes one way: ALICE sends 8 bytes per share and is done, so a wrong result raises
  // only BOB's failure count. BOB waits for as many bytes as his own shares take, so both need the
  // same number of shares.
  if (party == ALICE) {
    io->send_data(shares.data(), 8 * shares.size());
    return;
  }
  std::vector<uint64_t> peer(shares.size());
  io->recv_data(peer.data(), 8 * peer.size());
  std::vector<int64_t> got(shares.size());
  const uint64_t m = ring_mask();
  for (size_t i = 0; i < shares.size(); ++i) {
    const uint64_t v = (peer[i] + shares[i]) & m;
    // The upper half of the ring stands for negative numbers: at 32 bits v = 0xffffffff gives v -
    // m - 1 = -1. At 64 bits the cast alone does this.
    got[i] = (bitlength < 64 && (v >> (bitlength - 1))) ? static_cast<int64_t>(v) - static_cast<int64_t>(m) - 1
                                                        : static_cast<int64_t>(v);
  }
  compare(what, got, expect, failures, allow_one_less);
}

std::vector<uint64_t> field_shares(const std::vector<int64_t>& values, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> own(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t a = rng() % prime_mod;
    // Adding prime_mod before subtracting keeps the unsigned value from wrapping, as a <
    // prime_mod. With modulus 7, value 2 and a = 5, BOB holds (2 + 7 - 5) % 7 = 4, and 5 + 4 = 9
    // is 2 again.
    own[i] = party == ALICE ? a : (getRingElt(values[i]) + prime_mod - a) % prime_mod;
  }
  return own;
}

std::vector<uint64_t> ring_shares(const std::vector<int64_t>& values, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> own(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t a = rng() & ring_mask();
    // Wrapping is harmless here because the modulus is a power of two: at 8 bits, value 3 and a =
    // 5 give 254, and 5 + 254 = 259 masks to 3.
    own[i] = party == ALICE ? a : (static_cast<uint64_t>(values[i]) - a) & ring_mask();
  }
  return own;
}

ProcessPair run_uniform(const UniformRun& run, const std::function<void(Checker&)>& body) {
  return run_processes(
      [&](int role, int base_port) {
        // The directory must change before start-up and end run, so that a results file with a
        // relative path lands in it. Status 97 sets this failure apart from failed checks.
        if (!run.dir.empty() && chdir(run.dir.c_str()) != 0) return 97;
        party = role;
        port = base_port;
        address = "127.0.0.1";
        num_threads = run.threads;
        StartComputation();
        Checker check;
        // The body runs before EndComputation because field and ring checks still talk to the
        // peer.
        body(check);
        EndComputation();
        // The count is reduced to 0 or 1 since an exit status keeps only its low 8 bits, and 256
        // failures would read as success.
        return check.failures == 0 ? 0 : 1;
      },
      seconds(240));
}

}  // namespace vesk_test
