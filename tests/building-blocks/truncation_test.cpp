/*
 * Runs five truncation operations on shared inputs and compares the recombined results with a
 * model in the clear. A Call names one operation with its width, shift, sign and hint; run() turns
 * it into a protocol call and expected() gives the answer, so the two switches must agree on what
 * an operation means. Inputs are prepared before with_roles starts, both parties issue the calls
 * in the same order, and outputs and byte counts are checked once it has returned. A last test
 * feeds arguments outside the contract.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_costs.h"
#include "blocks_session.h"
#include "building-blocks/truncation.h"
#include "building-blocks/value-extension.h"

using namespace vesk_test;
using vesk::ALICE;
using vesk::BOB;

namespace {

class Truncate : public testing::TestWithParam<Roles> {};

// The operations under test, each with its own expected result.
enum Op { kTruncate, kWithLsb, kReduce, kRedThenExt, kDivPow2, kOps };
// Indexed by Op, so the two lists must keep the same order; kOps is the count and has no name
// here.
const char* const kOpNames[] = {"truncate", "truncate_with_lsb", "truncate_and_reduce", "truncate_red_then_ext",
                                "div_pow2"};

struct Call {
  Op op;
  int bw, shift;
  bool sign, hint;
  std::string name() const {
    return std::string(kOpNames[op]) + " bw " + std::to_string(bw) + " shift " + std::to_string(shift) +
           (sign ? " signed" : " unsigned") + (hint ? " hint" : "");
  }
};

// The bit shares in msb are passed on only when the call asks for the hint, so msb may be null
// otherwise. kReduce takes neither sign nor hint and drops both.
void run(Truncation& t, const Call& c, int n, uint64_t* x, uint64_t* y, const uint8_t* msb) {
  const uint8_t* hint = c.hint ? msb : nullptr;
  switch (c.op) {
    case kTruncate: t.truncate(n, x, y, c.shift, c.bw, c.sign, hint); break;
    case kWithLsb: t.truncate_with_lsb(n, x, y, c.shift, c.bw, c.sign, hint); break;
    case kReduce: t.truncate_and_reduce(n, x, y, c.shift, c.bw); break;
    case kRedThenExt: t.truncate_red_then_ext(n, x, y, c.shift, c.bw, c.sign, hint); break;
    case kDivPow2: t.div_pow2(n, x, y, c.shift, c.bw, c.sign, hint); break;
    default: break;
  }
}

// The result in the clear, given the value v (bw bits) and the carry c out of the shares' low bits.
uint64_t expected(const Call& c, uint64_t v, uint64_t carry) {
  const int s = c.shift;
  const int64_t x = c.sign ? signed_of(v, c.bw) : static_cast<int64_t>(v);
  // Unsigned values are shifted as uint64_t, because a 64-bit value with its top bit set would be
  // negative in x. The signed shift rounds down.
  const uint64_t floor = c.sign ? static_cast<uint64_t>(x >> s) : v >> s;
  switch (c.op) {
    case kTruncate: return floor & mask(c.bw);
    // Leaving out the carry gives the sum of the shares shifted separately. For 4 shared as 1 and
    // 3 with shift 1, the low bits carry, so 2 - 1 = 1 is expected, which is 0 + 1.
    case kWithLsb: return (floor - carry) & mask(c.bw);
    case kReduce: return (v >> s) & mask(c.bw - s);
    case kRedThenExt: return floor & mask(c.bw);
    case kDivPow2:
      // The divisor must stay positive as an int64_t, which limits s to 62; all_calls keeps signed
      // division at bw - 2 or below.
      return c.sign ? static_cast<uint64_t>(x / (int64_t(1) << s)) & mask(c.bw) : floor & mask(c.bw);
    default: return 0;
  }
}

// Shifts lie at both ends and in the middle: 1, 18 and 36 for bw 37. Combinations that an
// operation does not distinguish are left out, so kReduce appears once per width and shift.
std::vector<Call> all_calls() {
  std::vector<Call> calls;
  for (int bw : {8, 32, 37, 64})
    for (int s : {1, bw / 2, bw - 1})
      for (bool sign : {false, true})
        for (bool hint : {false, true}) {
          calls.push_back({kTruncate, bw, s, sign, hint});
          calls.push_back({kWithLsb, bw, s, sign, hint});
          if (!hint) calls.push_back({kRedThenExt, bw, s, sign, false});
          if (!hint && !sign) calls.push_back({kReduce, bw, s, false, false});
          // Signed division needs a middle part of at least one bit.
          const int div_shift = sign && s == bw - 1 ? bw - 2 : s;
          if (!hint || !sign) calls.push_back({kDivPow2, bw, div_shift, sign, hint});
        }
  return calls;
}

}  // namespace

TEST_P(Truncate, EveryVariantAtEdgeAndRandomValues) {
  std::mt19937_64 rng(21);
  struct Batch {
    int bw;
    std::vector<uint64_t> v;
    PerRole<uint64_t> x, x_before;
    PerRole<uint8_t> msb;
  };
  std::vector<Batch> batches;
  for (int bw : {8, 32, 37, 64}) {
    Batch b{bw, {}, {}, {}, {}};
    const uint64_t half = 1ULL << (bw - 1);
    for (int64_t v : {int64_t(0), int64_t(-5), int64_t(-4), int64_t(-1), int64_t(5), int64_t(1), int64_t(-2)})
      b.v.push_back(static_cast<uint64_t>(v) & mask(bw));
    b.v.push_back(half), b.v.push_back(half - 1), b.v.push_back(half + 1);  // the half-range edges
    for (int i = 0; i < 40; ++i) b.v.push_back(rng() & mask(bw));
    // share_ring resizes both share vectors to the length of b.v, so it must run before the
    // hand-made pairs are appended.
    share_ring(b.v, bw, rng, b.x[ALICE], b.x[BOB]);
    // ALICE's shares at 0 and all ones, so the low and whole wraps both happen and both do not.
    for (size_t i = 0; i < 12; ++i) {
      // Even items give ALICE 0, so nothing carries; odd ones give her all ones, so a nonzero low
      // part at BOB carries. For -5 at 8 bits BOB holds 0xFC, and with shift 4 the low parts 15 +
      // 12 = 27 exceed 15.
      b.v.push_back(b.v[i]);
      b.x[ALICE].push_back(i % 2 ? mask(bw) : 0);
      b.x[BOB].push_back((b.v[i] - b.x[ALICE].back()) & mask(bw));
    }
    // Bits above bw in both parties' words are not part of the shares.
    for (int r : {ALICE, BOB})
      for (auto& w : b.x[r]) w |= rng() & ~mask(bw);
    std::vector<uint8_t> m;
    for (uint64_t v : b.v) m.push_back((v >> (bw - 1)) & 1);
    share_bits(m, rng, b.msb[ALICE], b.msb[BOB]);
    b.x_before = b.x;
    batches.push_back(b);
  }
  const std::vector<Call> calls = all_calls();
  std::vector<PerRole<uint64_t>> y(calls.size());
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    Truncation t(role, io, ot);
    for (size_t k = 0; k < calls.size(); ++k) {
      Batch& b = *std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.bw == calls[k].bw; });
      const int n = static_cast<int>(b.v.size());
      y[k][role].assign(n, 0);
      run(t, calls[k], n, b.x[role].data(), y[k][role].data(), b.msb[role].data());
    }
  });
  for (size_t k = 0; k < calls.size(); ++k) {
    const Call& c = calls[k];
    const Batch& b = *std::find_if(batches.begin(), batches.end(), [&](const Batch& b) { return b.bw == c.bw; });
    const int out_bw = c.op == kReduce ? c.bw - c.shift : c.bw;
    for (size_t i = 0; i < b.v.size(); ++i) {
      const uint64_t ms = mask(c.shift);
      // Recomputed from the input shares, since it depends on how the value was split. The mask
      // drops the stray high bits, and with a shift of at most 63 the sum cannot overflow.
      const uint64_t carry = (b.x[ALICE][i] & ms) + (b.x[BOB][i] & ms) > ms;
      ASSERT_EQ((y[k][ALICE][i] + y[k][BOB][i]) & mask(out_bw), expected(c, b.v[i], carry))
          << c.name() << ", value " << signed_of(b.v[i], c.bw) << " shares " << b.x[ALICE][i] << ", " << b.x[BOB][i];
      ASSERT_EQ(y[k][ALICE][i] & ~mask(out_bw), 0u) << c.name() << ": outputs are reduced";
    }
  }
  for (const Batch& b : batches) {
    EXPECT_EQ(b.x[ALICE], b.x_before[ALICE]) << "bw " << b.bw << ": ALICE's input is left as it was";
    EXPECT_EQ(b.x[BOB], b.x_before[BOB]);
  }
}

TEST_P(Truncate, CasesOfTheDefinition) {
  // At 8 bits: -5 >> 1 is -3 (floor) but -5 / 2 is -2 (toward zero); -4 and 5 agree; the most
  // negative value shifts to -2^(bw-1-s); -1 reduced by 3 bits is all ones of the 5 left.
  struct Case {
    Op op;
    int bw, shift;
    int64_t x, want;
  };
  // The last row tells the two roundings apart at full width: -(2^62) - 1 divided by 2^62 is -1,
  // while a floor would give -2. Its shift of 62 is the largest that signed division takes at 64
  // bits.
  const Case cases[] = {{kTruncate, 8, 1, -5, -3},     {kDivPow2, 8, 1, -5, -2},   {kTruncate, 8, 1, -4, -2},
                        {kDivPow2, 8, 1, -4, -2},      {kTruncate, 8, 1, 5, 2},    {kDivPow2, 8, 1, 5, 2},
                        {kTruncate, 8, 3, -128, -16},  {kTruncate, 64, 5, INT64_MIN, INT64_MIN / 32},
                        {kReduce, 8, 3, -1, 31},       {kDivPow2, 64, 62, -(int64_t(1) << 62) - 1, -1}};
  PerRole<uint64_t> x;
  std::mt19937_64 rng(22);
  for (const Case& c : cases) {
    const uint64_t a = rng();
    x[ALICE].push_back(a & mask(c.bw));
    x[BOB].push_back((static_cast<uint64_t>(c.x) - a) & mask(c.bw));
  }
  PerRole<uint64_t> y;
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    Truncation t(role, io, ot);
    y[role].resize(std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k)
      run(t, {cases[k].op, cases[k].bw, cases[k].shift, true, false}, 1, &x[role][k], &y[role][k], nullptr);
  });
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const int out_bw = c.op == kReduce ? c.bw - c.shift : c.bw;
    EXPECT_EQ((y[ALICE][k] + y[BOB][k]) & mask(out_bw), static_cast<uint64_t>(c.want) & mask(out_bw))
        << kOpNames[c.op] << " of " << c.x << " by " << c.shift;
  }
}

// The words carry bits above 32, so equality with x shows that shift 0 passes them through whole.
// The empty call comes second on the same buffer and must leave the copies as they are. Zero bytes
// on a lazy pack also mean that these calls do not start its base OTs.
TEST_P(Truncate, ShiftZeroAndEmptyBatchesSendNothing) {
  PerRole<uint64_t> x, out[kOps];
  x[ALICE] = {~0ULL, 3}, x[BOB] = {0xABCDEF, 1ULL << 40};
  PerRole<uint8_t> msb;
  msb[ALICE] = {1, 0}, msb[BOB] = {0, 0};
  uint64_t bytes[3] = {};
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    Truncation t(role, io, ot);
    bytes[role] = sent_during(io, [&] {
      for (int op = 0; op < kOps; ++op) {
        out[op][role].assign(2, 0);
        run(t, {Op(op), 32, 0, true, true}, 2, x[role].data(), out[op][role].data(), msb[role].data());
        run(t, {Op(op), 32, 5, true, false}, 0, x[role].data(), out[op][role].data(), msb[role].data());
      }
    });
  });
  EXPECT_EQ(bytes[ALICE] + bytes[BOB], 0u);
  for (int op = 0; op < kOps; ++op)
    for (int r : {ALICE, BOB}) EXPECT_EQ(out[op][r], x[r]) << kOpNames[op] << ": shift 0 copies the words";
}

// Batches of 1024 fill whole OT chunks: each variant sends exactly the sum of its batches.
TEST_P(Truncate, SendsItsAnalyticBytes) {
  if (!counts_exactly(GetParam())) GTEST_SKIP() << "base OTs of a lazy pack run inside the first call";
  using namespace block_costs;
  const int n = 1024;
  std::mt19937_64 rng(23);
  PerRole<uint64_t> x;
  PerRole<uint8_t> msb;
  for (int i = 0; i < n; ++i) {
    x[ALICE].push_back(rng()), x[BOB].push_back(rng());
    msb[ALICE].push_back(rng() & 1), msb[BOB].push_back(rng() & 1);
  }
  struct Costed {
    Call call;
    double analytic;
  };
  std::vector<Costed> ops;
  for (auto [bw, s] : {std::pair{32, 12}, {64, 12}, {8, 1}, {37, 18}, {64, 63}}) {
    for (bool hint : {false, true}) {
      ops.push_back({{kTruncate, bw, s, true, hint}, truncate(bw, s, hint)});
      ops.push_back({{kWithLsb, bw, s, true, hint}, truncate_with_lsb(bw, s, hint)});
    }
    ops.push_back({{kReduce, bw, s, false, false}, truncate_and_reduce(bw, s)});
    // Reducing leaves bw - s bits, which are then widened back to bw: for 32 and 12, a 20-bit
    // result is extended to 32. The call is signed, yet its cost is that of a zero extension.
    ops.push_back({{kRedThenExt, bw, s, true, false}, truncate_and_reduce(bw, s) + z_extend(bw - s, bw, false)});
    ops.push_back({{kDivPow2, bw, s, false, false}, truncate(bw, s, false)});
    if (s <= bw - 2) ops.push_back({{kDivPow2, bw, s, true, false}, div_pow2_signed(bw, s)});
  }
  ops.push_back({{kDivPow2, 8, 6, true, false}, div_pow2_signed(8, 6)});  // a one-bit middle part
  // A party appends one count per entry in the order of ops, so index k lines up in the check
  // below. The output buffer y is scratch, and its contents are not checked here.
  std::vector<uint64_t> sent[3];
  with_roles(GetParam(), [&](int role, vesk::IOPack* io, vesk::OTPack* ot) {
    Truncation t(role, io, ot);
    std::vector<uint64_t> y(n);
    for (const auto& op : ops)
      sent[role].push_back(sent_during(io, [&] { run(t, op.call, n, x[role].data(), y.data(), msb[role].data()); }));
  });
  for (size_t k = 0; k < ops.size(); ++k)
    EXPECT_DOUBLE_EQ(static_cast<double>(sent[ALICE][k] + sent[BOB][k]) / n, ops[k].analytic) << ops[k].call.name();
}

INSTANTIATE_TEST_SUITE_P(Roles, Truncate, testing::Values(Roles::Own, Roles::Swapped, Roles::Lazy), roles_name);

// Calls outside the contract stop before anything is sent, so no peer is needed.
TEST(TruncationDeathTest, CallsOutsideTheContractStop) {
  // Null channels and a null pack are enough because the argument checks must stop the call before
  // it uses them. EXPECT_DEATH runs the statement in a child process, so the abort leaves this
  // test running.
  Truncation t(ALICE, nullptr, nullptr);
  uint64_t x = 0, y = 0;
  EXPECT_DEATH(t.truncate(-1, &x, &y, 3, 32), "n >= 0");
  EXPECT_DEATH(t.truncate_and_reduce(1, &x, &y, 32, 32), "shift < bw");
  // A shift of 31 at 32 bits leaves 32 - 31 - 1 = 0 bits between the sign bit and the part shifted
  // out.
  EXPECT_DEATH(t.div_pow2(1, &x, &y, 31, 32, true), "middle part");
  XTProtocol xt(ALICE, nullptr, nullptr);
  EXPECT_DEATH(xt.z_extend(1, &x, &y, 33, 32), "bw_x <= bw_y");
  EXPECT_DEATH(xt.z_prime2ring(1, &x, &y, (1ULL << 33) + 1, 32), "ring must hold");
}
