/*
 * Runs the two-party linear layers as a pair of processes, one per party, and compares what they
 * compute with plaintext arithmetic. Within a test body both parties build the same plain tensors
 * from the same seeds, share the input, leave the weights with ALICE, call the layer and open the
 * result, which BOB compares with a model. The layers and the opening exchange messages, so both
 * parties must make the same calls in the same order. MBConv is compared with a chain of single
 * layers instead, and the last two tests pass bad arguments and look at how the processes end.
 * Exit states and captured output return to the parent, where the EXPECT_ macros run.
 */
#include <gtest/gtest.h>

#include <functional>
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

using Tensor = std::vector<int64_t>;

// Finds the smallest l with 2^l >= v by trying: 9 gives 4 because 8 < 9 <= 16, and v <= 1 gives 0.
// v must not exceed 2^62, or the loop would shift into the sign bit.
int ceil_log2(int64_t v) {
  int l = 0;
  while ((int64_t{1} << l) < v) ++l;
  return l;
}
// Exact for powers of two only; anything else rounds down, so 12 would give 3. d must not be zero,
// for which the builtin is undefined.
int log2_of(int64_t d) { return 63 - __builtin_clzll(static_cast<uint64_t>(d)); }

// The layers' arithmetic: a sum of products read modulo 2^bw_p as signed, divided by 2^S toward
// zero (shifted left for S <= 0), then taken modulo 2^bw_c.
int64_t modular(__int128 sum, int bw_p, int S, int bw_c) {
  // The cast keeps the low 64 bits of the sum, which is enough while bw_p is at most 64. Two
  // products of -128 and -128 make 32768, which 16 bits read as -32768; S = 1 then gives -16384.
  const int64_t p = wrap_signed(static_cast<int64_t>(sum), bw_p);
  // The left shift is done on the unsigned value, so high bits drop off without signed overflow.
  return wrap_signed(S > 0 ? div_toward_zero(p, S) : static_cast<int64_t>(static_cast<uint64_t>(p) << -S), bw_c);
}
// Exact arithmetic, when its result fits bw_c bits; otherwise the modular result, so that only
// the differences that matter show.
int64_t exact(__int128 sum, int bw_p, int S, int bw_c) {
  // 128-bit division also truncates toward zero, so both forms round alike. The sum 32768 with S =
  // 1 gives 16384 here, which fits 16 bits and therefore differs from the -16384 of modular.
  const __int128 q = S > 0 ? sum / (static_cast<__int128>(1) << S) : sum * (static_cast<__int128>(1) << -S);
  const __int128 half = static_cast<__int128>(1) << (bw_c - 1);
  return q >= -half && q < half ? static_cast<int64_t>(q) : modular(sum, bw_p, S, bw_c);
}

// Both bounds are inclusive, and lo == hi fills the tensor with that one value, as the first
// matrix case does. The result depends only on the arguments, which lets each party rebuild the
// same plaintext without exchanging it.
Tensor values(size_t n, int64_t lo, int64_t hi, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Tensor v(n);
  for (auto& x : v) x = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  return v;
}

// Weights are ALICE's: BOB's shares are zero.
Tensor weights(const Tensor& w) { return party == ALICE ? w : Tensor(w.size(), 0); }

struct MatMulCase {
  const char* name;
  // dA, dB and dD are divisors and must be powers of two, since the model takes their logarithms.
  // H1 is already an exponent.
  int64_t I, J, K, dA, dB, H1, dD;
  int bwA, bwB, bwC;
  int64_t lo, hi;     // entries of A and B
  bool differs;       // whether the modular and the exact results differ somewhere
};

// The entry bounds decide whether a sum can leave its product width. In the shifted-left case the
// largest sum is 3 * 20 * 20 = 1200, and times 4 that is 4800, well inside 16 bits.
const std::vector<MatMulCase> kMatMulCases = {
    {"every entry -128: the sum 2^15 wraps", 3, 2, 2, 1, 1, 1, 2, 8, 8, 16, -128, -128, true},
    {"S > 0, rows over four threads", 9, 20, 7, 4, 16, 0, 1, 16, 8, 16, -100, 100, false},
    {"S < 0: shifted left", 37, 3, 2, 1, 1, 0, 1, 8, 8, 16, -20, 20, false},
    {"wide: 32 x 16 bits into 40", 5, 64, 3, 1 << 10, 1 << 6, 2, 4, 32, 16, 40, -30000, 30000, false},
};

