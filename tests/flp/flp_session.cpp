/*
 * Runs a test body as ALICE and BOB in two forked processes and compares the revealed results with
 * cleartext ones. A run builds each party's command line, hands it to __init, runs the body with a
 * fresh FlpChecker, calls __end and turns the checker's failure count into the exit status that
 * the parent tests. Inputs enter as ALICE's values and are then masked with numbers drawn from a
 * common seed. Since a reveal is a joint step, both parties have to make the same calls in the
 * same order.
 */
#include "flp_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

namespace vesk_test {
namespace {

// 64 bits are split off because shifting a 64-bit value by 64 is undefined.
uint64_t mask(int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

}  // namespace

FPArray FlpChecker::reveal(const std::vector<FPArray>& v, int n) {
  // Joining the one-element pieces first lets a single output call open all n values.
  std::vector<FPArray> first;
  for (int k = 0; k < n; ++k) first.push_back(v[k].subset(0, 1));
  return __fp_op->output(PUBLIC, concat(first));
}

std::vector<uint8_t> FlpChecker::reveal(const std::vector<BoolArray>& v, int n) {
  std::vector<BoolArray> first;
  for (int k = 0; k < n; ++k) first.push_back(v[k].subset(0, 1));
  const BoolArray r = __bool_op->output(PUBLIC, concat(first));
  return std::vector<uint8_t>(r.data, r.data + r.size);
}

void FlpChecker::floats(const std::string& what, const std::vector<FPArray>& v, const std::vector<float>& expect) {
  const std::vector<float> got = reveal(v, static_cast<int>(expect.size())).get_native_type<float>();
  // A NaN result counts as a mismatch, because it compares unequal to everything.
  for (size_t k = 0; k < expect.size(); ++k)
    if (!(got[k] == expect[k])) {
      std::fprintf(stderr, "%s[%zu]: got %a (%g), expected %a (%g)\n", what.c_str(), k, got[k], got[k], expect[k],
                   expect[k]);
      ++failures;
    }
}

void FlpChecker::bits(const std::string& what, const std::vector<BoolArray>& v, const std::vector<uint8_t>& expect) {
  const std::vector<uint8_t> got = reveal(v, static_cast<int>(expect.size()));
  for (size_t k = 0; k < expect.size(); ++k)
    if (got[k] != expect[k]) {
      std::fprintf(stderr, "%s[%zu]: got %d, expected %d\n", what.c_str(), k, got[k], expect[k]);
      ++failures;
    }
}

// Compares the s, z, m and e words rather than float values, so zeros of opposite sign differ
// here. It stops at the first differing element, so one call adds at most one failure.
void FlpChecker::same_words(const std::string& what, const FPArray& got, const FPArray& expect) {
  const FPArray g = __fp_op->output(PUBLIC, got);
  const FPArray e = __fp_op->output(PUBLIC, expect);
  if (g.size != e.size) return local(what + " sizes", false);
  for (int k = 0; k < g.size; ++k)
    if (g.s[k] != e.s[k] || g.z[k] != e.z[k] || g.m[k] != e.m[k] || g.e[k] != e.e[k]) {
      local(what + " element " + std::to_string(k), false);
      return;
    }
}

void FlpChecker::same_words(const std::string& what, const std::vector<FPArray>& got, const FPArray& expect) {
  std::vector<FPArray> first;
  for (const auto& x : got) first.push_back(x.subset(0, 1));
  same_words(what, concat(first), expect);
}

void FlpChecker::local(const std::string& what, bool ok) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what.c_str());
    ++failures;
  }
}

// Both parties must pass the same seed and arrays of the same widths, so that they draw the same
// masks. The s and z shares take the same bit by XOR, which cancels. For m and e, k is 1 at ALICE
// and 2^64 - 1, that is -1, at BOB: a mask of 5 adds 5 to one share and subtracts 5 from the
// other, and the sum stays the same modulo 2^(m_bits + 1) or 2^(e_bits + 2).
void reshare(std::vector<FPArray>& v, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const uint64_t k = __party == ALICE ? 1 : ~0ULL;  // BOB subtracts what ALICE adds
  for (FPArray& x : v) {
    const uint64_t r = rng();
    x.s[0] ^= r & 1;
    x.z[0] ^= (r >> 1) & 1;
    x.m[0] = (x.m[0] + k * (rng() & mask(x.m_bits + 1))) & mask(x.m_bits + 1);
    x.e[0] = (x.e[0] + k * (rng() & mask(x.e_bits + 2))) & mask(x.e_bits + 2);
  }
}

