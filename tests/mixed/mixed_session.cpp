/*
 * Supplies the arithmetic, the sharing and the process setup for tests of the mixed layers.
 * run_mixed configures each party's globals, connects it and runs the test body with a
 * MixedChecker, whose failure count becomes the exit code. Shares come from a seed known to both
 * parties, so splitting needs no messages, while opening them in the checker needs both.
 */
#include "mixed_session.h"

#include <cstdio>
#include <random>

#include "mixed/mixed_api.h"

namespace vesk_test {
namespace {

// Shifting by 64 is undefined, hence the separate branch.
uint64_t mask(int bw) { return bw >= 64 ? ~0ULL : (1ULL << bw) - 1; }

}  // namespace

// Differs from an arithmetic right shift for negative values: -7 with s = 2 gives -1, not -2. s
// must not be negative.
int64_t div_toward_zero(int64_t v, int s) { return s >= 63 ? 0 : v / (int64_t{1} << s); }

int64_t wrap_signed(int64_t v, int bw) {
  if (bw >= 64) return v;
  const uint64_t top = 1ULL << (bw - 1);
  // Flipping the sign bit and subtracting it extends the sign: for 8 bits, 200 becomes 72 and then
  // -56.
  return static_cast<int64_t>(((static_cast<uint64_t>(v) & mask(bw)) ^ top) - top);
}

void MixedChecker::values(const std::string& what, const std::vector<uint64_t>& shares, int bw,
                          const std::vector<int64_t>& expect) {
  std::vector<uint64_t> in = shares;
  std::vector<int64_t> got(shares.size());
  // Both parties must get here, though only BOB compares, so ALICE's count does not show a wrong
  // value.
  reconstruct(in.data(), got.data(), 1, static_cast<int>(in.size()), bw);
  if (party != BOB) return;
  if (got.size() != expect.size()) {
    std::fprintf(stderr, "%s: %zu values, expected %zu\n", what.c_str(), got.size(), expect.size());
    ++failures;
    return;
  }
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != expect[i]) {
      std::fprintf(stderr, "%s[%zu]: got %lld, expected %lld\n", what.c_str(), i, static_cast<long long>(got[i]),
                   static_cast<long long>(expect[i]));
      ++failures;
    }
}

void MixedChecker::values(const std::string& what, const std::vector<int64_t>& shares, int bw,
                          const std::vector<int64_t>& expect) {
  values(what, std::vector<uint64_t>(shares.begin(), shares.end()), bw, expect);
}

void MixedChecker::local(const std::string& what, bool ok) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what.c_str());
    ++failures;
  }
}

std::vector<uint64_t> mixed_shares(const std::vector<int64_t>& values, int bw, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> own(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t a = rng() & mask(bw);
    // Both draw the same a. For -3 in 8 bits and a = 200, BOB keeps 53, and 200 + 53 = 253 reads
    // as -3.
    own[i] = party == ALICE ? a : (static_cast<uint64_t>(values[i]) - a) & mask(bw);
  }
  return own;
}

std::vector<int64_t> signed_shares(const std::vector<int64_t>& values, int bw, uint64_t seed) {
  const std::vector<uint64_t> w = mixed_shares(values, bw, seed);
  std::vector<int64_t> s(w.size());
  for (size_t i = 0; i < w.size(); ++i) s[i] = wrap_signed(static_cast<int64_t>(w[i]), bw);
  return s;
}

ProcessPair run_mixed(int threads, const std::function<void(MixedChecker&)>& body,
                      const std::function<void(MixedChecker&)>& after) {
  return run_processes(
      [&](int role, int base_port) {
        // The globals must be set before initialize(), which takes no arguments.
        party = role;
        port = base_port;
        address = "127.0.0.1";
        num_threads = threads;
        initialize();
        MixedChecker check;
        body(check);
        finalize();
        if (after) after(check);
        return check.failures == 0 ? 0 : 1;
      },
      seconds(120));
}

}  // namespace vesk_test