std::vector<int64_t> matmul_model(const MatMulCase& c, const Tensor& a, const Tensor& b, bool modular_form) {
  // The length of the sum enters as a rounded-up logarithm with a minus sign, so a long sum can
  // turn the division into a left shift. The wide case gives 10 + 6 + 2 + 2 - 6 = 14, and J = 3
  // with unit divisors gives -2.
  const int S = static_cast<int>(log2_of(c.dA) + log2_of(c.dB) + c.H1 + log2_of(c.dD) - ceil_log2(c.J));
  Tensor out(static_cast<size_t>(c.I * c.K));
  for (int64_t i = 0; i < c.I; ++i)
    for (int64_t k = 0; k < c.K; ++k) {
      __int128 sum = 0;
      for (int64_t j = 0; j < c.J; ++j) sum += static_cast<__int128>(a[i * c.J + j]) * b[j * c.K + k];
      out[i * c.K + k] = (modular_form ? modular : exact)(sum, c.bwA + c.bwB, S, c.bwC);
    }
  return out;
}

// COUTF counts the output channels of one group, so the output has G * COUTF channels, while CIN
// covers all groups together. The initializers below are positional, so the order of the fields
// matters.
struct ConvShape {
  int N, H, W, CIN, HF, WF, COUTF, HOUT, WOUT, HPADL, HPADR, WPADL, WPADR, HSTR, WSTR, G;
  int64_t dA, dB, dD;
  int H2, bwA, bwB, bwC;
  // Integer division: CIN has to be a multiple of G, or the remaining channels would be left out
  // of the filter.
  int CINF() const { return CIN / G; }
  size_t in_size() const { return static_cast<size_t>(N) * H * W * CIN; }
  size_t filter_size() const { return static_cast<size_t>(G) * HF * WF * CINF() * COUTF; }
  size_t out_size() const { return static_cast<size_t>(N) * HOUT * WOUT * G * COUTF; }
};

Tensor conv_model(const ConvShape& s, const Tensor& a, const Tensor& f, bool modular_form = true) {
  // Here H2 is subtracted, where matmul_model subtracts the logarithm of J. The strided case has
  // unit divisors and H2 = 2, so S = -2 and its sums are multiplied by 4.
  const int S = log2_of(s.dA) + log2_of(s.dB) + log2_of(s.dD) - s.H2, cinf = s.CINF(), cout = s.G * s.COUTF;
  Tensor out(s.out_size());
  for (int n = 0; n < s.N; ++n)
    for (int y = 0; y < s.HOUT; ++y)
      for (int x = 0; x < s.WOUT; ++x)
        for (int g = 0; g < s.G; ++g)
          for (int o = 0; o < s.COUTF; ++o) {
            __int128 sum = 0;
            for (int fy = 0; fy < s.HF; ++fy)
              for (int fx = 0; fx < s.WF; ++fx) {
                // Maps a filter position back to the input. With stride 2 and one row of left
                // padding, output row 0 and filter row 0 give iy = -1, which lies in the padding,
                // and output row 1 starts at iy = 1.
                const int iy = y * s.HSTR + fy - s.HPADL, ix = x * s.WSTR + fx - s.WPADL;
                // Padding counts as zero, so those positions add nothing. The test must come
                // before the indexing below, which would otherwise read outside the row or the
                // tensor.
                if (iy < 0 || iy >= s.H || ix < 0 || ix >= s.W) continue;
                // Each group reads its own block of cinf input channels, starting at g * cinf. The
                // filter is laid out as group, row, column, input channel, output channel.
                for (int c = 0; c < cinf; ++c)
                  sum += static_cast<__int128>(a[((int64_t{n} * s.H + iy) * s.W + ix) * s.CIN + g * cinf + c]) *
                         f[(((int64_t{g} * s.HF + fy) * s.WF + fx) * cinf + c) * s.COUTF + o];
              }
            // The groups' outputs lie next to each other in the channel dimension, hence the
            // offset g * COUTF + o.
            out[((int64_t{n} * s.HOUT + y) * s.WOUT + x) * cout + g * s.COUTF + o] =
                (modular_form ? modular : exact)(sum, s.bwA + s.bwB, S, s.bwC);
          }
  return out;
}