std::vector<FPArray> shared_floats(const std::vector<float>& values, uint64_t seed) {
  std::vector<FPArray> v;
  for (float x : values) v.push_back(__public_float_to_fp(x, ALICE));
  reshare(v, seed);
  return v;
}

std::vector<FPArray> shared_floats(const std::vector<float>& values, int m_bits, int e_bits, uint64_t seed) {
  std::vector<FPArray> v;
  for (float x : values) v.push_back(__fp_op->input<float>(ALICE, 1, x, m_bits, e_bits, true));
  reshare(v, seed);
  return v;
}

std::vector<std::vector<FPArray>> shared_matrix(const std::vector<float>& values, int rows, int cols, uint64_t seed) {
  const std::vector<FPArray> flat = shared_floats(values, seed);
  std::vector<std::vector<FPArray>> t(rows);
  for (int i = 0; i < rows; ++i) t[i].assign(flat.begin() + i * cols, flat.begin() + (i + 1) * cols);
  return t;
}

// Both parties XOR the same random bit into their share, so the bit cancels when the shares are
// combined.
std::vector<BoolArray> shared_bits(const std::vector<uint8_t>& values, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<BoolArray> v;
  for (uint8_t b : values) {
    v.push_back(__public_bool_to_boolean(b, ALICE));
    v.back().data[0] ^= rng() & 1;
  }
  return v;
}

std::vector<FPArray> flatten(const Tensor2& t) {
  std::vector<FPArray> v;
  for (const auto& row : t) v.insert(v.end(), row.begin(), row.end());
  return v;
}

float round_to_width(double v, int m_bits) {
  if (v == 0 || !std::isfinite(v)) return static_cast<float>(v);
  int exp;
  // Scaling by 2^(m_bits + 1) puts the last kept bit at the units place, where nearbyint rounds
  // it. For v = 1/3 and m_bits = 7, frac is 0.6667 and exp is -1; 170.67 rounds to 171, and 171 /
  // 2^9 = 0.33398.
  const double frac = std::frexp(v, &exp);  // |frac| in [0.5, 1)
  return static_cast<float>(std::ldexp(std::nearbyint(std::ldexp(frac, m_bits + 1)), exp - m_bits - 1));
}

std::vector<std::string> command_line(int role, int port, const std::vector<std::string>& args) {
  std::vector<std::string> line = {"flp_test", "r=" + std::to_string(role), "port=" + std::to_string(port)};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// The strings are taken by value because argv points into them and needs writable characters that
// live until __init returns. The closing null is not counted in argc.
void init_with(std::vector<std::string> line) {
  std::vector<char*> argv;
  for (auto& a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  __init(static_cast<int>(line.size()), argv.data());
}

ProcessPair run_flp(const std::vector<std::string>& args, const std::function<void(FlpChecker&)>& body,
                    const std::function<void(FlpChecker&)>& after, seconds timeout) {
  return run_processes(
      [&](int role, int port) {
        init_with(command_line(role, port, args));
        FlpChecker check;
        body(check);
        __end();
        if (after) after(check);
        std::fflush(stdout);
        return check.failures == 0 ? 0 : 1;
      },
      timeout);
}

ProcessPair expect_pass(const std::vector<std::string>& args, const std::function<void(FlpChecker&)>& body,
                        seconds timeout) {
  auto res = run_flp(args, body, nullptr, timeout);
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  return res;
}

// Failed checks also exit with 1, so it is the message that tells a refusal from an ordinary
// failure.
void expect_refusal(const std::vector<std::string>& args, const char* message, const std::function<void()>& call) {
  const auto res = run_flp(args, [&](FlpChecker&) { call(); });
  for (const auto* p : {&res.alice, &res.bob}) {
    EXPECT_TRUE(p->exited(1)) << message << ": " << p->exit_status << " " << p->err;
    EXPECT_NE(p->err.find(message), std::string::npos) << p->err;
  }
}

ProcessPair run_init_only(const std::vector<std::string>& args) {
  return run_processes(
      [&](int role, int port) {
        init_with(command_line(role, port, args));
        return 0;
      },
      seconds(60));
}

}  // namespace vesk_test
