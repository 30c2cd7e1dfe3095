// The steps of the piecewise polynomial scheme, run by both parties on shares and compared word by
// word with a cleartext model of each step.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "FloatingPoint/fp-tables.h"
#include "fp_math_session.h"

using vesk_test::Entry;
using vesk_test::FpOpSession;
using vesk_test::mask_of;
using vesk_test::with_fp_math;
namespace model = vesk_test::model;

namespace {

constexpr int kM = FPMath::kWorkM, kE = FPMath::kWorkE;

// Table coefficients are stored as packed words. The defaults unpack them in the working format,
// the form in which the fetched rows are compared.
FPWord word(uint64_t w, int mb = kM, int eb = kE) { return unpack_fp_word(w, mb, eb); }

// The piece of idx: the number of knots not above it.
int piece_of(const std::vector<uint64_t>& knots, uint64_t idx) {
  // Counting gives the piece number because a knot belongs to the piece it opens. With a first
  // knot at 32, index 31 gives piece 0 and index 32 gives piece 1, so n knots separate n + 1
  // pieces.
  int p = 0;
  for (uint64_t k : knots) p += k <= idx;
  return p;
}

// Random positive working-format numbers with biased exponents in [e_lo, e_hi].
std::vector<FPWord> working_numbers(int n, int e_lo, int e_hi, uint64_t seed) {
  // The leading one sits at bit kM above random fraction bits, with sign and zero flag clear. The
  // + 1 in the modulus lets e_hi itself occur; e_lo must not exceed e_hi.
  std::mt19937_64 rng(seed);
  std::vector<FPWord> w(n);
  for (auto& v : w)
    v = {(rng() & mask_of(kM)) | (1ULL << kM), static_cast<uint64_t>(e_lo + static_cast<int>(rng() % (e_hi - e_lo + 1))),
         0, 0};
  return w;
}

// ---- index ---------------------------------------------------------------------------------------------

struct IndexCase {
  const char* what;
  // b is the number of leading fraction bits in the index, c the number of exponent bits above
  // them, d the offset added to the biased exponent, and W the mantissa width with its leading
  // one. Group 0 therefore belongs to exponent -d, which is 120 for exp2.
  int b, c, d, W;
};

// The index parameters of every table, with the mantissa widths their callers pass.
const IndexCase kIndexCases[] = {
    {"exp2", 5, 3, -120, 28}, {"exp small", 0, 5, -103, 28}, {"exp main", 5, 3, -121, 28},
    {"log small", 0, 5, -103, 24}, {"log main", 4, 3, -122, 24}, {"sin small", 0, 4, -113, 28},
    {"sin main", 5, 2, -122, 28}, {"tan", 2, 3, -113, 24}, {"erf small", 3, 3, -121, 28},
    {"erf main", 5, 1, -127, 28},
};

uint64_t index_model(const IndexCase& k, uint64_t m, uint64_t e) {
  // d is negative, so the sum is formed in unsigned 64-bit arithmetic and reduced modulo 2^c. An
  // exponent outside the table's range does not saturate but lands in another group: for exp2,
  // exponent 121 gives group 1 and exponent 119 wraps to group 7.
  const uint64_t group = (e + static_cast<uint64_t>(static_cast<int64_t>(k.d))) & mask_of(k.c);
  // Without fraction bits the mantissa plays no part; for a normalized one the formula below would
  // add 1 - 1 = 0.
  if (k.b == 0) return group;
  // The shift keeps the leading one and the b bits after it, and subtracting 2^b drops the leading
  // one. For exp2 at exponent 121, m = 2^27 gives 32 - 32 = 0 and index 32, while m = 2^28 - 1
  // gives 63 - 32 = 31 and index 63.
  return ((group << k.b) + ((m >> (k.W - 1 - k.b)) - (1ULL << k.b))) & mask_of(k.b + k.c);
}

}  // namespace

