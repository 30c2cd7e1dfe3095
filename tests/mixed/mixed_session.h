#pragma once
// A run of the mixed-width interface as one party of a forked pair: set the process-wide inputs,
// initialize, run the body, finalize. Results are opened to BOB and checked there against
// cleartext fixed point.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/two_party.h"

namespace vesk_test {

class MixedChecker {
 public:
  // Opens the bw-bit shares to BOB, who compares their signed values with `expect`.
  void values(const std::string& what, const std::vector<uint64_t>& shares, int bw,
              const std::vector<int64_t>& expect);
  void values(const std::string& what, const std::vector<int64_t>& shares, int bw,
              const std::vector<int64_t>& expect);
  // A check of this party alone.
  void local(const std::string& what, bool ok);
  int failures = 0;
};

// bw-bit shares of the values: both parties draw the same masks from `seed`, ALICE keeps the mask
// and BOB the difference.
std::vector<uint64_t> mixed_shares(const std::vector<int64_t>& values, int bw, uint64_t seed);
std::vector<int64_t> signed_shares(const std::vector<int64_t>& values, int bw, uint64_t seed);

// Integer division rounding toward zero by 2^s, and a value reduced to a signed bw-bit number.
int64_t div_toward_zero(int64_t v, int s);
int64_t wrap_signed(int64_t v, int bw);

// Forks ALICE and BOB, each running `body` between initialize and finalize, then `after`.
ProcessPair run_mixed(int threads, const std::function<void(MixedChecker&)>& body,
                      const std::function<void(MixedChecker&)>& after = nullptr);

}  // namespace vesk_test