Tensor convolve(const ConvShape& s, Tensor& a, Tensor& f) {
  Tensor out(s.out_size());
  // CINF is passed beside CIN and must agree with G. The fixed 1, 1 after the strides are the
  // dilations, which have to be 1.
  Convolution(s.N, s.H, s.W, s.CIN, s.HF, s.WF, s.CINF(), s.COUTF, s.HOUT, s.WOUT, s.HPADL, s.HPADR, s.WPADL, s.WPADR,
              s.HSTR, s.WSTR, 1, 1, s.G, static_cast<int>(s.dA), static_cast<int>(s.dB), 0, s.H2,
              static_cast<int>(s.dD), s.bwA, s.bwB, 64, s.bwC, a.data(), f.data(), out.data(), nullptr, false);
  return out;
}

}  // namespace

// The kept arithmetic against its model on one and four threads, and the model against exact
// arithmetic: only the case whose sum leaves the product width differs.
TEST(MixedLinear, MatMulTakesTheProductModuloItsWidth) {
  for (int threads : {1, 4}) {
    auto res = run_mixed(threads, [](MixedChecker& check) {
      // The counter runs the same way in both processes and is part of the protocol between them:
      // a seed drawn by one party alone would give the two unrelated shares.
      uint64_t seed = 1;
      for (const MatMulCase& c : kMatMulCases) {
        const Tensor a = values(static_cast<size_t>(c.I * c.J), c.lo, c.hi, seed++),
                     b = values(static_cast<size_t>(c.J * c.K), c.lo, c.hi, seed++);
        const Tensor model = matmul_model(c, a, b, true);
        // Needs no communication, so each party checks it alone. It guards the case table itself:
        // the wrapping case must really wrap, and the others must not.
        check.local(std::string(c.name) + ": model and exact arithmetic " + (c.differs ? "differ" : "agree"),
                    (model != matmul_model(c, a, b, false)) == c.differs);
        Tensor sa = signed_shares(a, c.bwA, seed++), sb = weights(b), out(model.size());
        MatMul(c.I, c.J, c.K, c.dA, c.dB, c.H1, 0, c.dD, c.bwA, c.bwB, 64, c.bwC, sa.data(), sb.data(), out.data(),
               nullptr, true);
        check.values(c.name, out, c.bwC, model);
      }
    });
    EXPECT_TRUE(res.alice.exited(0)) << threads << res.alice.err;
    EXPECT_TRUE(res.bob.exited(0)) << threads << res.bob.err;
    // The first case's shape, with the layer number 1. This call passes true as its last argument,
    // which the quiet call in the next test does not.
    EXPECT_NE(res.bob.out.find("1. MatMul (3 x 2 x 2)\n"), std::string::npos) << res.bob.out;
    EXPECT_NE(res.bob.out.find("Time in sec for current MatMul = "), std::string::npos);
  }
}