TEST(PiecewiseScheme, IndexPutsTheExponentGroupAboveTheLeadingFractionBits) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    // The body runs once per party, so the generator is local and has a fixed seed: both threads
    // must draw the same values, or the two shares of an entry would not add up to it.
    std::mt19937_64 rng(5);
    int n_case = 0;
    for (const IndexCase& k : kIndexCases) {
      std::vector<uint64_t> m, e;
      const int e0 = -k.d;
      // Every group and a few exponents on either side (they wrap modulo 2^c), each with the
      // smallest, the largest and a random mantissa.
      for (int ex = e0 - 3; ex < e0 + (1 << k.c) + 3; ++ex)
        for (uint64_t mant : {uint64_t{1} << (k.W - 1), mask_of(k.W), (rng() & mask_of(k.W - 1)) | (uint64_t{1} << (k.W - 1))})
          m.push_back(mant), e.push_back(static_cast<uint64_t>(ex) & mask_of(10));
      // Tables alternate between an exponent held as random shares and one owned by BOB, so the
      // index is computed from both kinds of input.
      const Entry how = n_case++ % 2 ? Entry::Bob : Entry::Shared;
      const FixArray M = f.s.fix_in(Entry::Shared, m, false, k.W, k.W - 1);
      const FixArray E = f.s.fix_in(how, e, true, 10);
      const FixArray idx = get_idx_from_input(math.fix, M, E, k.b, k.c, k.d);
      EXPECT_EQ(idx.ell, k.b + k.c) << k.what;
      EXPECT_FALSE(idx.signed_) << k.what;
      EXPECT_EQ(idx.s, 0) << k.what;
      const auto got = f.s.reveal(idx);
      for (size_t i = 0; i < m.size(); ++i)
        ASSERT_EQ(got[i], index_model(k, m[i], e[i])) << k.what << " e " << e[i] << " m " << m[i];
    }
    // With b = 0 the index is (e + d) mod 2^c: e = 103 and d = -103 give 0, e = 102 gives 31.
    const FixArray M = f.s.fix_in(Entry::Shared, {1ULL << 27, 1ULL << 27}, false, 28, 27);
    const FixArray E = f.s.fix_in(Entry::Shared, {103, 102}, true, 10);
    EXPECT_EQ(f.s.reveal(math.piece_index(fp_pieces::exp_small, M, E)), (std::vector<uint64_t>{0, 31}));
  });
}

// ---- conversion to the working format ---------------------------------------------------------------

namespace {

// v / 2^F in the working format: the leading one moved to bit 27 of a 28-bit mantissa, lower bits
// dropped.
FPWord working_model(uint64_t v, int W, int F) {
  // Zero has no leading one to normalize, so it is settled before top_bit and becomes the word
  // with just the zero flag set.
  if (v == 0) return {0, 0, 0, 1};
  const int k = model::top_bit(v);
  // The leading one started at bit k, so the value's exponent is k - F before the bias. For v = 1
  // with W = 35 and F = 34, norm is 2^34, the mantissa 2^34 >> 7 = 2^27 and the exponent 0 - 34 +
  // 127 = 93.
  const uint64_t norm = v << (W - 1 - k);
  const uint64_t m = W > 28 ? norm >> (W - 28) : norm << (28 - W);
  return {m & mask_of(28), static_cast<uint64_t>(k - F + 127) & mask_of(10), 0, 0};
}

}  // namespace

TEST(PiecewiseScheme, ReducedArgumentsEnterTheWorkingFormatTruncated) {
  // The remainders of exp (35 bits, 34 fraction bits) and exp2 at single precision (48, 47), one
  // exactly 28 bits wide and one narrower, which is widened instead of truncated.
  struct Shape {
    int W, F;
  };
  with_fp_math([](FpOpSession& f, FPMath& math) {
    std::mt19937_64 rng(9);
    for (const Shape sh : {Shape{35, 34}, Shape{48, 47}, Shape{28, 27}, Shape{20, 19}}) {
      std::vector<uint64_t> v = {0, 1, 1ULL << (sh.W - 1), mask_of(sh.W), 1ULL << (sh.W / 2), 0};
      // The mask width is itself random from 1 to W, so the leading one falls at many positions;
      // plain W-bit draws would mostly have it near the top.
      for (int i = 0; i < 20; ++i) v.push_back(rng() & mask_of(1 + rng() % sh.W));
      // The zero flags may be handed in or left out as a null pointer; the expected words are the
      // same either way.
      for (bool given_zero : {false, true}) {
        const FixArray V = f.s.fix_in(Entry::Shared, v, false, sh.W, sh.F);
        // X is 1.0 in each element with a clear zero flag, so a result that took its zero flag
        // from X would fail on the zeros in v.
        const FPArray X = f.words_in(Entry::Shared, std::vector<FPWord>(v.size(), FPWord{1ULL << 23, 127, 0, 0}), 23, 8);
        std::vector<uint8_t> zeros;
        for (uint64_t w : v) zeros.push_back(w == 0);
        const BoolArray Z = f.s.bool_in(Entry::Shared, zeros);
        const FPArray T = math.to_working(X, V, sh.F, given_zero ? &Z : nullptr);
        EXPECT_EQ(T.party, f.party());
        EXPECT_EQ(T.m_bits, kM);
        const auto got = f.reveal(T);
        for (size_t i = 0; i < v.size(); ++i)
          ASSERT_EQ(got[i], working_model(v[i], sh.W, sh.F)) << "W " << sh.W << " v " << v[i] << " zero given " << given_zero;
      }
    }
  });
}

