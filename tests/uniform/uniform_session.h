#pragma once
// A run of the uniform interface as one party of a forked pair: set the process-wide inputs, start,
// run the body, end. Results are checked on BOB, to whom the shares are revealed.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/two_party.h"

namespace vesk_test {

// The field's bit length is the program's: this test binary's definition of bitlength (the HE
// layers fix their noise width from it when the program loads).
struct UniformRun {
  int threads = 1;
  std::string dir;  // working directory of both parties, for the results file
};

class Checker {
 public:
  // Reveals the field shares to BOB, who compares their signed values with `expect`.
  void field(const std::string& what, const std::vector<uint64_t>& shares, const std::vector<int64_t>& expect);
  // The same for shares modulo 2^bitlength; with allow_one_less a result may also be expect - 1.
  void ring(const std::string& what, const std::vector<uint64_t>& shares, const std::vector<int64_t>& expect,
            bool allow_one_less = false);
  // A local check of this party.
  void local(const std::string& what, bool ok);
  int failures = 0;
};

// Shares of the signed values: ALICE's uniform in the field, BOB's the difference; both parties
// draw the same stream from `seed` and keep their own share.
std::vector<uint64_t> field_shares(const std::vector<int64_t>& values, uint64_t seed);
std::vector<uint64_t> ring_shares(const std::vector<int64_t>& values, uint64_t seed);

// Forks ALICE and BOB, each running the interface with `body` between start-up and end.
ProcessPair run_uniform(const UniformRun& run, const std::function<void(Checker&)>& body);

}  // namespace vesk_test
