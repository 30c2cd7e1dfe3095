#pragma once
// A run of the floating-point interface as one party of a forked pair: __init with key=value
// arguments (the role and a leased port added), the body, __end, then `after`. Results are
// revealed to both parties on thread 0 and compared there with cleartext arithmetic.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flp/flp_api.h"
#include "support/two_party.h"

namespace vesk_test {

class FlpChecker {
 public:
  // The clear values of element 0 of the first n arrays (both parties call it together).
  FPArray reveal(const std::vector<FPArray>& v, int n);
  std::vector<uint8_t> reveal(const std::vector<BoolArray>& v, int n);
  // Element 0 of the first n arrays against `expect` (+0 and -0 count as equal).
  void floats(const std::string& what, const std::vector<FPArray>& v, const std::vector<float>& expect);
  void bits(const std::string& what, const std::vector<BoolArray>& v, const std::vector<uint8_t>& expect);
  // The clear words of got and of expect, element by element; the vector form takes element 0
  // of every array of got.
  void same_words(const std::string& what, const FPArray& got, const FPArray& expect);
  void same_words(const std::string& what, const std::vector<FPArray>& got, const FPArray& expect);
  // A check of this party alone.
  void local(const std::string& what, bool ok);
  int failures = 0;
};

// Bytes sent by each of the __nt threads since the last mark.
class Traffic {
 public:
  Traffic() { mark(); }
  void mark() {
    for (int t = 0; t < __nt; ++t) before_[t] = iopackArr[t]->get_comm();
  }
  bool sent(int t) const { return iopackArr[t]->get_comm() > before_[t]; }
  bool none() const {
    for (int t = 0; t < __nt; ++t)
      if (sent(t)) return false;
    return true;
  }

 private:
  uint64_t before_[FLP_MAX_THREADS] = {};
};

// Secret shares of the values in the current (__m_bits, __e_bits): entered by ALICE, then both
// parties add the same random masks with opposite signs, so neither share is zero.
std::vector<FPArray> shared_floats(const std::vector<float>& values, uint64_t seed);
// The same in (m_bits, e_bits).
std::vector<FPArray> shared_floats(const std::vector<float>& values, int m_bits, int e_bits, uint64_t seed);
// The same for rows x cols values, row-major, as a tensor of rows.
std::vector<std::vector<FPArray>> shared_matrix(const std::vector<float>& values, int rows, int cols, uint64_t seed);
std::vector<BoolArray> shared_bits(const std::vector<uint8_t>& values, uint64_t seed);
// Re-randomises the shares of element 0 of every array in place.
void reshare(std::vector<FPArray>& v, uint64_t seed);

// The elements of t row after row.
std::vector<FPArray> flatten(const Tensor2& t);

// v rounded to m_bits fraction bits, to nearest, ties to even (m_bits <= 52).
float round_to_width(double v, int m_bits);

// The command line of one party: the program name, r=<role>, port=<port>, then `args`.
std::vector<std::string> command_line(int role, int port, const std::vector<std::string>& args);
// __init on a mutable argv made of the strings.
void init_with(std::vector<std::string> line);

// Forks ALICE and BOB, each running __init(args), `body`, __end and `after`; exit status 0 when
// every check passed.
ProcessPair run_flp(const std::vector<std::string>& args, const std::function<void(FlpChecker&)>& body,
                    const std::function<void(FlpChecker&)>& after = nullptr, seconds timeout = seconds(120));

// A run whose checks must all pass at both parties (exit status 0); the result, for what the
// parties printed.
ProcessPair expect_pass(const std::vector<std::string>& args, const std::function<void(FlpChecker&)>& body,
                        seconds timeout = seconds(120));

// A call that must end the run on both parties (status 1) with `message` on standard error.
void expect_refusal(const std::vector<std::string>& args, const char* message, const std::function<void()>& call);

// Forks ALICE and BOB, each only calling __init(args) (the role and port first unless `args`
// sets them); a run that gets past __init exits with 0.
ProcessPair run_init_only(const std::vector<std::string>& args);

}  // namespace vesk_test