TEST(PiecewiseScheme, AbsoluteValueWidensTheMantissaAndKeepsTheExponent) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    for (int mb : {23, 7}) {
      const std::vector<float> x = {1.5f, -0.75f, 0.0f, -0.0f, 3.0e-5f, -255.0f, 1e30f};
      const std::vector<FPWord> w = f.words_of(x, mb, 8);
      const auto got = f.reveal(math.working_abs(f.words_in(Entry::Shared, w, mb, 8)));
      // Widening appends kM - mb zero bits, so the magnitude stays exact. The expected sign is 0
      // for -0.0 too, and the zero flag is carried over.
      for (size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(got[i], (FPWord{w[i].m << (kM - mb), w[i].e, 0, w[i].z})) << "m_bits " << mb << " x " << x[i];
    }
  });
}

// ---- coefficient fetch and selection --------------------------------------------------------------------

TEST(PiecewiseScheme, FetchReadsThePieceThatBeginsAtOrBelowTheIndex) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    // exp2: below the first knot, on it and after it, on the last knot and past it.
    std::vector<uint64_t> idx = {0, 31, 32, 33, 63, 64, 191, 192, 222, 223, 224, 255};
    std::vector<int> want = {0, 0, 1, 1, 1, 2, 31, 32, 62, 63, 63, 63};
    // The hand-written pieces check piece_of itself first, since the loop over the other tables
    // relies on it for its expected rows.
    for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(piece_of(exp2_knots_bits, idx[i]), want[i]);
    const auto C = math.fetch_coeffs(fp_pieces::exp2, f.s.fix_in(Entry::Shared, idx, false, 8));
    ASSERT_EQ(C.size(), 3u);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(C[r].m_bits, kM);
      const auto got = f.reveal(C[r]);
      for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(got[i], word(exp2_coeffs[r][want[i]])) << "row " << r << " index " << idx[i];
    }
    // Every index of the tables of other shapes.
    for (const PiecewiseTable* t : {&fp_pieces::erf_main, &fp_pieces::tan, &fp_pieces::ln_main, &fp_pieces::sin_small}) {
      std::vector<uint64_t> all;
      // The indices cover the whole domain of b + c bits in order, so element v of a fetched row
      // belongs to index v, and v serves below as both position and index.
      for (uint64_t v = 0; v < (1u << (t->b + t->c)); ++v) all.push_back(v);
      const auto rows = math.fetch_coeffs(*t, f.s.fix_in(Entry::Shared, all, false, t->b + t->c));
      ASSERT_EQ(rows.size(), t->coeffs.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        const auto got = f.reveal(rows[r]);
        for (uint64_t v : all) ASSERT_EQ(got[v], word(t->coeffs[r][piece_of(t->knots, v)])) << "row " << r << " index " << v;
      }
    }
  });
}