// I = 10, J = K = 4: at least 8 rows a thread, so two threads of five rows; the odd one names the
// server by BobKnowsB, and a wrong mode would multiply by BOB's zero weights. A quiet call keeps no
// statistics.
TEST(MixedLinear, MatMulSplitsRowsAndQuietCallsKeepNoStatistics) {
  auto res = run_mixed(4, [](MixedChecker& check) {
    const MatMulCase c{"10 x 4 x 4", 10, 4, 4, 1, 1, 2, 1, 16, 16, 32, -1000, 1000, false};
    // The shift is 0 + 0 + 2 + 0 - 2 = 0, so the expected result is the plain sum, at most 4 *
    // 1000 * 1000 in size and far inside 32 bits.
    const Tensor a = values(40, c.lo, c.hi, 5), b = values(16, c.lo, c.hi, 6);
    Tensor sa = signed_shares(a, 16, 7), sb = weights(b), out(40);
    uint64_t before[4];
    // Sharing the inputs is local, so whatever is sent after this snapshot belongs to the
    // multiplication.
    for (int t = 0; t < 4; ++t) before[t] = ioArr[t]->bytes_sent;
    const uint64_t time = MatMulTimeInMilliSec, comm = MatMulCommSent;
    MatMul(c.I, c.J, c.K, c.dA, c.dB, c.H1, 0, c.dD, c.bwA, c.bwB, 64, c.bwC, sa.data(), sb.data(), out.data(),
           nullptr, false);
    // The counters have to be read before check.values, because opening the result sends data of
    // its own.
    for (int t = 0; t < 4; ++t)
      check.local("thread " + std::to_string(t) + (t < 2 ? " busy" : " idle"), (ioArr[t]->bytes_sent != before[t]) == (t < 2));
    check.local("a quiet call keeps no statistics", MatMulTimeInMilliSec == time && MatMulCommSent == comm);
    check.values(c.name, out, c.bwC, matmul_model(c, a, b, true));
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_EQ(res.bob.out.find("MatMul ("), std::string::npos);
  EXPECT_EQ(res.bob.out.find("current MatMul"), std::string::npos);
}

TEST(MixedLinear, ConvolutionsWithPaddingStridesAndGroups) {
  struct Case {
    const char* name;
    ConvShape s;
    int chunk0;                 // the first thread's groups or output channels
    std::vector<bool> busy;     // which of the four threads take part
    bool differs;               // whether the modular and the exact results differ somewhere
  };
  // The window sizes must fit the padding and stride. In the strided case the height gives (6 + 1
  // + 0 - 3) / 2 + 1 = 3 and the width (5 + 1 + 0 - 2) / 2 + 1 = 3.
  const std::vector<Case> cases = {
      {"5x5, 3x3 filter, padding 1: 5x5", {1, 5, 5, 3, 3, 3, 4, 5, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 0, 8, 8, 16},
       1, {true, true, true, true}, false},
      {"depthwise, 32 groups", {1, 3, 3, 32, 3, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1, 32, 1, 2, 1, 0, 16, 8, 16},
       8, {true, true, true, true}, false},
      {"two groups of 64 channels: one thread", {1, 2, 2, 2, 1, 1, 64, 2, 2, 0, 0, 0, 0, 1, 1, 2, 1, 1, 1, 0, 8, 8, 16},
       2, {true, false, false, false}, false},
      // Stride 2 with uneven padding over two images; five channels over four threads; S < 0
      // after the extension to 24 bits.
      {"strided, N = 2, widened", {2, 6, 5, 4, 3, 2, 5, 3, 3, 1, 0, 1, 0, 2, 2, 1, 1, 1, 1, 2, 8, 8, 24},
       1, {true, true, true, true}, false},
  };
  auto res = run_mixed(4, [&](MixedChecker& check) {
    uint64_t seed = 10;
    for (const Case& c : cases) {
      const Tensor a = values(c.s.in_size(), -60, 60, seed++), f = values(c.s.filter_size(), -60, 60, seed++);
      Tensor sa = signed_shares(a, c.s.bwA, seed++), sf = weights(f);
      uint64_t before[4];
      for (int t = 0; t < 4; ++t) before[t] = ioArr[t]->bytes_sent;
      const Tensor out = convolve(c.s, sa, sf);
      for (int t = 0; t < 4; ++t)
        check.local(std::string(c.name) + " thread " + std::to_string(t), (ioArr[t]->bytes_sent != before[t]) == c.busy[t]);
      check.values(c.name, out, c.s.bwC, conv_model(c.s, a, f));
      check.local(std::string(c.name) + ": model and exact arithmetic " + (c.differs ? "differ" : "agree"),
                  (conv_model(c.s, a, f) != conv_model(c.s, a, f, false)) == c.differs);
    }
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  // The filter is printed as groups, height, width, channels per group and output channels. Four
  // channels over four threads leave one for the first thread.
  EXPECT_NE(res.bob.out.find("1. Convolution (I = (1x5x5x3), F = (1x3x3x3x4), S = (1x1))\nchunks_per_thread[0]: 1\n"),
            std::string::npos)
      << res.bob.out;
  EXPECT_NE(res.bob.out.find("chunks_per_thread[0]: 8\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find("chunks_per_thread[0]: 2\n"), std::string::npos);
  EXPECT_NE(res.bob.out.find("Time in sec for current Conv = "), std::string::npos);
}

TEST(MixedLinear, BatchNormShiftsEachOperandAndMultipliesPerChannel) {
  struct Case {
    int sA, sBNB, sOut, bwA, bwBNW, bwBNB, bwTemp, bwB;
  };
  auto res = run_mixed(1, [](MixedChecker& check) {
    // A positive shift divides and a negative one multiplies, so the cases cover both directions
    // for the input, the bias and the output.
    for (const Case& c : {Case{-2, 1, 3, 16, 8, 16, 32, 16}, Case{2, 0, -1, 16, 8, 12, 32, 20},
                          Case{0, -3, 6, 8, 16, 8, 40, 16}}) {
      const int I = 7, J = 5;
      const Tensor a = values(I * J, -2000, 2000, 20), m = values(J, -100, 100, 21), bias = values(J, -100, 100, 22);
      const Tensor x = [&] {
        Tensor v(a.size());
        // Brings the input into the range its shares can hold. With bwA = 8 the entry 2000 becomes
        // 2000 - 8 * 256 = -48, and the model has to start from that value too.
        for (size_t k = 0; k < v.size(); ++k) v[k] = wrap_signed(a[k], c.bwA);
        return v;
      }();
      auto sh = [&](int64_t v, int s) { return s > 0 ? div_toward_zero(v, s) : static_cast<int64_t>(static_cast<uint64_t>(v) << -s); };
      Tensor want(a.size());
      for (int i = 0; i < I; ++i)
        for (int j = 0; j < J; ++j) {
          // Input and bias are scaled separately before they are added. In the first case x = 100
          // and bias 51 give 400 + 25 = 425; a factor of -3 makes -1275, and dividing by 8 toward
          // zero leaves -159.
          const int64_t t = wrap_signed(sh(x[i * J + j], c.sA) + sh(wrap_signed(bias[j], c.bwBNB), c.sBNB), c.bwTemp);
          want[i * J + j] = wrap_signed(sh(wrap_signed(t * wrap_signed(m[j], c.bwBNW), c.bwTemp), c.sOut), c.bwB);
        }
      // Scale and bias hold one value per column j, not one per entry, and like the other weights
      // they are zero on BOB's side.
      Tensor sa = signed_shares(x, c.bwA, 23), sm = weights(m), sb = weights(bias), out(a.size());
      BNorm(I, J, c.sA, c.sBNB, c.sOut, c.bwA, c.bwBNW, c.bwBNB, c.bwTemp, c.bwB, sa.data(), sm.data(), sb.data(),
            out.data());
      check.values("BNorm sA = " + std::to_string(c.sA), out, c.bwB, want);
    }
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_NE(res.bob.out.find("1. BNorm (7 x 5)\n"), std::string::npos) << res.bob.out;
  EXPECT_NE(res.bob.out.find("Time in sec for current BatchNorm = "), std::string::npos);
}

// The block is its eight layers in order, with the shifts taken from its divisors.
TEST(MixedLinear, MBConvIsItsLayersOneByOne) {
  auto res = run_mixed(2, [](MixedChecker& check) {
    const int N = 1, H = 4, W = 4, CIN = 2, CT = 4, K = 3, COUT = 3, HO = 2, WO = 2;
    // The input shares and the weights are used twice, by the block and then by the single layers,
    // so the comparison relies on both runs seeing the same contents.
    Tensor in = signed_shares(values(N * H * W * CIN, -100, 100, 30), 8, 31);
    Tensor f1 = weights(values(CIN * CT, -20, 20, 32)), m1 = weights(values(CT, 1, 40, 33)),
           b1 = weights(values(CT, -50, 50, 34)), f2 = weights(values(CT * K * K, -20, 20, 35)),
           m2 = weights(values(CT, 1, 40, 36)), b2 = weights(values(CT, -50, 50, 37)),
           f3 = weights(values(CT * COUT, -20, 20, 38)), m3 = weights(values(COUT, 1, 40, 39)),
           b3 = weights(values(COUT, -50, 50, 40));
    Tensor out(N * HO * WO * COUT), unused(1);
    // BNorm shifts log2(4/1) = 2 and log2(1/2) = -1, then 0 and -1, then 1, 0 and 3; the first
    // Relu6's output doubled; a36 = 7 is not used.
    MBConv(N, H, W, CIN, CT, K, K, COUT, HO, WO, 1, 1, 1, 1, 2, 2, 0, 1, 0, 2000, 2000, 4, 1, 2, 1, 2, 1, 2, 1, 8, 1,
           2, 2, 1, 4, 7, 1, 1, 1, 8, 8, 8, 16, 8, 8, 16, 8, 8, 16, 16, 12, 12, 24, 32, 32, 32, in.data(), f1.data(),
           m1.data(), b1.data(), f2.data(), m2.data(), b2.data(), f3.data(), m3.data(), b3.data(), out.data(),
           unused.data(), unused.data(), unused.data());

    Tensor t1(N * H * W * CT), t2(t1.size()), t3(t1.size()), t4(N * HO * WO * CT), t5(t4.size()), t6(t4.size()),
        t7(out.size()), seq(out.size());
    Convolution(N, H, W, CIN, 1, 1, CIN, CT, H, W, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 8, 8, 24, 24, in.data(),
                f1.data(), t1.data(), nullptr, false);
    BNorm(N * H * W, CT, 2, -1, 0, 24, 8, 16, 32, 32, t1.data(), m1.data(), b1.data(), t2.data());
    Relu6(N, H, W, CT, 2000, 2, 32, 12, t2.data(), t3.data());
    // Each party doubles its own share, which doubles the shared value without communication.
    for (auto& v : t3) v *= 2;
    // The depthwise step: G = CT with one input and one output channel per group. The nine filter
    // entries give ceil_log2(9) - 1 = 3 for H2. The input is 12 bits wide now, as the Relu6 before
    // it was asked for.
    Convolution(N, H, W, CT, K, K, 1, 1, HO, WO, 1, 1, 1, 1, 2, 2, 1, 1, CT, 1, 1, 1, ceil_log2(K * K) - 1, 1, 12, 8,
                24, 24, t3.data(), f2.data(), t4.data(), nullptr, false);
    BNorm(N * HO * WO, CT, 0, -1, 0, 24, 8, 16, 32, 32, t4.data(), m2.data(), b2.data(), t5.data());
    Relu6(N, HO, WO, CT, 2000, 1, 32, 12, t5.data(), t6.data());
    Convolution(N, HO, WO, CT, 1, 1, CT, COUT, HO, WO, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 2, 1, 12, 8, 24, 24,
                t6.data(), f3.data(), t7.data(), nullptr, false);
    BNorm(N * HO * WO, COUT, 1, 0, 3, 24, 8, 16, 32, 16, t7.data(), m3.data(), b3.data(), seq.data());
    Tensor opened(seq.size());
    // The two runs may split the same value into different shares, so the results are compared
    // only after opening.
    reconstruct(seq.data(), opened.data(), 1, static_cast<int>(seq.size()), 16);
    check.values("MBConv", out, 16, opened);
  });
  EXPECT_TRUE(res.alice.exited(0)) << res.alice.err;
  EXPECT_TRUE(res.bob.exited(0)) << res.bob.err;
  EXPECT_NE(res.bob.out.find("MBConv: Conv -> BNorm -> ReLU6 -> Conv -> BNorm -> ReLU6 -> Conv -> BNorm\n1. "
                             "Convolution (I = (1x4x4x2), F = (1x1x1x2x4), S = (1x1))\n"),
            std::string::npos)
      << res.bob.out;
}

TEST(MixedLinear, BadShapesStopBothPartiesBeforeAnyTraffic) {
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  // Returns the call without making it. The buffers are created when it runs, inside each party's
  // process.
  auto conv = [](ConvShape s, int CINF) {
    return [s, CINF] {
      std::vector<uint64_t> a(256), f(256), c(256);
      // In this call the widths follow G directly, ahead of the divisors and shifts, unlike in
      // convolve.
      Convolution(s.N, s.H, s.W, s.CIN, s.HF, s.WF, CINF, s.COUTF, s.HOUT, s.WOUT, s.HPADL, s.HPADR, s.WPADL,
                  s.WPADR, s.HSTR, s.WSTR, 1, 1, s.G, s.bwA, s.bwB, s.bwC, 64, 1, 1, 0, 0, 1, a.data(), f.data(),
                  c.data());
    };
  };
  // A consistent shape from which each variant breaks one property: (4 + 2 - 3) / 1 + 1 = 4
  // positions per dimension, thus 16 windows.
  const ConvShape ok{1, 4, 4, 2, 3, 3, 2, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 8, 8, 16};
  ConvShape windows = ok, stride = ok, groups = ok, wide = ok, negative = ok;
  windows.HOUT = 3;
  stride.WSTR = 0;
  groups.G = 0;
  // 30 + 30 bits and 3 * 3 * 2 = 18 terms, which need 5 more bits, make 65.
  wide.bwA = wide.bwB = 30;
  negative.H = -4;
  const std::vector<Case> cases = {
      {"Convolution: 16 window positions per image, not HOUT * WOUT = 12", conv(windows, 2)},
      {"Convolution: CINF = 1 is not CIN / G = 2 / 1", conv(ok, 1)},
      {"Convolution: WSTR = 0 is not positive", conv(stride, 2)},
      {"Convolution: G = 0 is not positive", conv(groups, 2)},
      {"Convolution: H = -4 is not positive", conv(negative, 2)},
      {"Convolution: the product of 30 and 30 bits summed over 18 terms needs more than 64 bits", conv(wide, 2)},
      {"MatMul: K = 0 is not positive",
       [] {
         std::vector<uint64_t> a(4), b(4), c(4);
         MatMul(2, 2, 0, 1, 1, 0, 0, 1, 8, 8, 64, 16, a.data(), b.data(), c.data(), nullptr, true);
       }},
      {"MatMul: the product of 32 and 32 bits summed over 2 terms needs more than 64 bits",
       [] {
         std::vector<uint64_t> a(4), b(4), c(4);
         MatMul(2, 2, 2, 1, 1, 0, 0, 1, 32, 32, 64, 32, a.data(), b.data(), c.data(), nullptr, true);
       }},
      {"MatMul: the scale divisor 0 is not a positive power of two",
       [] {
         std::vector<uint64_t> a(4), b(4), c(4);
         MatMul(2, 2, 2, 1, 0, 0, 0, 1, 8, 8, 64, 16, a.data(), b.data(), c.data(), nullptr, true);
       }},
  };
  for (const Case& c : cases) {
    auto res = run_mixed(1, [&](MixedChecker&) { c.call(); });
    // Both parties must stop by themselves, or one would wait for the other. Exit code 1 is also
    // what failed checks return, so the message is what tells the cause.
    for (const auto* r : {&res.alice, &res.bob}) {
      EXPECT_TRUE(r->exited(1)) << c.message << ": " << r->err;
      EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
      EXPECT_EQ(r->out.find("Convolution (I"), std::string::npos) << c.message;
    }
  }
}

TEST(MixedLinear, AssertionsOfTheWeightSharesAndDilations) {
  struct Case {
    const char* message;
    bool bob_only;  // ALICE never tests the weights: she is left without a peer
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"The multiplication mode for MatMul is set assuming the server", true,
       [] {
         std::vector<int64_t> a(4), b(4, party == BOB ? 1 : 0), c(4);
         MatMul(2, 2, 2, 1, 1, 0, 0, 1, 8, 8, 64, 16, a.data(), b.data(), c.data(), nullptr, true);
       }},
      {"The multiplication mode for convolution is set assuming the ", true,
       [] {
         // A single nonzero entry at the very end, so a test that looks only at the first weights
         // would miss it.
         std::vector<int64_t> a(16), f(4, 0), c(16);
         if (party == BOB) f[3] = -1;
         Convolution(1, 4, 4, 1, 1, 1, 1, 4, 4, 4, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 8, 8, 64, 16, a.data(),
                     f.data(), c.data(), nullptr, false);
       }},
      {"(HDL == 1) && (WDL == 1)", false,
       [] {
         std::vector<int64_t> a(16), f(4), c(16);
         Convolution(1, 4, 4, 1, 1, 1, 1, 4, 4, 4, 0, 0, 0, 0, 1, 1, 2, 1, 1, 1, 1, 0, 0, 1, 8, 8, 64, 16, a.data(),
                     f.data(), c.data(), nullptr, false);
       }},
      {"bwA + bwB >= bwC", false,
       [] {
         // 8 + 8 = 16 product bits cannot fill 20. Convolution, by contrast, accepts 24 output
         // bits from the same operands in the strided case above.
         std::vector<int64_t> a(4), b(4), c(4);
         MatMul(2, 2, 2, 1, 1, 0, 0, 1, 8, 8, 64, 20, a.data(), b.data(), c.data(), nullptr, true);
       }},
      {"bwBNW <= bwTemp", false,
       [] {
         std::vector<int64_t> a(4), m(2), b(2), out(4);
         BNorm(2, 2, 0, 0, 0, 16, 40, 16, 32, 16, a.data(), m.data(), b.data(), out.data());
       }},
  };
  for (const Case& c : cases) {
    auto res = run_mixed(1, [&](MixedChecker&) { c.call(); });
    EXPECT_EQ(res.bob.signal, SIGABRT) << c.message;
    EXPECT_NE(res.bob.err.find(c.message), std::string::npos) << res.bob.err;
    // How ALICE ends after losing her peer is left open, except that it must not look like
    // success. Where both parties assert, the stricter check below applies.
    EXPECT_FALSE(res.alice.exited(0)) << c.message;
    if (!c.bob_only) {
      EXPECT_EQ(res.alice.signal, SIGABRT) << c.message;
    }
  }
}
