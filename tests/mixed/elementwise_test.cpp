/*
 * Checks the elementwise layers on shared matrices: sums, differences, broadcasts, biases,
 * products and rescaling. A test builds cleartext operands, splits them into shares, runs the
 * layer in both parties' processes and compares the opened result with a plain integer model that
 * rounds toward zero and wraps to the output width. Both parties run the same test body, so they
 * derive the same cleartext and make the same calls in the same order. Other tests look at the
 * bytes sent on the channels, the communication counters, the printed lines and the way bad
 * arguments end a run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mixed/mixed_api.h"
#include "mixed_session.h"

using vesk_test::div_toward_zero;
using vesk_test::MixedChecker;
using vesk_test::run_mixed;
using vesk_test::signed_shares;
using vesk_test::wrap_signed;

namespace {

// Position of the highest set bit, which is the exact shift for a power of two: 1 gives 0 and 256
// gives 8. Other values round down, so 3 gives 1. The argument must be positive, since
// __builtin_clzll is undefined for 0.
int log2_of(int64_t d) { return 63 - __builtin_clzll(static_cast<uint64_t>(d)); }

// Values that fit bw bits: the extremes, small ones around zero, then random ones.
std::vector<int64_t> values(int n, int bw, uint64_t seed) {
  const int64_t hi = (int64_t{1} << (bw - 1)) - 1, lo = -hi - 1;
  std::vector<int64_t> v = {0, 1, -1, -7, 7, hi, lo, lo + 1};
  std::mt19937_64 rng(seed);
  while (static_cast<int>(v.size()) < n) v.push_back(wrap_signed(static_cast<int64_t>(rng()), bw));
  // Cuts the fixed list when n is below 8: six values end at hi, so lo and lo + 1 are then not
  // covered. For n = 0 the result is empty.
  v.resize(n);
  return v;
}

struct AddCase {
  int64_t I, J, dA, dB, dC, dD, bwA, bwB, bwTemp, bwC;
  // (A / 2^(sA+sC) + B / 2^(sB+sC)) in bwTemp bits, / 2^sD, in bwC bits.
  int64_t expect(int64_t a, int64_t b) const {
    const int sC = log2_of(dC);
    // The sum wraps to bwTemp before it is divided by dD, and the order matters. In the plain
    // 16-bit case both vectors hold 32767 at index 5; 65534 wraps to -2.
    const int64_t sum = wrap_signed(div_toward_zero(a, log2_of(dA) + sC) + div_toward_zero(b, log2_of(dB) + sC),
                                    static_cast<int>(bwTemp));
    // The second wrap shows in the 12-bit case: 32767 + 32767 = 65534 fits 32 bits, dividing by 8
    // gives 8191, and its low 12 bits are all ones, so -1 is expected.
    return wrap_signed(div_toward_zero(sum, log2_of(dD)), static_cast<int>(bwC));
  }
  std::string name() const {
    return std::to_string(bwA) + "+" + std::to_string(bwB) + " in " + std::to_string(bwTemp) + " to " +
           std::to_string(bwC) + " d" + std::to_string(dA) + "," + std::to_string(dB) + "," + std::to_string(dC) +
           "," + std::to_string(dD);
  }
};

const std::vector<AddCase> kAddCases = {
    {3, 4, 1, 1, 1, 1, 16, 16, 16, 16},   // plain sum modulo 2^16
    {3, 4, 2, 1, 2, 1, 16, 16, 16, 16},   // A/4 + B/2, each rounded toward zero
    {2, 5, 4, 1, 2, 2, 8, 12, 20, 16},    // every width its own, all shifts non-zero
    {1, 9, 8, 2, 1, 4, 32, 40, 64, 48},   // the full word
    {2, 3, 1, 1, 1, 8, 16, 16, 32, 12},   // output narrower than both inputs
};

}  // namespace

TEST(MixedElementwise, AdditionsScaleEachOperandAndReduceTheSum) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    // The seed advances in step in both processes, since each runs this loop with the same cases.
    // Without that the parties would expect different cleartext.
    uint64_t seed = 1;
    for (const AddCase& c : kAddCases) {
      const int64_t n = c.I * c.J;
      std::vector<int64_t> a = values(static_cast<int>(n), static_cast<int>(c.bwA), seed++),
                           b = values(static_cast<int>(n), static_cast<int>(c.bwB), seed++);
      // Replaces the zeros at index 0 before the expected values and shares are made. The exact
      // sum is 3/4, which would round to 0; rounding each operand first gives 1, so this entry
      // tells the two apart.
      if (c.dA == 2 && c.dC == 2) a[0] = -7, b[0] = 5;  // -7/4 + 5/2 = -1 + 2
      std::vector<int64_t> add(n), sub(n), minus_b(n);
      for (int64_t k = 0; k < n; ++k) {
        add[k] = c.expect(a[k], b[k]);
        // Subtraction is modelled as adding -B, with the negation wrapped at B's own width. At 12
        // bits -(-2048) is again -2048, so halving it gives -1024 and not +1024.
        sub[k] = c.expect(a[k], wrap_signed(-b[k], static_cast<int>(c.bwB)));
      }
      auto sa = signed_shares(a, static_cast<int>(c.bwA), seed++), sb = signed_shares(b, static_cast<int>(c.bwB), seed++);
      std::vector<int64_t> out(n);
      // Works on copies so that the originals remain for the comparison after the call, which
      // shows whether MatAdd wrote into its inputs.
      auto xa = sa, xb = sb;
      MatAdd(c.I, c.J, c.dA, c.dB, c.dC, c.dD, c.bwA, c.bwB, c.bwTemp, c.bwC, xa.data(), xb.data(), out.data(), true);
      check.values("MatAdd " + c.name(), out, static_cast<int>(c.bwC), add);
      check.local("MatAdd keeps its signed inputs", xa == sa && xb == sb);
      MatSub(c.I, c.J, c.dA, c.dB, c.dC, c.dD, c.bwA, c.bwB, c.bwTemp, c.bwC, xa.data(), xb.data(), out.data());
      check.values("MatSub " + c.name(), out, static_cast<int>(c.bwC), sub);
    }
    // The 4D form is the same sum over N*H*W rows of C entries.
    const AddCase c = kAddCases[2];
    const auto a = values(12, 8, 40), b = values(12, 12, 41);
    std::vector<int64_t> expect(12), out(12);
    for (int k = 0; k < 12; ++k) expect[k] = c.expect(a[k], b[k]);
    auto sa = signed_shares(a, 8, 42), sb = signed_shares(b, 12, 43);
    MatAdd4(2, 1, 2, 3, 4, 1, 2, 2, 8, 12, 20, 16, sa.data(), sb.data(), out.data());
    check.values("MatAdd4", out, 16, expect);
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_NE(res.bob.out.find("MatAdd (3 x 4)\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find("MatSub (2 x 5)\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find("MatAdd (4 x 3)\n"), std::string::npos);  // MatAdd4 with N*H*W rows
}

TEST(MixedElementwise, WidthsBeyondTheSumWidthFailTheirAssertions) {
  struct Case {
    int64_t bwA, bwB, bwTemp, bwC;
    const char* assertion;
  };
  // Each case breaks one bound: a 65-bit sum, a 17-bit output from a 16-bit sum, and a 20-bit
  // operand in a 16-bit sum.
  for (const Case& c : {Case{16, 16, 65, 16, "bwTemp <= 64"}, Case{16, 16, 16, 17, "bwC <= bwTemp"},
                        Case{20, 16, 16, 16, "bwA <= bwTemp"}}) {
    auto res = run_mixed(1, [&](MixedChecker&) {
      std::vector<int64_t> a(4, 1), b(4, 1), out(4);
      MatAdd(2, 2, 1, 1, 1, 1, c.bwA, c.bwB, c.bwTemp, c.bwC, a.data(), b.data(), out.data(), false);
    });
    for (const auto* r : {&res.alice, &res.bob}) {
      // Both parties have to abort by themselves; one stopping while the other waits for data
      // would not pass.
      EXPECT_EQ(r->signal, SIGABRT) << c.assertion;
      EXPECT_NE(r->err.find(c.assertion), std::string::npos) << r->err;
    }
  }
}

TEST(MixedElementwise, ScalarDivisorsOfZeroOrBelowEndTheRun) {
  for (int64_t d : {0, -4}) {
    auto res = run_mixed(1, [&](MixedChecker&) {
      std::vector<int64_t> a(4, 1), b(4, 1), out(4);
      MatAdd(2, 2, 1, d, 1, 1, 16, 16, 16, 16, a.data(), b.data(), out.data(), false);
    });
    for (const auto* r : {&res.alice, &res.bob}) {
      // A bad divisor is reported with its value and ends in exit status 1, unlike the width
      // checks above, which abort through an assertion.
      EXPECT_TRUE(r->exited(1)) << d;
      EXPECT_NE(r->err.find("MatAdd: the scale divisor " + std::to_string(d) + " is not a positive power of two"),
                std::string::npos)
          << r->err;
    }
  }
}

// The public scalar is ALICE's alone; biases, scalar products and rescaling by each party.
TEST(MixedElementwise, BroadcastsBiasesScalarsAndRescaling) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    const auto b = values(6, 16, 7), a = values(6, 16, 8);
    auto sb = signed_shares(b, 16, 9), sa = signed_shares(a, 16, 10);
    std::vector<int64_t> out(6), expect(6);
    const int64_t scalar = party == ALICE ? -5 : 77;  // BOB's argument has no effect

    MatAddBroadCastA(2, 3, 2, 1, 1, 1, 8, 16, 16, 16, scalar, sb.data(), out.data(), true);
    for (int k = 0; k < 6; ++k) expect[k] = wrap_signed(b[k] - 2, 16);  // -5 / 2 = -2
    check.values("scalar -5/2 + B", out, 16, expect);
    MatSubBroadCastA(2, 3, 1, 2, 1, 1, 8, 16, 32, 16, scalar, sb.data(), out.data());
    // B is negated and wrapped before it is halved. For b = 7 this is -7 / 2 = -3 and then -8; for
    // b = -7 it is 3 and then -2.
    for (int k = 0; k < 6; ++k) expect[k] = wrap_signed(-5 + div_toward_zero(wrap_signed(-b[k], 16), 1), 16);
    check.values("scalar - B/2", out, 16, expect);
    MatAddBroadCastB(2, 3, 4, 1, 1, 2, 16, 8, 24, 16, sa.data(), scalar, out.data(), true);
    // There are two roundings, one before and one after the scalar is added: a = 7 gives 7 / 4 =
    // 1, then 1 - 5 = -4, then -2.
    for (int k = 0; k < 6; ++k) expect[k] = div_toward_zero(div_toward_zero(a[k], 2) - 5, 1);
    check.values("(A/4 + scalar)/2", out, 16, expect);
    MatSubBroadCastB(2, 3, 1, 1, 1, 1, 16, 8, 16, 16, sa.data(), scalar, out.data());
    // Subtracting -5 pushes the largest entry past 16 bits: 32767 + 5 = 32772 wraps to -32764.
    for (int k = 0; k < 6; ++k) expect[k] = wrap_signed(a[k] + 5, 16);
    check.values("A - scalar", out, 16, expect);

    // A 2x3 matrix with a bias of 3 entries, added and subtracted; a single row.
    const std::vector<int64_t> bias = {-100, 7, 33};
    auto sbias = signed_shares(bias, 12, 11);
    for (bool add : {true, false}) {
      AddOrSubCir4D(2, 1, 1, 3, 2, 2, 1, add, 1, 16, 12, 20, 16, sa.data(), sbias.data(), out.data());
      // The bias index repeats every 3 entries, one per channel, so both rows get the same bias.
      // At k = 4, a is 7 and the bias 7; both halve to 3, giving 6 when added and 0 when
      // subtracted.
      for (int k = 0; k < 6; ++k)
        expect[k] = div_toward_zero(a[k], 1) + (add ? 1 : -1) * div_toward_zero(bias[k % 3], 1);
      check.values(add ? "bias added" : "bias subtracted", out, 16, expect);
    }
    std::vector<int64_t> row(3);
    AddOrSubCir4D(1, 1, 1, 3, 1, 1, 1, false, 1, 16, 12, 16, 16, sa.data(), sbias.data(), row.data());
    check.values("bias subtracted from one row", row, 16, {a[0] + 100, a[1] - 7, a[2] - 33});

    // Scalar products: -1 narrower than the product width is sign-extended, not 255.
    const auto b8 = values(6, 8, 12);
    auto sb8 = signed_shares(b8, 8, 13);
    ScalarMul(2, 3, 1, 1, 1, 8, 8, 16, 16, -1, sb8.data(), out.data());
    for (int k = 0; k < 6; ++k) expect[k] = -b8[k];
    check.values("-1 * B", out, 16, expect);
    ScalarMul(2, 3, 2, 2, 1, 8, 8, 16, 12, 3, sb8.data(), out.data());
    // The product is divided once by 2 * 2 = 4, not the factors one by one: for b = -7, -21 / 4
    // gives -5.
    for (int k = 0; k < 6; ++k) expect[k] = div_toward_zero(3 * b8[k], 2);
    check.values("3 * B / 4", out, 12, expect);

    // Rescaling: right shifts by divisors (rounded up to a power of two), left shifts locally.
    for (int divisor : {1, 4, 3, 256}) {
      // AdjustScaleShr overwrites its argument, so each divisor starts from a fresh copy of the
      // shares.
      auto x = sa;
      AdjustScaleShr(2, 3, divisor, 16, x.data());
      // log2_of rounds down and would give 1 for 3, while the layer is expected to shift by 2 as
      // for 4. Divisor 1 gives shift 0 and leaves the values as they are.
      const int s = divisor == 3 ? 2 : log2_of(divisor);
      for (int k = 0; k < 6; ++k) expect[k] = div_toward_zero(a[k], s);
      check.values("A / " + std::to_string(divisor), x, 16, expect);
    }
    // The core form in place and into another array.
    std::vector<uint64_t> w = vesk_test::mixed_shares(a, 16, 14), w2(6);
    // The last argument is the shift itself, not a divisor. This call has to come before the
    // in-place one, which replaces the shares in w that both start from.
    AdjustScaleShr(w.data(), w2.data(), 2, 3, 16, 3);
    AdjustScaleShr(w.data(), w.data(), 2, 3, 16, 3);
    for (int k = 0; k < 6; ++k) expect[k] = div_toward_zero(a[k], 3);
    check.values("A / 8 into another array", w2, 16, expect);
    check.values("A / 8 in place", w, 16, expect);

    std::vector<int64_t> shares = {3, -1};
    const uint64_t before = io->bytes_sent;
    AdjustScaleShl(1, 2, 4, shares.data());
    // Compares the raw shares, not an opened value: multiplying each share by 4 scales the shared
    // value without a message, so the byte count must stand still.
    check.local("shares scaled up locally", shares == std::vector<int64_t>{12, -4} && io->bytes_sent == before);
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_NE(res.bob.out.find("MatAddBroadCastA (2 x 3)\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find("MatSubBroadCastB (2 x 3)\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find("1. AddOrSubCir4D (2x1x1x3)\n"), std::string::npos);
}

TEST(MixedElementwise, ProductsSplitIntoChunksOfAtLeast128) {
  struct Case {
    int n;
    std::vector<bool> busy;  // which of the four threads take part
  };
  auto res = run_mixed(4, [](MixedChecker& check) {
    // In pieces of 128, 300 products make 128, 128 and 44 and leave the fourth thread idle; 129
    // need a second thread for a single product, 100 stay on one, and 0 must use none.
    for (const Case& c : {Case{300, {true, true, true, false}}, Case{129, {true, true, false, false}},
                          Case{100, {true, false, false, false}}, Case{0, {false, false, false, false}}}) {
      const auto a = values(c.n, 8, c.n), b = values(c.n, 8, c.n + 1);
      auto sa = signed_shares(a, 8, 3), sb = signed_shares(b, 8, 4);
      std::vector<int64_t> out(c.n), expect(c.n);
      for (int k = 0; k < c.n; ++k) expect[k] = a[k] * b[k];
      uint64_t before[4];
      // The counts are taken after the shares are made and compared before check.values runs, so
      // that only MulCir's own traffic decides which threads were busy.
      for (int t = 0; t < 4; ++t) before[t] = ioArr[t]->bytes_sent;
      MulCir(1, c.n, 1, 1, 1, 8, 8, 0, 16, sa.data(), sb.data(), out.data());
      for (int t = 0; t < 4; ++t)
        check.local("n=" + std::to_string(c.n) + " thread " + std::to_string(t),
                    (ioArr[t]->bytes_sent != before[t]) == c.busy[t]);
      check.values("n=" + std::to_string(c.n), out, 16, expect);
    }
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
}

// Products of signed operands, rounded toward zero, returned as unsigned bwC-bit words.
TEST(MixedElementwise, ProductsOnOneTwoAndThreeThreads) {
  struct Case {
    int64_t dA, dB, dD, bwA, bwB, bwC;
  };
  // 400 products are more than 3 * 128 = 384, so on three threads pieces of 128 would not cover
  // them and the pieces have to grow.
  for (int threads : {1, 2, 3}) {
    auto res = run_mixed(threads, [](MixedChecker& check) {
      for (const Case& c : {Case{1, 1, 1, 8, 8, 16}, Case{4, 2, 2, 16, 12, 28}, Case{2, 1, 8, 16, 12, 20}}) {
        const int n = 400;
        const auto a = values(n, static_cast<int>(c.bwA), 5), b = values(n, static_cast<int>(c.bwB), 6);
        auto sa = signed_shares(a, static_cast<int>(c.bwA), 7), sb = signed_shares(b, static_cast<int>(c.bwB), 8);
        std::vector<int64_t> out(n), expect(n);
        // The three divisors are applied as one shift, with one rounding. With divisors 4, 2 and
        // 2, 7 * 7 = 49 gives 49 / 16 = 3; scaling step by step would give 1 * 3 / 2 = 1.
        const int s = log2_of(c.dA) + log2_of(c.dB) + log2_of(c.dD);
        // The 20-bit case also drops high bits: -32768 * -2048 is 2^26, shifting by 4 leaves 2^22,
        // and that wraps to 0.
        for (int k = 0; k < n; ++k) expect[k] = wrap_signed(div_toward_zero(a[k] * b[k], s), static_cast<int>(c.bwC));
        MulCir(2, n / 2, c.dA, c.dB, c.dD, c.bwA, c.bwB, 64, c.bwC, sa.data(), sb.data(), out.data());
        bool words = true;
        // Looks at this party's raw output shares, before opening: each must lie in [0, 2^bwC), so
        // a sign-extended negative word fails here even if the opened value would be right.
        for (int64_t w : out) words = words && w >= 0 && w < (int64_t{1} << c.bwC);
        const std::string name = std::to_string(c.bwA) + "x" + std::to_string(c.bwB) + " to " + std::to_string(c.bwC);
        check.local(name + " leaves unsigned words", words);
        check.values(name, out, static_cast<int>(c.bwC), expect);
      }
    });
    EXPECT_TRUE(res.alice.exited(0)) << threads << ": " << res.alice.err;
    EXPECT_TRUE(res.bob.exited(0)) << threads << ": " << res.bob.err;
  }
}

// Numbered lines, timing words and which counters each layer feeds.
TEST(MixedElementwise, LayersNumberTheirLinesAndFeedTheirCounters) {
  auto res = run_mixed(1, [](MixedChecker& check) {
    auto x = signed_shares(values(6, 16, 1), 16, 2), bias = signed_shares(values(3, 16, 3), 16, 4);
    std::vector<int64_t> out(6);
    struct Snapshot {
      uint64_t bytes, matadd, broadcast, scalarmul, mulcir;
    };
    // Reads the byte count of the first channel and the four counters together. The run has one
    // thread, so the layers' traffic can be matched against that single channel.
    auto snap = [] {
      return Snapshot{io->bytes_sent, MatAddCommSent, MatAddBroadCastCommSent, ScalarMulCommSent, MulCirCommSent};
    };
    // Exactly the one counter grows, by the bytes sent on the first channel.
    auto fed = [&](const std::string& what, const Snapshot& s, uint64_t Snapshot::*counter) {
      const Snapshot now = snap();
      const uint64_t moved = now.bytes - s.bytes;
      bool ok = moved > 0;
      // The chosen counter must grow by exactly the bytes moved and the other three by nothing. A
      // layer that counted its traffic twice, or under a second name, would fail. Each call needs
      // a snapshot taken just before its layer.
      for (auto c : {&Snapshot::matadd, &Snapshot::broadcast, &Snapshot::scalarmul, &Snapshot::mulcir})
        ok = ok && now.*c - s.*c == (c == counter ? moved : 0);
      check.local(what + " feeds its counter", ok);
    };
    Snapshot s = snap();
    AdjustScaleShr(2, 3, 4, 16, x.data());
    fed("AdjustScaleShr", s, &Snapshot::matadd);
    s = snap();
    AddOrSubCir4D(1, 2, 1, 3, 2, 1, 1, true, 1, 16, 16, 16, 16, x.data(), bias.data(), out.data());
    fed("AddOrSubCir4D", s, &Snapshot::matadd);
    s = snap();
    ScalarMul(2, 3, 1, 4, 1, 16, 16, 32, 16, 5, x.data(), out.data());
    fed("ScalarMul", s, &Snapshot::scalarmul);
    s = snap();
    MulCir(2, 3, 1, 1, 4, 16, 16, 32, 16, x.data(), x.data(), out.data());
    fed("MulCir", s, &Snapshot::mulcir);
    s = snap();
    MatAddBroadCastB(2, 3, 2, 1, 1, 1, 16, 16, 16, 16, x.data(), 9, out.data(), false);
    fed("MatAddBroadCastB", s, &Snapshot::broadcast);
    s = snap();
    // out is both the second operand and the result here; the test looks at the counters and
    // printed lines, not at the values.
    MatAdd(2, 3, 1, 1, 1, 1, 16, 16, 32, 16, x.data(), out.data(), out.data(), false);
    fed("MatAdd", s, &Snapshot::matadd);
  });
  ASSERT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.err;
  const std::string& out = res.alice.out;
  size_t at = 0;
  // The lines must appear in this order. The search resumes at the start of the last match, not
  // its end, so the plain MulCir line has to be a separate one before the numbered line: inside
  // "4. MulCir" it would match past the "4." and the next search would fail.
  for (const char* line : {"1. AdjustScaleShr (2 x 3)\n", "Time in sec for current AdjustScaleShr = ",
                           "2. AddOrSubCir4D (1x2x1x3)\n", "Time in sec for current AddOrSubCir = ",
                           "3. ScalarMul (2 x 3)\n", "Time in sec for current ScalarMul = ", "MulCir (2 x 3)\n",
                           "4. MulCir (2 x 3)\n", "Time in sec for current MulCir = ",
                           "Time in sec for current MatAddBroadCast = ", "Time in sec for current MatAdd = ",
                           "MatAdd data (sent+received) = ", "MulCir data (sent+received) = "}) {
    const size_t next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << out;
    at = next;
  }
  EXPECT_EQ(out.find("ScalarMul data sent"), std::string::npos);
  EXPECT_EQ(out.find("MatAdd data sent = 0 MiB."), std::string::npos);
  // MatAddBroadCastB was called with false as its last argument, so its heading must be absent
  // although its timing line is printed.
  EXPECT_EQ(out.find("MatAddBroadCast (2 x 3)"), std::string::npos);  // not verbose
}

TEST(MixedElementwise, SixteenThreadsEachTakeAChunk) {
  auto res = run_mixed(16, [](MixedChecker& check) {
    // 2048 = 16 * 128, which gives each of the sixteen threads one piece of the smallest size.
    const int n = 2048;
    const auto a = values(n, 12, 1), b = values(n, 12, 2);
    auto sa = signed_shares(a, 12, 3), sb = signed_shares(b, 12, 4);
    std::vector<int64_t> out(n), expect(n);
    // The divisors 2, 4 and 1 make a shift of 3. The largest product, -2048 * -2048 = 2^22,
    // becomes 2^19 and fits the 24-bit output, so no wrap is modelled.
    for (int k = 0; k < n; ++k) expect[k] = div_toward_zero(a[k] * b[k], 3);
    uint64_t before[16];
    for (int t = 0; t < 16; ++t) before[t] = ioArr[t]->bytes_sent;
    MulCir(n, 1, 2, 4, 1, 12, 12, 0, 24, sa.data(), sb.data(), out.data());
    for (int t = 0; t < 16; ++t) check.local("thread " + std::to_string(t), ioArr[t]->bytes_sent > before[t]);
    check.values("2048 products", out, 24, expect);
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
}