TEST(PiecewiseScheme, SmallAndMainTablesAndVariantsAreSelectedRowByRow) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    std::mt19937_64 rng(17);
    const int n = 40;
    std::vector<uint64_t> i1, i2;
    std::vector<uint8_t> small, sign;
    for (int i = 0; i < n; ++i) {
      // The small table takes a 5-bit index and the main table an 8-bit one. Each element carries
      // both, though its bit in small decides which one counts.
      i1.push_back(rng() % 32), i2.push_back(rng() % 256);
      small.push_back(rng() & 1), sign.push_back(rng() & 1);
    }
    const BoolArray S = f.s.bool_in(Entry::Shared, small), G = f.s.bool_in(Entry::Shared, sign);
    const auto C = math.fetch_small_main(fp_pieces::exp_small, f.s.fix_in(Entry::Shared, i1, false, 5), fp_pieces::exp_main,
                                         f.s.fix_in(Entry::Shared, i2, false, 8), S);
    // Six rows are two variants of three coefficients each: row r + 3 is the second variant's
    // counterpart of row r.
    ASSERT_EQ(C.size(), 6u);
    // exp: e^-t rows where negative; log: -log(1 - t) rows where low.
    const auto V1 = math.select_variant(G, C, 1), V0 = math.select_variant(G, C, 0);
    ASSERT_EQ(V1.size(), 3u);
    for (int r = 0; r < 6; ++r) {
      const auto got = f.reveal(C[r]);
      const auto g1 = r < 3 ? f.reveal(V1[r]) : std::vector<FPWord>{};
      const auto g0 = r < 3 ? f.reveal(V0[r]) : std::vector<FPWord>{};
      for (int i = 0; i < n; ++i) {
        // The expected coefficient of one element: its own bit picks the table, and that table's
        // knots pick the piece, so neighbouring elements may read different tables.
        auto row = [&](int rr) {
          return small[i] ? exp_coeffs_1[rr][piece_of(exp_knots_bits_1, i1[i])]
                          : exp_coeffs_2[rr][piece_of(exp_knots_bits_2, i2[i])];
        };
        ASSERT_EQ(got[i], word(row(r))) << "row " << r << " element " << i;
        if (r < 3) {
          // The third argument of select_variant is the bit value at which the second variant, row
          // r + 3, is taken. With 1 a set sign selects it; with 0, checked on the next line, a
          // clear sign does.
          ASSERT_EQ(g1[i], word(row(sign[i] ? r + 3 : r))) << "row " << r << " element " << i;
          ASSERT_EQ(g0[i], word(row(sign[i] ? r : r + 3))) << "row " << r << " element " << i;
        }
      }
    }
  });
}

// ---- Horner's rule ---------------------------------------------------------------------------------------

namespace {

FPWord mul(const FPWord& a, const FPWord& b) { return model::mul(a, b, kM, kE, false); }
// A zero adds nothing (the layer's model has no rule for two zeros, whose sum only matters here
// as a zero).
FPWord add(const FPWord& a, const FPWord& b) {
  if (a.z) return b.z ? FPWord{0, 0, 0, 1} : b;
  if (b.z) return a;
  return model::add(a, b, kM, kE, true, false);
}

FPWord horner_model(const std::vector<FPWord>& c, const FPWord& t) {
  // Coefficients run from the constant term up, so three of them give ((c2 t) + c1) t + c0. Each
  // step rounds at the working width, so a word-for-word match needs this exact order. At least
  // two coefficients are required: with one the loop never runs and the result is c0 t instead of
  // c0.
  FPWord p = mul(c.back(), t);
  for (int r = static_cast<int>(c.size()) - 2; r >= 0; --r) {
    p = add(p, c[r]);
    if (r > 0) p = mul(p, t);
  }
  return p;
}

FPWord horner_odd_model(const std::vector<FPWord>& c, const FPWord& t, bool square_first) {
  const FPWord u = mul(t, t);
  // Evaluates t (c0 + c1 t^2 + c2 t^4 + ...). Multiplying by a precomputed t^2 and multiplying
  // twice by t agree in exact arithmetic but round differently, so each order needs its own
  // expected words.
  FPWord p = square_first ? mul(c.back(), u) : mul(mul(c.back(), t), t);
  for (int r = static_cast<int>(c.size()) - 2; r >= 0; --r) {
    p = add(p, c[r]);
    if (r > 0) p = square_first ? mul(p, u) : mul(mul(p, t), t);
  }
  return mul(p, t);
}

// Per element the coefficients of a random piece of `table`, and the arguments.
struct PolyCase {
  const char* what;
  const PiecewiseTable* table;
  int e_lo, e_hi;  // argument exponents
};

}  // namespace

