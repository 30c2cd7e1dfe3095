// FPMath's floating-point functions over loopback, both parties in this process on one thread
// pair: exp, exp2, ln, log2, sigmoid and tanh (the single-precision variants at (23, 8), the
// bfloat16 ones at (7, 8)) on 16384 elements, each beside its FixOp, FPOp and FPMath calls run
// one by one with a barrier around each, whose summed time and bytes show what composing them
// costs. A warm-up on a slice runs the base OTs first; the fastest of two runs counts, and bytes
// are both parties'.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "FloatingPoint/fp-math.h"
#include "FloatingPoint/fp-tables-internal.h"
#include "bench_util.h"

using vesk_bench::now_s;

namespace {

// Batch size of the timed runs, and the divisor that turns bytes into bytes per element.
constexpr int kElems = 1 << 14;
constexpr int kWarm = 1024;
constexpr int kReps = 2;
constexpr double kInf = std::numeric_limits<double>::infinity();
FILE* figures = stdout;

void report(const std::string& name, double value, const char* unit) {
  std::fprintf(figures, "%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(figures);
}

// Times calls one at a time at both parties: each runs between two barriers, so one clock reading
// spans both sides' work. Off, it only runs them.
class Steps {
 public:
  // Both references are only borrowed, so the channel and the barrier must outlive this object.
  // The barrier is the one both parties share, while the channel belongs to one party.
  Steps(vesk::IOPack& io, vesk_bench::Barrier& barrier) : io_(io), barrier_(barrier) {}
  // Clears the totals as well as setting the mode, so each repetition has to call it before its
  // steps or the sums would run on from the previous one.
  void start(bool timing) { timing_ = timing, seconds = 0, bytes = 0; }
  // Returns whatever f returns, void included. The closing barrier and both readings sit in a
  // local object's destructor, which runs once the return value has been built, so the call is
  // timed whole without having to name its result. Both parties must make the same sequence of
  // calls, since every timed one waits for the other side twice.
  template <typename F>
  auto operator()(F&& f) {
    if (!timing_) return f();
    barrier_.wait();
    const uint64_t b0 = io_.get_comm();
    const double t0 = now_s();
    struct Done {
      Steps& s;
      uint64_t b0;
      double t0;
      ~Done() {
        // Waiting before reading the clock charges the step with the slower party's time. The byte
        // count is this party's own, and the caller adds the two sides.
        s.barrier_.wait();
        s.seconds += now_s() - t0;
        s.bytes += s.io_.get_comm() - b0;
      }
    } done{*this, b0, t0};
    return f();
  }
  double seconds = 0;
  uint64_t bytes = 0;

 private:
  vesk::IOPack& io_;
  vesk_bench::Barrier& barrier_;
  bool timing_ = false;
};

// Variadic so that commas inside a call or a template argument list survive the preprocessor. It
// expects the Steps object to be called S and captures by reference, which is sound because S runs
// the lambda at once.
#define STEP(...) S([&] { return __VA_ARGS__; })

using Components = std::tuple<BoolArray, BoolArray, FixArray, FixArray>;

// The calls every function opens with: the shares of all-zero and all-one bits, then x's
// components.
struct Opening {
  // The constant bits are shared once here and passed on by pointer to later calls, so their cost
  // is counted a single time.
  BoolArray zeros, ones, s, z;
  FixArray m, e;
};
Opening opening(FPMath& M, Steps& S, const FPArray& x) {
  Opening o;
  o.zeros = S([&] { return M.bool_op->input(ALICE, x.size, 0); });
  o.ones = S([&] { return M.bool_op->input(ALICE, x.size, 1); });
  std::tie(o.s, o.z, o.m, o.e) = S([&] { return M.fp_op->get_components(x); });
  return o;
}

// ---- the functions' calls, in their order ------------------------------------------------------

void exp2_steps(FPMath& M, Steps& S, const FPArray& x) {
  FixOp* fix = M.fix;
  BoolOp* bo = M.bool_op;
  FPOp* fp = M.fp_op;
  const int mb = x.m_bits, bias = x.ebias();
  const Opening o = opening(M, S, x);
  const BoolArray &zeros = o.zeros, &ones = o.ones, &s = o.s;
  const FixArray &m = o.m, &e = o.e;
  // With a bias of 127 this is e - 103, the negative constant wrapping modulo the ring. Shifting m
  // by it gives |x| with mb + 24 fraction bits: 2.5 has e = 128 and is shifted by 25. The shift
  // stays within 0..31 for e from 103 to 134, and inputs outside that range get their result from
  // the merges at the end.
  FixArray shift = STEP(fix->add(e, static_cast<uint64_t>(25 - (bias + 1))));
  shift.signed_ = false;
  const FixArray X = STEP(fix->left_shift(m, shift, mb + 32, 31, ones.data));
  FixArray F = STEP(fix->reduce(X, mb + 24));
  // The top bit of F is computed once and used twice, for the wrap that the truncation of X needs
  // and for the later extension of F.
  const BoolArray top = STEP(fix->LT(F, 0));
  const BoolArray wrap = STEP(fix->msb2wrap(F, top.data));
  FixArray K = STEP(fix->truncate_reduce(X, mb + 24, wrap.data));
  K.signed_ = true;
  const FixArray negK = STEP(fix->mul(K, ~uint64_t{0}, K.ell));
  K = STEP(fix->if_else(s, negK, K));
  // One more bit makes room for 2^(mb + 24), the fixed-point 1.0 from which F is subtracted below.
  F = STEP(fix->extend(F, mb + 25, top.data));
  const BoolArray fz = STEP(fix->EQ(F, 0));
  const BoolArray nfz = STEP(bo->NOT(fz));
  // A negative integer needs no reflection: for x = -2, F is 0 and K stays -2. Without the test F
  // would become 1.0 and leave the range [0, 1).
  const BoolArray adjust = STEP(bo->AND(s, nfz));
  const FixArray F1 = STEP(fix->sub(uint64_t{1} << (mb + 24), F));
  F = STEP(fix->if_else(adjust, F1, F));
  const FixArray K1 = STEP(fix->sub(K, 1));
  K = STEP(fix->if_else(adjust, K1, K));
  const FPArray f = STEP(M.to_working(x, F, mb + 24, &fz));
  BoolArray fs, fzz;
  FixArray mF, eF;
  std::tie(fs, fzz, mF, eF) = STEP(fp->get_components(f));
  // Under a bias of 127, 103 marks f below 2^-24, where 1.0 replaces the polynomial. Exponents
  // below 121 are clamped to 120, so all smaller fractions share the pieces of that one exponent.
  const BoolArray tiny = STEP(fix->LT(eF, 103));
  const BoolArray low = STEP(fix->LT(eF, 121));
  const FixArray eI = STEP(fix->if_else(low, 120, eF));
  const FixArray idx = STEP(M.piece_index(fp_pieces::exp2, mF, eI));
  const std::vector<FPArray> C = STEP(M.fetch_coeffs(fp_pieces::exp2, idx));
  const FPArray h = STEP(M.horner(C, f));
  const FPArray p = STEP(M.merge_constant(tiny, 1.0, h));
  // K enters here as an addition to the exponent, so the polynomial only ever covers a fraction in
  // [0, 1).
  FPArray r = STEP(M.round_to_caller(x, p, &zeros, &zeros, &K));
  const BoolArray ns = STEP(bo->NOT(s));
  // From here on the special cases overwrite the result, because the condition bits are secret and
  // both outcomes must be computed. Positive x with e >= 134, that is x >= 128, becomes infinity,
  // and x below -126 becomes 0.
  const BoolArray ge = STEP(fix->GE(e, static_cast<uint64_t>(bias + 7)));
  const BoolArray huge = STEP(bo->AND(ns, ge));
  r = STEP(M.merge_constant(huge, kInf, r));
  const BoolArray under = STEP(fp->LT<double>(x, -126.0, false));
  r = STEP(M.merge_constant(under, 0.0, r));
  // e <= 102 is exactly where the shift above would have been negative and K and F are
  // meaningless, so this merge has to replace the result with 1.0.
  const BoolArray one = STEP(fix->LE(e, static_cast<uint64_t>(bias - 25)));
  STEP(M.merge_constant(one, 1.0, r));
}

// Writes |x| as k ln 2 + r with k the nearest integer, then computes e^x as 2^k times e^r. For x =
// 2, k = 3 and r = -0.0794; for x = -2 both change sign. Below ln 2 the reduction is discarded and
// |x| itself is the polynomial's argument with k = 0.
void exp_steps(FPMath& M, Steps& S, const FPArray& x) {
  FixOp* fix = M.fix;
  BoolOp* bo = M.bool_op;
  FPOp* fp = M.fp_op;
  const int n = x.size, mb = x.m_bits, bias = x.ebias();
  const Opening o = opening(M, S, x);
  const BoolArray &zeros = o.zeros, &ones = o.ones, &s = o.s, &z = o.z;
  const FixArray &m = o.m, &e = o.e;
  const FPArray a = STEP(fp->input(x.party, n, zeros, z, m, e, mb, x.e_bits));
  const BoolArray big = STEP(fp->GE<double>(a, 0.6931471805599453, false));
  // This is e - 126 for a bias of 127, so X holds |x| with mb + 1 fraction bits. It is nonnegative
  // whenever |x| >= ln 2, as e is then at least 126; smaller inputs yield a useless X that the
  // selections by big drop.
  FixArray shift = STEP(fix->add(e, static_cast<uint64_t>(2 - (bias + 1))));
  shift.signed_ = false;
  FixArray X = STEP(fix->left_shift(m, shift, mb + 10, 9, ones.data));
  X.s += 1;
  // The factor carries 27 fraction bits, 193635250 / 2^27 being about 1.442695, or 1 / ln 2. Y
  // therefore has mb + 28 fraction bits, which is the amount the rounding removes to leave k.
  FixArray Y = STEP(fix->mul(X, 193635250, mb + 38, zeros.data));
  Y.s += 27;
  FixArray k = STEP(fix->round_ties_to_even(Y, mb + 28));
  // 11908177887 / 2^34 is ln 2, so L is k ln 2 with 34 fraction bits. L and X34 both overflow 35
  // bits for larger inputs, but their difference is taken modulo 2^35 and, being at most about
  // 0.35 in size, comes out right as a signed number.
  FixArray L = STEP(fix->mul(k, 11908177887ULL, 35, zeros.data));
  L.s = 34;
  const FixArray X34 = STEP(fix->scale_up(X, 35, 34));
  FixArray r = STEP(fix->sub(X34, L));
  BoolArray neg, rz;
  std::tie(neg, rz) = STEP(fix->MSB_and_zero_test(r));
  // The polynomial takes a magnitude and a separate sign. The remainder was formed from |x|, so
  // its sign flips when x is negative: for x = -2, s and neg are both 1 and the exponent is
  // +0.0794.
  BoolArray sign = STEP(bo->XOR(s, neg));
  const FixArray nr = STEP(fix->sub(uint64_t{0}, r));
  r = STEP(fix->if_else(neg, nr, r));
  r.signed_ = false;
  const FixArray nk = STEP(fix->sub(uint64_t{0}, k));
  k = STEP(fix->if_else(s, nk, k));
  k.signed_ = true;
  const FPArray rf = STEP(M.to_working(x, r, 34, &rz));
  const FPArray af = STEP(M.working_abs(x));
  // Three selections by the same bit must agree: sign, k and argument all come from the reduction
  // or all from x itself. Mixing them would scale by the wrong power of two.
  sign = STEP(bo->if_else(big, sign, s));
  k = STEP(fix->if_else(big, k, uint64_t{0}));
  const FPArray t = STEP(fp->if_else(big, rf, af));
  BoolArray ts, tz;
  FixArray mt, et;
  std::tie(ts, tz, mt, et) = STEP(fp->get_components(t));
  const BoolArray tiny = STEP(fix->LT(et, 103));
  const BoolArray small = STEP(fix->LT(et, 121));
  // Both tables are indexed for every element, and the secret bit small picks between the fetched
  // coefficients, so the cost does not depend on the arguments.
  const FixArray i1 = STEP(M.piece_index(fp_pieces::exp_small, mt, et));
  const FixArray i2 = STEP(M.piece_index(fp_pieces::exp_main, mt, et));
  std::vector<FPArray> C = STEP(M.fetch_small_main(fp_pieces::exp_small, i1, fp_pieces::exp_main, i2, small));
  // The sign selects a coefficient set here, which lets the Horner evaluation run on the
  // nonnegative t for both e^t and e^-t.
  C = STEP(M.select_variant(sign, C, 1));
  const FPArray h = STEP(M.horner(C, t));
  const FPArray p = STEP(M.merge_constant(tiny, 1.0, h));
  FPArray res = STEP(M.round_to_caller(x, p, &zeros, &zeros, &k));
  // These thresholds are tested on x itself, not on the reduced argument, and the merges come
  // after the rounding so that they replace whatever an out-of-range k produced.
  const BoolArray over = STEP(fp->GE<double>(x, 88.72283172607422, false));
  res = STEP(M.merge_constant(over, kInf, res));
  const BoolArray under = STEP(fp->LT<double>(x, -87.33654022216797, false));
  res = STEP(M.merge_constant(under, 0.0, res));
  const BoolArray one = STEP(fix->LE(e, static_cast<uint64_t>(bias - 25)));
  STEP(M.merge_constant(one, 1.0, res));
}

// Adds the logarithm of the power of two, from a table, to that of the mantissa 1 + f. Arguments
// in [0.5, 1) go another way, as the negated logarithm series of 1 - x: there the two terms would
// nearly cancel close to 1 and lose the leading digits.
void log_steps(FPMath& M, Steps& S, const FPArray& x, bool is_log2) {
  constexpr int kM = FPMath::kWorkM, kE = FPMath::kWorkE;
  FixOp* fix = M.fix;
  FPOp* fp = M.fp_op;
  const int n = x.size, mb = x.m_bits, bias = x.ebias();
  const Opening o = opening(M, S, x);
  const BoolArray &zeros = o.zeros, &ones = o.ones;
  const FixArray &m = o.m, &e = o.e;
  const BoolArray low = STEP(fix->EQ(e, static_cast<uint64_t>(bias - 1)));
  // In the mb + 1 bits of the mantissa, -m is 2^(mb + 1) - m, which is 2(1 - x) for x in [0.5, 1).
  // For x = 0.75 the mantissa is 1.5 and f1 is 0.5. The factor of two is taken back by the en - 1
  // below, giving 0.25.
  const FixArray f1 = STEP(fix->sub(uint64_t{0}, m));
  const FixArray f2 = STEP(fix->sub(m, uint64_t{1} << mb));
  const FixArray f = STEP(fix->if_else(low, f1, f2));
  // f is zero only for a power of two outside the low case, since x = 0.5 gives f1 = 1.0. Such an
  // f has no leading one to normalize, so its exponent is forced to 0 and p to 0.0 further down.
  const BoolArray fz = STEP(fix->EQ(f, 0));
  FixArray q = f;
  FixArray en = STEP(fix->input(PUBLIC, n, 0, true, kE + 2, 0));
  // Works in place: q gets its leading one moved to the top and en receives the matching exponent,
  // so both must be set up before and read only after.
  S([&] { fp->normalize(q, en, mb - bias, mb + 1); });
  const FixArray wm = STEP(fix->scale_up(q, kM + 1, kM));
  const FixArray en1 = STEP(fix->sub(en, 1));
  en = STEP(fix->if_else(low, en1, en));
  en = STEP(fix->if_else(fz, uint64_t{0}, en));
  const FPArray t = STEP(fp->input(x.party, n, zeros, fz, wm, en, kM, kE));
  const PiecewiseTable& st = is_log2 ? fp_pieces::log2_small : fp_pieces::ln_small;
  const PiecewiseTable& mt = is_log2 ? fp_pieces::log2_main : fp_pieces::ln_main;
  const BoolArray small = STEP(fix->LT(en, 122));
  const FixArray i1 = STEP(M.piece_index(st, q, en));
  const FixArray i2 = STEP(M.piece_index(mt, q, en));
  std::vector<FPArray> C = STEP(M.fetch_small_main(st, i1, mt, i2, small));
  C = STEP(M.select_variant(low, C, 0));
  const FPArray h = STEP(M.horner(C, t));
  const FPArray p = STEP(M.merge_constant(fz, 0.0, h));
  const FixArray ei = STEP(fix->reduce(e, 8));
  FPArray L;
  if (is_log2) {
    // The logarithm is an integer here and fits a 6-bit mantissa, for example 127 = 1.984375 *
    // 2^6. The small table entry is then widened to the working mantissa, while the natural
    // logarithm needs all kM bits from its table.
    const FPArray l6 = STEP(fp->LUT(log2_int_to_float, ei, 6, kE));
    BoolArray ls, lz;
    FixArray lm, le;
    std::tie(ls, lz, lm, le) = STEP(fp->get_components(l6));
    const FixArray lw = STEP(fix->scale_up(lm, kM + 1, kM));
    L = STEP(fp->input(x.party, n, ls, lz, lw, le, kM, kE));
  } else {
    L = STEP(fp->LUT(ln_int_to_float, ei, kM, kE));
  }
  BoolArray ps, pz;
  FixArray pm, pe;
  std::tie(ps, pz, pm, pe) = STEP(fp->get_components(p));
  // Reuses p's components with the sign bit set to one, which negates p because p is a magnitude
  // in the low case.
  const FPArray minus_p = STEP(fp->input(p.party, n, ones, pz, pm, pe, kM, kE));
  const FPArray sum = STEP(fp->add(L, p, true, true, false, -1));
  const FPArray r = STEP(fp->if_else(low, minus_p, sum));
  const FPArray res = STEP(M.round_to_caller(x, r, nullptr, nullptr));
  // An exact zero, as for x = 1 where both L and p vanish, is taken from the unrounded r and
  // written over the rounded result.
  const Components rc = STEP(fp->get_components(r));
  STEP(M.merge_constant(std::get<1>(rc), 0.0, res));
}

// Computes 1 / (1 + e^-x). The exponential counts as one step here, so its inner rounds are not
// separated by barriers.
void sigmoid_fp32_steps(FPMath& M, Steps& S, const FPArray& x) {
  FPOp* fp = M.fp_op;
  const FPArray one = STEP(fp->input<float>(ALICE, x.size, 1.0f, x.m_bits, x.e_bits, true));
  const FPArray nx = STEP(fp->flip_sign(x));
  const FPArray ex = STEP(M.exp(nx));
  const FPArray d = STEP(fp->add(one, ex, false, true, true, -1));
  STEP(fp->div(std::vector<FPArray>{one}, d, false, true));
}

// Looks the result up in one table whose index is made of the sign, four exponent bits and the
// fraction. With mb = 7, x = -1.5 has exponent part 8 and fraction 64, so the index is (16 + 8) *
// 128 + 64 = 3136.
void sigmoid_bf16_steps(FPMath& M, Steps& S, const FPArray& x) {
  FixOp* fix = M.fix;
  BoolOp* bo = M.bool_op;
  FPOp* fp = M.fp_op;
  const int n = x.size, mb = x.m_bits, bias = x.ebias();
  const BoolArray zeros = STEP(bo->input(ALICE, n, 0));
  BoolArray s, z;
  FixArray m, e;
  std::tie(s, z, m, e) = STEP(fp->get_components(x));
  e.signed_ = false;
  const FixArray sb = STEP(fix->B2A(s, false, 5));
  const FixArray s16 = STEP(fix->mul(sb, 16, 5));
  const FixArray sign_part = STEP(fix->scale_up(s16, mb + 5, mb));
  // This is e - 119 for a bias of 127, so 2^-8 maps to 0. The range tests at the end keep e
  // between 119 and 133, hence the part between 0 and 14, which cannot spill into the sign bit
  // worth 16.
  const FixArray eg = STEP(fix->add(e, static_cast<uint64_t>(9 - (bias + 1))));
  const FixArray eg5 = STEP(fix->reduce(eg, 5));
  const FixArray exp_part = STEP(fix->scale_up(eg5, mb + 5, mb));
  const FixArray fr = STEP(fix->sub(m, uint64_t{1} << mb));
  const FixArray frac_part = STEP(fix->extend(fr, mb + 5));
  const FixArray ef = STEP(fix->add(exp_part, frac_part));
  const FixArray idx = STEP(fix->add(sign_part, ef));
  const FixArray v = STEP(fix->LUT(flp_detail::sigmoid_bfloat16, idx, false, 15, mb, mb + 5));
  // A table word holds the mantissa without its leading one in the low mb bits and the exponent
  // above them. The leading one is put back by adding 2^mb, which is why the width first grows to
  // mb + 1.
  const FixArray vr = STEP(fix->reduce(v, mb));
  const FixArray vx = STEP(fix->extend(vr, mb + 1));
  const FixArray mant = STEP(fix->add(vx, uint64_t{1} << mb));
  FixArray ex = STEP(fix->truncate_reduce(v, mb));
  ex.signed_ = true;
  ex = STEP(fix->extend(ex, x.e_bits + 2));
  FPArray r = STEP(fp->input(x.party, n, zeros, zeros, mant, ex, mb, x.e_bits));
  const FPArray a = STEP(fp->input(x.party, n, zeros, z, m, e, mb, x.e_bits));
  // Outside the table's range the looked-up value is meaningless and gets replaced: from 93 on by
  // 0 or 1 according to the sign, and below 2^-8 by 0.5. The 0.5 has to come last, as tiny
  // arguments also pass the test for inside.
  const BoolArray inside = STEP(fp->LT<double>(a, 93.0, false));
  const BoolArray large = STEP(fix->GE(e, static_cast<uint64_t>(bias - 8)));
  const FPArray zero = STEP(fp->input<float>(ALICE, n, 0.0f, mb, x.e_bits, false));
  const FPArray sat = STEP(fp->if_else(s, zero, 1.0));
  r = STEP(fp->if_else(inside, r, sat));
  STEP(fp->if_else(large, r, 0.5));
}

// Uses tanh(x) = 2 sigmoid(2x) - 1, with the whole sigmoid as a single step.
void tanh_steps(FPMath& M, Steps& S, const FPArray& x, bool bf16) {
  FPOp* fp = M.fp_op;
  const FPArray one = STEP(fp->input<float>(ALICE, x.size, 1.0f, x.m_bits, x.e_bits, true));
  const FPArray two = STEP(fp->input<float>(ALICE, x.size, 2.0f, x.m_bits, x.e_bits, true));
  const FPArray y = STEP(fp->mul(two, x, true));
  const FPArray s = STEP(bf16 ? M.sigmoid_bf16(y) : M.sigmoid_fp32(y));
  const FPArray s2 = STEP(fp->mul(s, two, true));
  STEP(fp->sub(s2, one, false, true, true));
}

#undef STEP

// ---- the rows --------------------------------------------------------------------------------------

struct Row {
  std::string name;
  int m_bits;
  double lo, hi;  // the arguments, uniform, random sign where lo < 0
  // Both callables must do the same work on the same argument, or the comparison of their figures
  // says nothing about composition.
  std::function<void(FPMath&, const FPArray&)> whole;
  std::function<void(FPMath&, Steps&, const FPArray&)> steps;
};

// This party's shares of n random values of [lo, hi] in (m_bits, 8): ALICE's random words, BOB's
// completing them.
FPArray argument_shares(FPOp& op, int n, int m_bits, double lo, double hi, uint64_t seed) {
  // Both parties must pass the same seed, since each derives the same values and the same masks by
  // itself and no message is exchanged.
  std::mt19937_64 rng(seed);
  std::vector<float> v(n);
  // The top 53 bits of a word scaled by 2^-53 give a fraction in [0, 1).
  for (auto& f : v) f = static_cast<float>(lo + (hi - lo) * ((rng() >> 11) * 0x1p-53));
  const FPArray c = op.input<float>(PUBLIC, n, v.data(), m_bits, 8, true);
  std::vector<uint8_t> s(n), z(n);
  std::vector<uint64_t> m(n), e(n);
  for (int i = 0; i < n; ++i) {
    // Both parties draw all four words for each element, whichever they use, to keep their
    // generators in step. ALICE's mask and BOB's difference add up to the value modulo 2^64.
    const uint64_t rm = rng(), re = rng();
    const uint8_t rs = rng() & 1, rz = rng() & 1;
    const bool a = op.party == ALICE;
    s[i] = a ? rs : c.s[i] ^ rs, z[i] = a ? rz : c.z[i] ^ rz;
    m[i] = a ? rm : c.m[i] - rm, e[i] = a ? re : c.e[i] - re;
  }
  return op.input(op.party, n, s.data(), z.data(), m.data(), e.data(), m_bits, 8);
}

struct Figures {
  // Larger than any real time, so the first repetition always replaces it.
  double whole = 1e300, steps = 1e300;
  uint64_t whole_bytes = 0, steps_bytes = 0;
};

void measure(const Row& row, int port) {
  vesk_bench::Barrier barrier;
  Figures f;
  // Indexed by party number, so each thread writes only its own slot; the sums below take slots 1
  // and 2.
  uint64_t wb[3] = {0, 0, 0}, sb[3] = {0, 0, 0};
  vesk_bench::run_two_parties([&](int party) {
    vesk::IOPack iopack(party, port, "127.0.0.1");
    vesk::OTPack otpack(&iopack, party, false);
    FPMath math(party, &iopack, &otpack);
    Steps S(iopack, barrier);
    const FPArray x = argument_shares(*math.fp_op, kElems, row.m_bits, row.lo, row.hi, 3);
    const FPArray warm = x.subset(0, kWarm);
    row.whole(math, warm);
    // The untimed pass skips the barriers and counters but makes the same calls on the slice.
    S.start(false);
    row.steps(math, S, warm);
    for (int rep = 0; rep < kReps; ++rep) {
      barrier.wait();
      const uint64_t b0 = iopack.get_comm();
      const double t0 = now_s();
      row.whole(math, x);
      // The second barrier comes before the clock is read, so the time covers the slower party,
      // just as each step's does.
      barrier.wait();
      const double tw = now_s() - t0;
      wb[party] = iopack.get_comm() - b0;
      S.start(true);
      row.steps(math, S, x);
      sb[party] = S.bytes;
      // One party's clock is enough because both leave the barriers together, and it keeps f free
      // of concurrent writes.
      if (party == ALICE) f.whole = std::min(f.whole, tw), f.steps = std::min(f.steps, S.seconds);
    }
  });
  const std::string name = row.name + ".m" + std::to_string(row.m_bits) + "e8.t1";
  report(name + ".rate", kElems / f.whole, "elem/s");
  report(name + ".bytes_per_elem", static_cast<double>(wb[1] + wb[2]) / kElems, "B");
  report(name + ".steps.rate", kElems / f.steps, "elem/s");
  report(name + ".steps.bytes_per_elem", static_cast<double>(sb[1] + sb[2]) / kElems, "B");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // Optional so that it can be destroyed before the end of main, ahead of removing its log.
  std::optional<vesk_bench::StdoutToLog> quiet;
  quiet.emplace("bench_fp_functions");
  figures = quiet->figures();
  vesk_bench::LeaseSequence leases;
  std::vector<Row> rows;
  for (int mb : {23, 7}) {
    const bool bf16 = mb == 7;
    rows.push_back({"fp.exp", mb, -20, 20, [](FPMath& m, const FPArray& x) { m.exp(x); }, exp_steps});
    rows.push_back({"fp.exp2", mb, -30, 30, [](FPMath& m, const FPArray& x) { m.exp2(x); }, exp2_steps});
    // The logarithms get positive arguments only.
    rows.push_back({"fp.ln", mb, 1e-6, 1e6, [](FPMath& m, const FPArray& x) { m.ln(x); },
                    [](FPMath& m, Steps& s, const FPArray& x) { log_steps(m, s, x, false); }});
    rows.push_back({"fp.log2", mb, 1e-6, 1e6, [](FPMath& m, const FPArray& x) { m.log2(x); },
                    [](FPMath& m, Steps& s, const FPArray& x) { log_steps(m, s, x, true); }});
    rows.push_back({"fp.sigmoid", mb, -10, 10,
                    [bf16](FPMath& m, const FPArray& x) { bf16 ? m.sigmoid_bf16(x) : m.sigmoid_fp32(x); },
                    bf16 ? sigmoid_bf16_steps : sigmoid_fp32_steps});
    rows.push_back({"fp.tanh", mb, -10, 10,
                    [bf16](FPMath& m, const FPArray& x) { bf16 ? m.tanh_bf16(x) : m.tanh_fp32(x); },
                    [bf16](FPMath& m, Steps& s, const FPArray& x) { tanh_steps(m, s, x, bf16); }});
  }
  for (const Row& row : rows)
    if (row.name.compare(0, only.size(), only) == 0) measure(row, leases.next());
  // The path is copied first because the reset destroys the object that holds it.
  const std::string log = quiet->path();
  quiet.reset();
  unlink(log.c_str());
  return 0;
}
