/*
 * Runs layers of the two-party interface on shared inputs and compares the results with the same
 * arithmetic done on cleartext. Each body runs in both parties: it builds the plain vectors from
 * fixed seeds, takes this party's share of them, calls a layer and hands the output share and the
 * expected values to the checker. Because both parties run the same calls in the same order, the
 * protocols stay in step, and a call added for one party alone would break that. The tests at the
 * end look at exit status, printed text and a share file instead, since there the subject is how a
 * call stops or what it reveals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "uniform/uniform_api.h"
#include "uniform_session.h"

using vesk_test::Checker;
using vesk_test::field_shares;
using vesk_test::ring_shares;
using vesk_test::run_uniform;

namespace {

// C++ division rounds toward zero, so a negative remainder means the quotient came out one too
// high: -7 / 2 gives -3 with remainder -1, hence -4. This holds for positive b, which is what the
// callers here pass.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b) < 0 ? 1 : 0); }

// The fixed head covers zero, both signs and both ends of the range; random values between -range
// and range follow. The 7 and -7 stay even when range is smaller, so a caller passing 4 or 5 still
// gets magnitudes up to 7.
std::vector<int64_t> values(int n, int64_t range, uint64_t seed) {
  std::vector<int64_t> v = {0, 1, -1, -7, 7, range, -range};
  // Both parties build the vector themselves, so the generator must depend on the seed alone:
  // differing plain values would give shares that do not belong together.
  std::mt19937_64 rng(seed);
  while (static_cast<int>(v.size()) < n) v.push_back(static_cast<int64_t>(rng() % (2 * range + 1)) - range);
  // Cuts the fixed head when n is below seven: n = 3 leaves 0, 1, -1.
  v.resize(n);
  return v;
}

// Gives the expected output of an elementwise layer by applying its cleartext formula to each
// input.
template <typename F>
std::vector<int64_t> map(const std::vector<int64_t>& v, F f) {
  std::vector<int64_t> out;
  for (int64_t x : v) out.push_back(f(x));
  return out;
}

// Activations, pooling, argmax and the divisions, on the interface's threads.
void nonlinear_layers(Checker& check) {
  // With this scale the value 1 is held as 256.
  const int sf = 8;
  for (int n : {1, 2, 3, 7, 100}) {  // around the thread count: fewer, equal, not divisible
    const auto v = values(n, 1 << 20, n);
    auto x = field_shares(v, 100 + n);
    std::vector<uint64_t> y(n);
    Relu(n, x.data(), y.data(), sf, false);
    check.field("Relu n=" + std::to_string(n), y, map(v, [](int64_t a) { return std::max<int64_t>(a, 0); }));
    // Takes the same shares as the call before, so that call must have left its input unchanged.
    Relu(n, x.data(), x.data(), sf, true);  // in place, with truncation
    // The truncation divides by 256 after the clamp: 2^20 becomes 4096, and 7 becomes 0.
    check.field("Relu+trunc n=" + std::to_string(n), x,
                map(v, [&](int64_t a) { return floor_div(std::max<int64_t>(a, 0), 1 << sf); }));
  }
  const auto v = values(40, 1 << 12, 5);
  const auto x = field_shares(v, 6);
  std::vector<uint64_t> y(v.size());
  auto in = x;
  Max(40, in.data(), 1, y.data(), sf, false);
  // The bound is passed unscaled and raised to the data's scale, so the 1 given to Max compares as
  // 256, and the -2 given to Min below as -512.
  check.field("Max", y, map(v, [&](int64_t a) { return std::max<int64_t>(a, 1 << sf); }));
  Min(40, in.data(), -2, y.data(), sf, false);
  check.field("Min", y, map(v, [&](int64_t a) { return std::min<int64_t>(a, -2 * (1 << sf)); }));
  // At double scale the bound 3 is 3 * 2^16 = 196608; a range of 2^22 puts inputs on both sides of
  // it.
  const auto wide = values(40, 1 << 22, 7);  // at scale 2 sf for the truncating forms
  auto xw = field_shares(wide, 8);
  Max(40, xw.data(), 3, y.data(), sf, true);
  check.field("Max+trunc", y, map(wide, [&](int64_t a) { return floor_div(std::max<int64_t>(a, 3 << (2 * sf)), 1 << sf); }));
  Min(40, xw.data(), 3, y.data(), sf, true);
  // The truncated quantity is the distance below the bound, not the value, so the result rounds
  // up. For a = 7 the distance is 196601, which truncates to 767, and 768 - 767 = 1 where a plain
  // floor would give 0. Inputs at or above the bound give 768.
  check.field("Min+trunc", y, map(wide, [&](int64_t a) {
    const int64_t ai = int64_t{3} << (2 * sf);
    return (int64_t{3} << sf) - floor_div(ai - std::min(a, ai), 1 << sf);
  }));
  // Points below, at and above the two ends of the slope, -768 and 768, and some on it.
  const std::vector<int64_t> hs = {-(4 << sf), -(3 << sf), 0, 1 << sf, 3 << sf, 5 << sf, 100, -100};
  auto xh = field_shares(hs, 9);
  std::vector<uint64_t> yh(hs.size());
  HardSigmoid(static_cast<int>(hs.size()), xh.data(), yh.data(), sf, false);
  // The slope is (a + 768) / 6 rounded down, then clamped to 0..256: 0 gives 128, 100 gives 144,
  // and -1024 gives 0.
  check.field("HardSigmoid", yh, map(hs, [&](int64_t a) {
    return std::max<int64_t>(std::min<int64_t>(floor_div(a + (3 << sf), 6), 1 << sf), 0);
  }));

  // Field division, both correction paths (total <= 64 bits and the 128-bit KKOT path).
  for (uint64_t d : {uint64_t{1}, uint64_t{2}, uint64_t{6}, uint64_t{1} << 20, uint64_t{1} << 21, uint64_t{1000003}}) {
    std::vector<uint64_t> q(v.size());
    auto xi = x;
    funcFieldDivWrapper(40, xi.data(), q.data(), d, nullptr);
    check.field("FieldDiv d=" + std::to_string(d), q, map(v, [&](int64_t a) { return floor_div(a, static_cast<int64_t>(d)); }));
  }
  // Non-negative inputs, so that the sign bits passed below are truly zero and plain division
  // equals floor division.
  const auto pos = map(v, [](int64_t a) { return a < 0 ? -a : a; });
  auto xp = field_shares(pos, 10);
  // Both parties pass zeros, which together stand for a sign bit of 0 at each element.
  std::vector<uint8_t> zero_msb(pos.size(), 0);
  std::vector<uint64_t> q(pos.size());
  funcFieldDivWrapper(40, xp.data(), q.data(), 16, zero_msb.data());
  check.field("FieldDiv given sign bits", q, map(pos, [](int64_t a) { return a / 16; }));
  // Overwrites xp, so it has to follow the division that reads the same shares. The 3 counts bits,
  // hence the division by 8.
  ScaleDown(40, xp.data(), 3);
  check.field("ScaleDown", xp, map(pos, [](int64_t a) { return a / 8; }));
  // A fresh copy, since input and output are one buffer here. The negative inputs matter: -1 must
  // become -1, not 0.
  auto xd = x;
  ElemWiseVectorPublicDiv(40, xd.data(), 7, xd.data());
  check.field("PublicDiv in place", xd, map(v, [](int64_t a) { return floor_div(a, 7); }));

  // Pooling on a 5x5 image with 2 channels, 3x3 windows, stride 2, padding 1 (NHWC).
  const int H = 5, W = 5, C = 2, k = 3, s = 2, pad = 1, OH = 3, OW = 3;
  const auto img = values(H * W * C, 500, 11);
  const auto ximg = field_shares(img, 12);
  std::vector<int64_t> expect_max(OH * OW * C), expect_avg(OH * OW * C);
  for (int oh = 0; oh < OH; ++oh)
    for (int ow = 0; ow < OW; ++ow)
      for (int c = 0; c < C; ++c) {
        // The maximum starts below any value, so a window of negatives inside the image keeps its
        // negative result.
        int64_t mx = INT64_MIN, sum = 0;
        for (int fh = 0; fh < k; ++fh)
          for (int fw = 0; fw < k; ++fw) {
            const int h = oh * s - pad + fh, w = ow * s - pad + fw;
            // Cells outside the image count as zero for both layers, so a border window of
            // negative pixels has maximum 0.
            const int64_t val = (h < 0 || h >= H || w < 0 || w >= W) ? 0 : img[(h * W + w) * C + c];
            mx = std::max(mx, val);
            sum += val;
          }
        expect_max[(oh * OW + ow) * C + c] = mx;
        // The divisor stays 9 at the borders too: padding cells are counted, not left out of the
        // average.
        expect_avg[(oh * OW + ow) * C + c] = floor_div(sum, k * k);
      }
  // Both pooling layers read this one copy, so the first must not alter it.
  auto pin = ximg;
  std::vector<uint64_t> pout(OH * OW * C);
  MaxPool(1, OH, OW, C, k, k, pad, pad, pad, pad, s, s, 1, H, W, C, pin.data(), pout.data());
  check.field("MaxPool", pout, expect_max);
  AvgPool(1, OH, OW, C, k, k, pad, pad, pad, pad, s, s, 1, H, W, C, pin.data(), pout.data());
  check.field("AvgPool", pout, expect_avg);

  std::vector<int64_t> am = {-5, 3, 9, -2, 9, 4, 0, 1, 8, 9};
  auto xam = field_shares(am, 13);
  uint64_t idx = 0;
  ArgMax(1, static_cast<int>(am.size()), xam.data(), &idx);
  // The maximum 9 stands at indices 2, 4 and 9; the first one has to win.
  check.field("ArgMax", {idx}, {2});

  // Ring truncation and ring average pool modulo 2^bitlength.
  const auto rv = values(30, 1 << 30, 14);
  // Values up to 2^30 fit the signed range of a 32 bit ring. The truncations below must keep these
  // shares intact, as later calls read them again.
  auto xr = ring_shares(rv, 15);
  std::vector<uint64_t> yr(rv.size());
  funcTruncateTwoPowerRingWrapper(30, xr.data(), yr.data(), 3, nullptr, true);
  check.ring("RingTrunc exact", yr, map(rv, [](int64_t a) { return floor_div(a, 8); }));
  funcTruncateTwoPowerRingWrapper(30, xr.data(), yr.data(), 5, nullptr, false);
  check.ring("RingTrunc", yr, map(rv, [](int64_t a) { return floor_div(a, 32); }), true);
  // Covers the trivial divisor, a power of two and odd divisors.
  for (uint64_t d : {uint64_t{1}, uint64_t{3}, uint64_t{4}, uint64_t{5}}) {
    auto xa = xr;
    funcAvgPoolTwoPowerRingWrapper(30, xa.data(), yr.data(), d);
    check.ring("RingAvgPool d=" + std::to_string(d), yr, map(rv, [&](int64_t a) { return floor_div(a, static_cast<int64_t>(d)); }));
  }

  // Local conversions.
  const uint64_t p = prime_mod;
  // Shares of a public constant: ALICE holds it modulo p and BOB holds 0, so the two add up to -5.
  check.local("funcSSCons", funcSSCons(-5) == (party == ALICE ? p - 5 : 0));
  // Negative arguments wrap to the top of the field, and arguments past p are reduced: p + 5 gives
  // 5.
  check.local("getRingElt", getRingElt(-1) == p - 1 && getRingElt(static_cast<long>(p) + 5) == 5);
  // The reverse mapping, in which residues near p read as negative numbers.
  check.local("getAnyRingSignedVal", getAnyRingSignedVal(p - 1) == -1 && getAnyRingSignedVal(3) == 3);
  check.local("SecretAdd/Sub", SecretSub(0, 1) == p - 1 && SecretAdd(p - 1, 1) == 0);
  check.local("div_floor", div_floor(-7, 2) == -4 && div_floor(7, 2) == 3);
}

// Linear layers on the HE objects; ALICE holds the model, BOB passes zeros for it.
void linear_layers(Checker& check) {
  const int s1 = 2, s2 = 5, s3 = 3;
  // Each expected entry sums five products of at most 50 * 7 in size, so it stays far from half
  // the modulus and its sign survives.
  const auto a = values(s1 * s2, 50, 21), b = values(s2 * s3, 5, 22);
  auto xa = field_shares(a, 23);
  std::vector<uint64_t> model(b.size(), 0), c(s1 * s3);
  // Weights go in as raw 64-bit words, so -1 is 2^64 - 1 and not p - 1; the layer has to reduce
  // them itself.
  if (party == ALICE)
    for (size_t i = 0; i < b.size(); ++i) model[i] = static_cast<uint64_t>(b[i]);  // two's complement on purpose
  MatMul2D(s1, s2, s3, xa.data(), model.data(), c.data(), false);
  std::vector<int64_t> expect(s1 * s3, 0);
  for (int i = 0; i < s1; ++i)
    for (int k = 0; k < s3; ++k)
      for (int j = 0; j < s2; ++j) expect[i * s3 + k] += a[i * s2 + j] * b[j * s3 + k];
  check.field("MatMul2D", c, expect);

  // Every row of A, and a common dimension of five blocks: one ciphertext per row and block from
  // BOB (about 334 KB each), on the start-up key set, so no key frame (16 MB and more).
  const int t1 = 2, t2 = 32769, t3 = 3;
  const auto ta = values(t1 * t2, 50, 24), tb = values(t2 * t3, 5, 25);
  auto xt = field_shares(ta, 26);
  std::vector<uint64_t> tmodel(tb.size(), 0), tc(t1 * t3);
  if (party == ALICE)
    for (size_t i = 0; i < tb.size(); ++i) tmodel[i] = static_cast<uint64_t>(tb[i]);
  // The counter accumulates over calls, so the bytes of one product are the difference across it.
  const uint64_t sent = MatMulCommSent;
  MatMul2D(t1, t2, t3, xt.data(), tmodel.data(), tc.data(), false);
  // Two rows times five blocks make 10 ciphertexts, about 3.34 million bytes. One key frame would
  // exceed the upper bound, and a missing row or block's worth of ciphertexts falls below the
  // lower one.
  if (party == BOB)
    check.local("MatMul2D s2=32769 sends 10 ciphertexts", MatMulCommSent - sent > 3000000 && MatMulCommSent - sent < 4000000);
  std::vector<int64_t> texpect(t1 * t3, 0);
  for (int i = 0; i < t1; ++i)
    for (int k = 0; k < t3; ++k)
      for (int j = 0; j < t2; ++j) texpect[i * t3 + k] += ta[i * t2 + j] * tb[j * t3 + k];
  check.field("MatMul2D s2=32769", tc, texpect);

  // Convolutions: two images, padding and strides, then two groups; then the usual 224 x 224
  // input, which the HE layer cuts into bands.
  struct Shape {
    // One padding serves all four sides, and one stride both directions. G must divide CI and CO,
    // because the expected values below split the channels evenly.
    int64_t N, H, W, CI, FH, FW, CO, pad, stride, G;
  };
  for (const Shape& sh : {Shape{2, 5, 5, 2, 3, 3, 2, 1, 1, 1}, Shape{1, 6, 6, 3, 3, 3, 2, 0, 2, 1},
                          Shape{1, 4, 4, 4, 1, 1, 2, 0, 1, 2}, Shape{1, 224, 224, 1, 3, 3, 1, 1, 1, 1}}) {
    // The division drops a partial step: 6 rows, a filter of 3 and stride 2 give 3 / 2 + 1 = 2
    // positions, and the last row is not read.
    const int64_t OH = (sh.H + 2 * sh.pad - sh.FH) / sh.stride + 1, OW = (sh.W + 2 * sh.pad - sh.FW) / sh.stride + 1;
    // A filter sees only its own group's input channels: 4 channels in 2 groups make 2.
    const int64_t fci = sh.CI / sh.G;
    const auto img = values(static_cast<int>(sh.N * sh.H * sh.W * sh.CI), 40, 31);
    const auto flt = values(static_cast<int>(sh.FH * sh.FW * fci * sh.CO), 4, 32);
    auto ximg = field_shares(img, 33);
    // The 99 is there so that an output cell the layer skips, or adds to instead of setting, shows
    // up as a mismatch.
    std::vector<uint64_t> f(flt.size(), 0), out(static_cast<size_t>(sh.N * OH * OW * sh.CO), 99);
    if (party == ALICE)
      for (size_t i = 0; i < flt.size(); ++i) f[i] = static_cast<uint64_t>(flt[i]);
    if (sh.G == 1)
      Conv2DWrapper(sh.N, sh.H, sh.W, sh.CI, sh.FH, sh.FW, sh.CO, sh.pad, sh.pad, sh.pad, sh.pad, sh.stride, sh.stride,
                    ximg.data(), f.data(), out.data());
    else
      Conv2DGroupWrapper(sh.N, sh.H, sh.W, sh.CI, sh.FH, sh.FW, sh.CO, sh.pad, sh.pad, sh.pad, sh.pad, sh.stride,
                         sh.stride, sh.G, ximg.data(), f.data(), out.data());
    std::vector<int64_t> exp(out.size(), 0);
    const int64_t co_per_group = sh.CO / sh.G;
    for (int64_t n = 0; n < sh.N; ++n)
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t ow = 0; ow < OW; ++ow)
          for (int64_t co = 0; co < sh.CO; ++co) {
            // Selects the input channels for this output: with CI = 4, CO = 2 and G = 2, output
            // channel 1 lies in group 1 and reads input channels 2 and 3.
            const int64_t g = co / co_per_group;
            int64_t acc = 0;
            for (int64_t fh = 0; fh < sh.FH; ++fh)
              for (int64_t fw = 0; fw < sh.FW; ++fw)
                for (int64_t c = 0; c < fci; ++c) {
                  const int64_t h = oh * sh.stride - sh.pad + fh, w = ow * sh.stride - sh.pad + fw;
                  // Padding is zero and adds nothing, so skipping it also keeps the index inside
                  // the image.
                  if (h < 0 || h >= sh.H || w < 0 || w >= sh.W) continue;
                  // The image is laid out N, H, W, channel. The filter has its output channel
                  // innermost, and its input channel counts from the start of the group.
                  acc += img[((n * sh.H + h) * sh.W + w) * sh.CI + g * fci + c] * flt[((fh * sh.FW + fw) * fci + c) * sh.CO + co];
                }
            exp[((n * OH + oh) * OW + ow) * sh.CO + co] = acc;
          }
    check.field("Conv G=" + std::to_string(sh.G) + " N=" + std::to_string(sh.N), out, exp);
  }

  // The fixed heads line up, so pairs of negatives are covered: -7 * -7 must give 49.
  const auto e = values(10, 30, 41), m = values(10, 6, 42);
  auto xe = field_shares(e, 43);
  std::vector<uint64_t> mm(m.size(), 0), prod(e.size());
  if (party == ALICE)
    for (size_t i = 0; i < m.size(); ++i) mm[i] = static_cast<uint64_t>(m[i]);
  ElemWiseActModelVectorMult(10, xe.data(), mm.data(), prod.data());
  std::vector<int64_t> pe(e.size());
  for (size_t i = 0; i < e.size(); ++i) pe[i] = e[i] * m[i];
  check.field("ElemWiseActModelVectorMult", prod, pe);
}

// The checks run in the child processes, so their outcome arrives here as exit status and error
// text. Both parties are reported even if the first failed, since one side's failure often
// explains the other's.
void expect_ok(const vesk_test::ProcessPair& res) {
  EXPECT_TRUE(res.alice.exited(0)) << "ALICE status " << res.alice.exit_status << " signal " << res.alice.signal
                                   << "\n" << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << "BOB status " << res.bob.exit_status << " signal " << res.bob.signal << "\n"
                                 << res.bob.err;
}

}  // namespace

// This file builds into one binary per field width; each runs its own thread counts.
#ifdef VESK_TEST_B32
TEST(UniformLayers, NonLinearOnTwoThreads) { expect_ok(run_uniform({2, ""}, nonlinear_layers)); }
TEST(UniformLayers, LinearOnTwoThreads) { expect_ok(run_uniform({2, ""}, linear_layers)); }
#else
// With three threads, sizes 1 and 2 leave threads idle, 3 gives one element each, and 7 and 100
// leave a remainder.
TEST(UniformLayers, NonLinearOnThreeThreads) { expect_ok(run_uniform({3, ""}, nonlinear_layers)); }
TEST(UniformLayers, NonLinearOnOneThread) { expect_ok(run_uniform({1, ""}, nonlinear_layers)); }
TEST(UniformLayers, LinearOnOneThread) { expect_ok(run_uniform({1, ""}, linear_layers)); }
#endif

// Such a layer must end the process with status 1 and its own name rather than return with c
// unset. Its start line is still expected on standard output.
TEST(UniformLayers, UncomputedLayersStopWithAMessage) {
  auto res = run_uniform({1, ""}, [](Checker&) {
    std::vector<uint64_t> a(4), b(4), c(4, 7);
    ElemWiseSecretSharedVectorMult(4, a.data(), b.data(), c.data());
  });
  for (const auto* r : {&res.alice, &res.bob}) {
    EXPECT_TRUE(r->exited(1)) << r->err;
    EXPECT_NE(r->err.find("ElemWiseSecretSharedVectorMult"), std::string::npos) << r->err;
    EXPECT_NE(r->out.find("Starting fused batchNorm #1"), std::string::npos);
  }
}

// The output buffer has room for the claimed 3x3, so it is the geometry check, not a crash, that
// has to end the run.
TEST(UniformLayers, PoolingGeometryThatDoesNotFitStops) {
  auto res = run_uniform({1, ""}, [](Checker&) {
    std::vector<uint64_t> in(4 * 4), out(3 * 3);
    // A 2x2 window with stride 2 on a 4x4 image has 2x2 positions, not the 3x3 claimed.
    MaxPool(1, 3, 3, 1, 2, 2, 0, 0, 0, 0, 2, 2, 1, 4, 4, 1, in.data(), out.data());
  });
  for (const auto* r : {&res.alice, &res.bob}) {
    EXPECT_TRUE(r->exited(1)) << r->err;
    EXPECT_NE(r->err.find("MaxPool: the window geometry gives 2x2 positions"), std::string::npos) << r->err;
  }
}

TEST(UniformShares, RevealingAndShareFile) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/vesk-shares-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto res = run_uniform({1, dir}, [](Checker& check) {
    const std::vector<int64_t> v = {-3, 5, 0};
    auto x = field_shares(v, 51);
    printAllReconstructedValuesSigned(3, x.data());
    funcTruncationIdeal(3, x.data(), 1);
    // The helper reveals the values to BOB, who shifts them right with floor rounding: -3 becomes
    // -2 and 5 becomes 2. He holds -2 as a signed word, not as p - 2.
    if (party == ALICE) check.local("ALICE keeps 0", x[0] == 0 && x[1] == 0 && x[2] == 0);
    else check.local("BOB holds the truncated values", static_cast<int64_t>(x[0]) == -2 && x[1] == 2 && x[2] == 0);
    // Each party writes the word it holds: ALICE 0 and BOB 2. The constant on the next line is the
    // same for both, so it appears twice.
    funcReconstruct2PCCons(x[1], 32);
    funcReconstruct2PCCons(uint64_t{77}, 32);
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  ASSERT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_NE(res.bob.out.find("-3\n5\n0\n"), std::string::npos) << res.bob.out;
  std::ifstream f(std::string(dir) + "/secret_shares.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());  // both parties append to the one file of this directory
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "2", "77", "77"}));
  std::filesystem::remove_all(dir);
}