TEST(PiecewiseScheme, HornerFollowsTheWorkingWidthArithmeticStepByStep) {
  const PolyCase cases[] = {{"exp2", &fp_pieces::exp2, 110, 126},
                            {"erf main", &fp_pieces::erf_main, 127, 128},
                            {"ln small", &fp_pieces::ln_small, 103, 121},
                            {"sin main", &fp_pieces::sin_main, 122, 125},
                            {"tan", &fp_pieces::tan, 113, 118}};
  with_fp_math([&](FpOpSession& f, FPMath& math) {
    std::mt19937_64 rng(23);
    const int n = 64;
    for (const PolyCase& pc : cases) {
      const PiecewiseTable& t = *pc.table;
      // The cases point at the fp_pieces objects themselves, so comparing addresses identifies the
      // tables that hold odd polynomials.
      const bool odd = &t == &fp_pieces::sin_main || &t == &fp_pieces::tan;
      const int R = t.rows() > 4 ? 4 : t.rows();  // a two-variant table's first variant
      std::vector<FPWord> args = working_numbers(n, pc.e_lo, pc.e_hi, rng());
      std::vector<std::vector<FPWord>> c(R, std::vector<FPWord>(n));
      for (int i = 0; i < n; ++i) {
        // ln small piece 0 has zero words in rows 1 to 3; keep it among the pieces.
        const int p = i == 0 ? 0 : static_cast<int>(rng() % t.pieces());
        // Piece and argument are drawn independently, so the result need not approximate the
        // function; what is tested is the arithmetic alone.
        for (int r = 0; r < R; ++r) c[r][i] = word(t.coeffs[r][p]);
      }
      std::vector<FPArray> C;
      for (int r = 0; r < R; ++r) C.push_back(f.words_in(Entry::Shared, c[r], kM, kE));
      const FPArray T = f.words_in(Entry::Shared, args, kM, kE);
      std::vector<FPArray> results;
      // The order of these two calls matters: below, k == 0 stands for the squared-first variant
      // when the model and the message are chosen.
      if (odd) {
        results.push_back(math.horner_odd(C, T, true));
        results.push_back(math.horner_odd(C, T, false));
      } else {
        results.push_back(math.horner(C, T));
      }
      for (size_t k = 0; k < results.size(); ++k) {
        const auto got = f.reveal(results[k]);
        for (int i = 0; i < n; ++i) {
          std::vector<FPWord> ci(R);
          // The arrays hold one coefficient for many elements, while the model wants the
          // coefficients of one element, so they are gathered across the rows.
          for (int r = 0; r < R; ++r) ci[r] = c[r][i];
          const FPWord want = odd ? horner_odd_model(ci, args[i], k == 0) : horner_model(ci, args[i]);
          ASSERT_EQ(got[i], want) << pc.what << (odd ? (k == 0 ? " squared first" : " tangent order") : "")
                                  << " element " << i;
        }
      }
    }
  });
}

// ---- rounding to the caller's width -----------------------------------------------------------------------

namespace {

struct RoundCase {
  // A 28-bit working mantissa with its leading one at bit 27, or 0 to stand for a zero element.
  uint64_t M;
  int64_t E;
  const char* why;
};

// The rounding model: the overflow test is the top bit of M - (2^28 - 2^(26 - mb)) at 28 bits,
// then nearest even or the carry into E.
FPWord round_model(uint64_t M, int64_t E, int mb) {
  // A mantissa below the tie makes the difference negative, which wraps and sets bit 27. At mb =
  // 23 the tie is 2^28 - 8: M = 2^28 - 9 wraps to 2^28 - 1 and fits, M = 2^28 - 8 gives 0 and does
  // not. M = 0 gives 8, top bit clear, and so takes the overflow branch. mb can be at most 26, or
  // the shift count turns negative.
  const bool fits = (((M - ((1ULL << 28) - (1ULL << (26 - mb)))) & mask_of(28)) >> 27) & 1;
  // The tie itself must carry: the largest mantissa, 2^(mb + 1) - 1, is odd, so nearest even goes
  // up to 2^(mb + 1), which is 2^mb at the next exponent.
  return {fits ? RoundTiesToEven(M, 27 - mb) : 1ULL << mb, static_cast<uint64_t>(E + !fits) & mask_of(10), 0, 0};
}

}  // namespace

TEST(PiecewiseScheme, RoundingCarriesIntoTheExponentFromTheTieOn) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    // 26 is the widest mantissa this test allows: one bit is dropped, and the tie 2^28 - 1
    // coincides with the largest working mantissa.
    for (int mb : {23, 7, 26}) {
      const uint64_t tie = (1ULL << 28) - (1ULL << (26 - mb));
      const std::vector<RoundCase> cases = {
          {tie, 130, "the tie below the overflow rounds up into the exponent"},
          {tie - 1, 130, "one below the tie keeps the largest mantissa"},
          {(1ULL << 28) - 1, 127, "the largest working mantissa"},
          {1ULL << 27, 1, "a power of two at the smallest exponent"},
          {(1ULL << 27) | (1ULL << (26 - mb)), 127, "a tie rounds to even (down)"},
          {(1ULL << 27) | (3ULL << (26 - mb)), 127, "a tie rounds to even (up)"},
          {(1ULL << 27) | 0x5a5a5a5, 140, "an ordinary mantissa"},
          {0, 0, "a zero takes the overflow branch of the 28-bit test"},
      };
      std::vector<FPWord> p;
      std::vector<uint8_t> sign, zero;
      for (size_t i = 0; i < cases.size(); ++i) {
        const bool z = cases[i].M == 0;
        // P's own signs follow bit 0 of i and the separately given ones bit 1, so elements 1 and 2
        // show which source the result used.
        p.push_back({cases[i].M, static_cast<uint64_t>(cases[i].E), static_cast<uint8_t>(i & 1), z});
        sign.push_back((i >> 1) & 1), zero.push_back(z);
      }
      // One 8-bit two's complement addend per case, which has to be sign-extended before it meets
      // the wider exponent: -5 is entered as 251 and must take 127 down to 122, not up. The sums
      // are chosen to stay within 8 bits, the largest being 127 + 127 = 254.
      const std::vector<uint64_t> k = {0, 3, static_cast<uint64_t>(-5) & 0xFF, 1, 0x7F, static_cast<uint64_t>(-1) & 0xFF, 0, 2};
      const FPArray P = f.words_in(Entry::Shared, p, kM, kE);
      // The result takes its widths from X, mb and 8 bits here; the values 1.0 do not enter the
      // expected words.
      const FPArray X = f.words_in(Entry::Shared, std::vector<FPWord>(p.size(), FPWord{1ULL << mb, 127, 0, 0}), mb, 8);
      const BoolArray S = f.s.bool_in(Entry::Shared, sign), Z = f.s.bool_in(Entry::Shared, zero);
      const FixArray K = f.s.fix_in(Entry::Shared, k, true, 8);
      const FPArray own = math.round_to_caller(X, P, nullptr, nullptr);
      const FPArray given = math.round_to_caller(X, P, &S, &Z, &K);
      EXPECT_EQ(own.m_bits, mb);
      EXPECT_EQ(given.e_bits, 8);
      const auto g_own = f.reveal(own), g_given = f.reveal(given);
      for (size_t i = 0; i < cases.size(); ++i) {
        FPWord w = round_model(cases[i].M, cases[i].E, mb);
        // Sign and zero flag are laid over the rounded word without clearing it. The zero case
        // therefore expects mantissa 2^mb and exponent 1 beside a set flag, so a zero must be
        // recognized by its flag and not by its mantissa.
        w.s = p[i].s, w.z = p[i].z;
        EXPECT_EQ(g_own[i], w) << "m_bits " << mb << ": " << cases[i].why;
        w = round_model(cases[i].M, cases[i].E + vesk_test::as_signed(k[i], 8), mb);
        w.s = sign[i], w.z = zero[i];
        EXPECT_EQ(g_given[i], w) << "m_bits " << mb << " with k: " << cases[i].why;
      }
      // The named edges in numbers.
      EXPECT_EQ(g_own[0].m, 1ULL << mb);
      EXPECT_EQ(g_own[0].e, 131u);
      EXPECT_EQ(g_own[1].m, (1ULL << (mb + 1)) - 1);
      EXPECT_EQ(g_own[1].e, 130u);
      if (mb == 23) {
        EXPECT_EQ(g_own[2], (FPWord{1ULL << 23, 128, 0, 0}));
      }
    }
  });
}

// ---- special values -------------------------------------------------------------------------------------

TEST(PiecewiseScheme, MergedConstantsReplaceOnlyTheirElementsAndTheLastMergeWins) {
  with_fp_math([](FpOpSession& f, FPMath& math) {
    const double inf = std::numeric_limits<double>::infinity();
    for (auto [mb, eb] : {std::pair{23, 8}, std::pair{7, 8}, std::pair{kM, kE}}) {
      const std::vector<float> x = {0.5f, -3.0f, 7.25f, 1e-20f, -1e20f, 2.0f};
      // Element 1 is set in both masks and so decides which merge wins. Elements 0 and 4 become
      // infinity, element 2 zero, and elements 3 and 5 must come through unchanged.
      const std::vector<uint8_t> c1 = {1, 1, 0, 0, 1, 0}, c2 = {0, 1, 1, 0, 0, 0};
      FPArray r = f.native_in(Entry::Shared, x, mb, eb);
      r = math.merge_constant(f.s.bool_in(Entry::Shared, c1), inf, r);
      r = math.merge_constant(f.s.bool_in(Entry::Shared, c2), 0.0, r);
      EXPECT_EQ(r.m_bits, mb);
      const auto got = f.reveal(r);
      const auto xw = f.words_of(x, mb, eb);
      const auto iw = f.words_of(std::vector<double>{inf}, mb, eb, false)[0];
      // A merged zero is the zero word: flag set, mantissa and exponent 0.
      const auto zw = f.words_of(std::vector<double>{0.0}, mb, eb, true)[0];
      EXPECT_EQ(zw, (FPWord{0, 0, 0, 1}));
      // c2 is tested first because its merge ran last. The infinity is positive even where the
      // element it replaces was negative.
      for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got[i], c2[i] ? zw : c1[i] ? iw : xw[i]) << "m_bits " << mb << " " << i;
      EXPECT_EQ(iw.e, (1ULL << eb) - 1);
    }
  });
}

// ---- the steps together ------------------------------------------------------------------------------------

TEST(PiecewiseScheme, TheStepsComposeToTwoToTheFraction) {
  // 2^f for fractions f of 47 bits, as exp2 evaluates them: conversion, index with every exponent
  // below 121 taken as 120, fetch, degree-2 Horner, rounding to single precision: within one unit
  // in the last place of 2^f.
  with_fp_math([](FpOpSession& f, FPMath& math) {
    std::mt19937_64 rng(29);
    // The fixed fractions are 2^-24, the largest below 1, one half, and 2^-6. The last has
    // exponent 41 - 47 + 127 = 121, the smallest one that is not replaced by 120 below.
    std::vector<uint64_t> v = {1ULL << 23, (1ULL << 47) - 1, 1ULL << 46, 1ULL << 41};
    for (int i = 0; i < 60; ++i) v.push_back((rng() & mask_of(47)) >> (rng() % 24));
    const int n = static_cast<int>(v.size());
    const FPArray X = f.words_in(Entry::Shared, std::vector<FPWord>(n, FPWord{1ULL << 23, 127, 0, 0}), 23, 8);
    const FPArray T = math.to_working(X, f.s.fix_in(Entry::Shared, v, false, 48, 47), 47);
    auto [s, z, m, e] = math.fp_op->get_components(T);
    // The index keeps three exponent bits, so a small exponent would wrap into a wrong group: 103
    // - 120 = -17 is 7 modulo 8. Taking 120 instead gives group 0 and an index below 32, hence
    // piece 0. T itself keeps its true exponent for the polynomial.
    const FixArray eI = math.fix->if_else(math.fix->LT(e, 121), 120, e);
    const auto C = math.fetch_coeffs(fp_pieces::exp2, math.piece_index(fp_pieces::exp2, m, eI));
    // 2^f is positive and never zero, so one array of clear bits serves as both sign and zero
    // flag.
    const BoolArray zeros = math.bool_op->input(ALICE, n, 0);
    const FPArray r = math.round_to_caller(X, math.horner(C, T), &zeros, &zeros);
    const auto got = f.reveal_float(r);
    for (int i = 0; i < n; ++i) {
      const long double want = std::exp2(std::ldexp(static_cast<long double>(v[i]), -47));
      EXPECT_NEAR(static_cast<double>(got[i] / want), 1.0, std::ldexp(1.0, -23)) << "f = " << v[i] << " / 2^47";
    }
  });
}
