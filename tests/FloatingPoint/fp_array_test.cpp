/*
 * Checks how floating-point words (m, e, s, z) are stored, printed, packed, copied and converted,
 * and how they enter and leave a session. The FPArray and FPMatrix tests work on local arrays
 * without a session, mostly filled by clear_array from hand-written words. The FPOpInput and
 * FPOpOutput tests run inside with_fp_op, where both parties execute the same body: f.party()
 * decides which side supplies data or receives a result, while the sequence of calls stays the
 * same on both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "fp_values.h"

using vesk_test::bits_float;
using vesk_test::Entry;
using vesk_test::float_bits;
using vesk_test::FpOpSession;
using vesk_test::kAllEntries;
using vesk_test::with_fp_op;

namespace {

// Writes the fields as given, with no masking or bounds check, so a test can hold words that
// native input does not produce, such as exponent 0 with a nonzero mantissa. PUBLIC marks the
// fields as values, not shares, so they are readable without a session.
FPArray clear_array(int mb, int eb, const std::vector<FPWord>& w) {
  FPArray a(PUBLIC, static_cast<int>(w.size()), mb, eb);
  for (size_t i = 0; i < w.size(); ++i) a.m[i] = w[i].m, a.e[i] = w[i].e, a.s[i] = w[i].s, a.z[i] = w[i].z;
  return a;
}

constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(FPArray, ClearElementsConvertToNativeNumbers) {
  struct Case {
    int mb, eb;
    FPWord w;
    float want;
    const char* why;
  };
  // A (27, 8) mantissa has four bits more than a float, so 16 units make one float step: 8 is half
  // a step and goes to the even 0, 24 is one and a half and goes to 2. Exponent 824 reads as 824 -
  // 1024 = -200, which less the bias 127 means 2^-327, far below the float range.
  const Case cases[] = {
      {23, 8, {1u << 23, 127, 0, 0}, 1.0f, "one"},
      {23, 8, {3u << 22, 128, 1, 0}, -3.0f, "a negative number"},
      {23, 8, {12345, 99, 1, 1}, -0.0f, "z = 1 reads as a signed zero whatever m and e hold"},
      {23, 8, {1u << 23, 255, 0, 0}, kInf, "the all-ones exponent is an infinity"},
      {23, 8, {(1u << 23) + 5, 255, 1, 0}, -kInf, "whatever its mantissa"},
      {23, 8, {(1u << 23) + 5, 0, 1, 0}, -0.0f, "exponent 0 reads as zero"},
      {23, 8, {1u << 23, 824, 0, 0}, 0.0f, "a negative 10-bit exponent (-200) underflows"},
      {27, 8, {(1u << 28) - 1, 127, 0, 0}, 2.0f, "all-ones (27, 8) mantissa rounds up into the next binade"},
      {27, 8, {(1u << 27) + 8, 127, 0, 0}, 1.0f, "a (27, 8) tie below rounds to even"},
      {27, 8, {(1u << 27) + 24, 127, 0, 0}, 1.0f + 0x1p-23f * 2, "a tie above an odd kept value rounds up"},
      {10, 5, {(1u << 10) + 1, 16, 0, 0}, 2.0f + 0x1p-9f, "(10, 5) converts exactly"},
      {10, 5, {1u << 10, 31, 1, 0}, -kInf, "(10, 5) infinity"},
      {7, 8, {0xC0, 126, 0, 0}, 0.75f, "bfloat16"},
  };
  for (const Case& c : cases) {
    const FPArray a = clear_array(c.mb, c.eb, {c.w});
    EXPECT_EQ(float_bits(a.get_native_type<float>()[0]), float_bits(c.want)) << c.why;
    const double d = a.get_native_type<double>()[0];
    // Rows with 27 fraction bits are left out because double does not round them to 23, and zero
    // rows because double can hold 2^-327. The sign is compared for every row.
    if (c.mb <= 23 && c.want != 0.0f) {  // double reaches further below 2^-126
      EXPECT_EQ(d, static_cast<double>(c.want)) << c.why << " (double)";
    }
    EXPECT_EQ(std::signbit(d), std::signbit(c.want)) << c.why;
  }
  // In double the (27, 8) mantissa is kept whole.
  EXPECT_EQ(clear_array(27, 8, {{(1u << 27) + 8, 127, 0, 0}}).get_native_type<double>()[0], 1.0 + 0x1p-24);
}

// new uint8_t[-1] throws bad_alloc or nothing at all, depending on the compiler: the size is checked
// first.
TEST(FPArray, NegativeSizeIsALengthError) {
  EXPECT_THROW(FPArray(ALICE, -1, 23, 8), std::bad_array_new_length);
  EXPECT_THROW(FPArray(PUBLIC, -1000, 7, 8), std::bad_array_new_length);
  EXPECT_THROW(FPMatrix(BOB, 3, -2, 23, 8), std::bad_array_new_length);
}

TEST(FPArray, PrintedFormShowsValueSignExponentAndFraction) {
  std::ostringstream os;
  // The first value is -(1029 / 1024) * 2^(16 - 15) = -2.009765625, shown with the stream's
  // default six digits. m is printed without its leading one, so 1029 appears as 5, and the binary
  // forms are padded to five and ten bits.
  os << clear_array(10, 5, {{(1u << 10) + 5, 16, 1, 0}, {1u << 10, 31, 0, 0}});
  EXPECT_EQ(os.str(),
            "[-2.00977 s=1 e=16 (10000) m=5 (0000000101)\tinf s=0 e=31 (11111) m=0 (0000000000)\t]");
  FPMatrix mat(2, 1, clear_array(7, 8, {{0x80, 127, 0, 0}, {0, 0, 0, 1}}));
  std::ostringstream ms;
  ms << mat;
  EXPECT_EQ(ms.str(), "[[1 s=0 e=127 (01111111) m=0 (0000000)\t]\n[0 s=0 e=0 (00000000) m=0 (0000000)\t]\n]");
}

TEST(FPArray, PackedWordsCarryFieldsWithoutCrossCarries) {
  // The widths add up to 28 + 10 + 1 + 1 = 40 bits with the zero flag on top, at bit 39, so a
  // packed zero is not the integer 0.
  EXPECT_EQ(pack_fp_word({0, 0, 0, 1}, 27, 8), 0x8000000000ULL) << "the (27, 8) zero";
  EXPECT_EQ(fp_word_bits(27, 8), 40);
  for (auto [mb, eb] : {std::pair{23, 8}, std::pair{7, 8}, std::pair{10, 5}, std::pair{27, 8}}) {
    std::mt19937_64 rng(mb * 100 + eb);
    for (int i = 0; i < 1000; ++i) {
      // Fields are drawn over their full widths, because shares are arbitrary and need not look
      // like normalised numbers.
      const FPWord a{rng() & ((1ULL << (mb + 1)) - 1), rng() & ((1ULL << (eb + 2)) - 1), uint8_t(rng() & 1),
                     uint8_t(rng() & 1)};
      const FPWord b{rng() & ((1ULL << (mb + 1)) - 1), rng() & ((1ULL << (eb + 2)) - 1), uint8_t(rng() & 1),
                     uint8_t(rng() & 1)};
      const uint64_t wa = pack_fp_word(a, mb, eb), wb = pack_fp_word(b, mb, eb);
      ASSERT_EQ(wa >> fp_word_bits(mb, eb), 0u);
      ASSERT_TRUE(unpack_fp_word(wa, mb, eb) == a);
      // Adding shares field by field, then removing one again, gives back the other.
      const uint64_t sum = combine_fp_words(wa, wb, mb, eb);
      // The -1 removes b again, with mantissa and exponent each modulo its own width. For mb = 7,
      // mantissas 200 and 100 add to 300 and leave 44; the carry is dropped and must not reach a
      // neighbouring field.
      ASSERT_EQ(combine_fp_words(sum, wb, mb, eb, -1), wa);
      const FPWord f = unpack_fp_word(sum, mb, eb);
      ASSERT_EQ(f.m, (a.m + b.m) & ((1ULL << (mb + 1)) - 1));
      ASSERT_EQ(f.e, (a.e + b.e) & ((1ULL << (eb + 2)) - 1));
      ASSERT_EQ(f.s, a.s ^ b.s);
      ASSERT_EQ(f.z, a.z ^ b.z);
    }
  }
}

TEST(FPArray, CopiesAreDeepAndMovesEmptyTheSource) {
  FPArray a = clear_array(23, 8, {{1u << 23, 127, 0, 0}, {3u << 22, 128, 1, 0}});
  FPArray b = a;
  b.m[0] = 7;
  EXPECT_EQ(a.m[0], 1u << 23);
  FPArray& self = a;
  // Assignment through the alias must keep the elements; an operator that released its buffers
  // before copying would lose them.
  a = self;
  EXPECT_EQ(a.m[1], 3u << 22);
  FPArray c = std::move(b);
  EXPECT_EQ(b.s, nullptr);
  EXPECT_EQ(b.z, nullptr);
  EXPECT_EQ(b.m, nullptr);
  EXPECT_EQ(b.e, nullptr);
  EXPECT_EQ(c.m[0], 7u);
  // Ranges are half open: subset(1, 2) holds element 1 alone, and subset(0, 0) is empty and adds
  // nothing to the concatenation below.
  const FPArray sub = a.subset(1, 2);
  EXPECT_EQ(sub.size, 1);
  EXPECT_EQ(sub.e[0], 128u);
  const FPArray joined = concat({a, sub, a.subset(0, 0)});
  EXPECT_EQ(joined.size, 3);
  EXPECT_EQ(joined.m[2], 3u << 22);
  EXPECT_EQ(concat(std::vector<FPArray>{}).size, 0);
}

TEST(FPMatrix, TransposeMovesAllFourComponentsTogether) {
  std::vector<FPWord> w;
  // m and e differ in every element and a single zero flag is set, so a component moved by a
  // different rule shows up. The flagged element 4 is (1, 1) of the 2 by 3 input and must land at
  // index 1 * 2 + 1 = 3.
  for (int i = 0; i < 6; ++i) w.push_back({(1u << 23) + i, 120u + i, uint8_t(i & 1), uint8_t(i == 4)});
  const FPMatrix m(2, 3, clear_array(23, 8, w));
  const FPMatrix t = m.transpose();
  ASSERT_EQ(t.dim1, 3);
  ASSERT_EQ(t.dim2, 2);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 2; ++c) {
      const int from = c * 3 + r, to = r * 2 + c;
      EXPECT_EQ(t.m[to], m.m[from]);
      EXPECT_EQ(t.e[to], m.e[from]);
      EXPECT_EQ(t.s[to], m.s[from]);
      EXPECT_EQ(t.z[to], m.z[from]);
    }
  }
  EXPECT_EQ(t.m[2 * 2 + 1], m.m[1 * 3 + 2]) << "element (2, 1) is the input's (1, 2)";
}

TEST(FPMatrixDeathTest, DimensionsThatDoNotCoverTheArrayStop) {
  const FPArray five = clear_array(23, 8, std::vector<FPWord>(5, FPWord{1u << 23, 127, 0, 0}));
  // 2 * 3 = 6 does not match five elements. The second argument is a regular expression, hence the
  // escaped parentheses and star, and it spells out the whole message, so a change to the message
  // text or the constructor's signature has to be repeated here.
  EXPECT_DEATH(FPMatrix(2, 3, five),
               "src/FloatingPoint/floating-point:220: FPMatrix::FPMatrix\\(int, int, const FPArray&\\): "
               "Assertion `dim1_\\*dim2_ == other.size' failed.");
}

TEST(FPOpInput, NativeNumbersConvertAsTheFormatSays) {
  struct Case {
    float v;
    int mb, eb;
    bool check;
    FPWord want;
    const char* why;
  };
  // Above 1, (7, 8) has steps of 2^-7, so 1 + 2^-8 is half a step and drops to 0, while 1 + 3 *
  // 2^-8 is one and a half and rises to 2. The unchecked 2^-100 in (10, 5) has exponent 15 - 100 =
  // -85, kept in seven bits as 43.
  const Case cases[] = {
      {-0.0f, 23, 8, true, {0, 0, 1, 1}, "-0 keeps its sign"},
      {1.0f, 23, 8, true, {1u << 23, 127, 0, 0}, "one in (23, 8)"},
      {1.0f, 7, 8, true, {1u << 7, 127, 0, 0}, "one in (7, 8)"},
      {1.0f, 10, 5, true, {1u << 10, 15, 0, 0}, "one in (10, 5)"},
      {1.9999999f, 7, 8, true, {1u << 7, 128, 0, 0}, "rounding carries into the next binade"},
      {1.0f + 0x1p-8f, 7, 8, true, {1u << 7, 127, 0, 0}, "a tie rounds to even (down)"},
      {1.0f + 3 * 0x1p-8f, 7, 8, true, {(1u << 7) + 2, 127, 0, 0}, "a tie rounds to even (up)"},
      {1e-30f, 10, 5, true, {0, 0, 0, 1}, "underflow flushes to zero"},
      {1e30f, 10, 5, true, {1u << 10, 31, 0, 0}, "overflow saturates to infinity"},
      {kInf, 23, 8, false, {1u << 23, 255, 0, 0}, "infinity without the bounds check"},
      {-kInf, 23, 8, true, {1u << 23, 255, 1, 0}, "infinity with it"},
      {std::numeric_limits<float>::quiet_NaN(), 23, 8, true, {1u << 23, 255, 0, 0}, "a NaN saturates"},
      {0x1p-140f, 23, 8, true, {0, 0, 0, 1}, "a subnormal flushes"},
      {0x1p-100f, 10, 5, false, {1u << 10, (15 - 100) & 127u, 0, 0}, "unchecked small exponents wrap to e_bits + 2"},
      {3.0f, 27, 8, true, {3u << 26, 128, 0, 0}, "wider formats shift"},
  };
  with_fp_op([&](FpOpSession& f) {
    for (const Case& c : cases) {
      const FPArray a = f.fp.input<float>(PUBLIC, 1, &c.v, c.mb, c.eb, c.check);
      EXPECT_TRUE(FpOpSession::words(a)[0] == c.want) << c.why << ": " << FpOpSession::words(a)[0];
      const double dv = c.v;
      // Widening a float to double is exact, so the double input must arrive at the same word.
      const FPArray b = f.fp.input<double>(PUBLIC, 1, &dv, c.mb, c.eb, c.check);
      EXPECT_TRUE(FpOpSession::words(b)[0] == c.want) << c.why << " (double)";
    }
    const FPArray many = f.fp.input<float>(PUBLIC, 3, 2.5f, 23, 8);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(many.get_native_type<float>()[i], 2.5f);
  });
}

TEST(FPOpInput, RandomFloatsRoundTripBitExactly) {
  const int n = 2001;
  std::mt19937 rng(5);
  std::vector<float> v(n);
  for (auto& x : v) {
    // Exponents from 1 to 254 leave out subnormals, which input flushes, and NaNs, which become
    // infinities; neither could come back bit for bit. Both zeros are set by hand below.
    x = vesk_test::make_float(rng() & 1, 1 + rng() % 254, rng());
  }
  v[0] = 0.0f, v[1] = -0.0f;
  with_fp_op([&](FpOpSession& f) {
    for (Entry how : kAllEntries) {
      const auto got = f.reveal_float(f.native_in(how, v, 23, 8));
      for (int i = 0; i < n; ++i) ASSERT_EQ(float_bits(got[i]), float_bits(v[i])) << entry_name(how) << " " << v[i];
      // The owner's own native input gives the same shares' sum.
      const int owner = how == Entry::Bob ? BOB : ALICE;
      const auto direct = f.reveal_float(f.fp.input<float>(owner, n, f.party() == owner ? v.data() : nullptr, 23, 8));
      for (int i = 0; i < n; ++i) ASSERT_EQ(float_bits(direct[i]), float_bits(v[i]));
    }
  });
}

// The calls as a program writes them, without template arguments: pointers of either constness
// (or nullptr at the party that owns nothing) take the array form, numbers the value form, and the
// value form never takes a pointer.
template <typename T, typename = void>
struct TakesValueForm : std::false_type {};
// Chosen only when a call of input<T> with a T as its value compiles; otherwise void_t removes
// this specialisation and the false one remains. declval stands for the objects, as nothing here
// is evaluated.
template <typename T>
struct TakesValueForm<T, std::void_t<decltype(std::declval<FPOp&>().input<T>(0, 1, std::declval<T>(), 23, 8))>>
    : std::true_type {};
static_assert(TakesValueForm<float>::value && TakesValueForm<double>::value && TakesValueForm<int>::value);
static_assert(!TakesValueForm<float*>::value && !TakesValueForm<const double*>::value);

TEST(FPOpInput, NaturalCallsOfEveryConstnessAndValueType) {
  std::vector<float> vf = {1.5f, -2.25f, 0.0f, 3e10f};
  std::vector<double> vd = {0.1, -7.0, 1e-3, 65504.0};
  const std::vector<float>& cvf = vf;
  const std::vector<double>& cvd = vd;
  const int n = static_cast<int>(vf.size());
  auto rounded = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
  with_fp_op([&](FpOpSession& f) {
    EXPECT_EQ(f.reveal_float(f.fp.input(ALICE, n, vf.data(), 23, 8)), vf);
    EXPECT_EQ(f.reveal_float(f.fp.input(BOB, n, cvf.data(), 23, 8)), vf);
    // Only Bob has the data. The other side passes a bare nullptr, which gives no element type to
    // deduce, so the call must compile without one.
    const FPArray bobs = f.party() == BOB ? f.fp.input(BOB, n, vf.data(), 23, 8) : f.fp.input(BOB, n, nullptr, 23, 8);
    EXPECT_EQ(f.reveal_float(bobs), vf);
    EXPECT_EQ(f.reveal_float(f.fp.input(ALICE, n, vd.data(), 23, 8)), rounded(vd));
    EXPECT_EQ(f.reveal_float(f.fp.input(BOB, n, cvd.data(), 23, 8)), rounded(vd));
    // Both sides pass the same number, but only the owner's may enter the shares; otherwise the
    // revealed fields would be sums of two copies.
    EXPECT_EQ(f.reveal_float(f.fp.input(ALICE, 2, 2.5f, 23, 8)), std::vector<float>(2, 2.5f));
    EXPECT_EQ(f.reveal_float(f.fp.input(BOB, 2, 0.1, 23, 8)), std::vector<float>(2, 0.1f));
    EXPECT_EQ(f.reveal_float(f.fp.input(PUBLIC, 2, -3, 23, 8)), std::vector<float>(2, -3.0f));
  });
}

TEST(FPOpInput, NonOwnerHoldsZerosAndComponentsKeepTheParty) {
  with_fp_op([&](FpOpSession& f) {
    const float bobs[4] = {1, 2, 3, 4};
    const FPArray a = f.fp.input<float>(BOB, 4, f.party() == BOB ? bobs : nullptr, 23, 8);
    EXPECT_EQ(f.reveal_float(a), std::vector<float>(bobs, bobs + 4));
    // Alice's shares of Bob's input are zero, so Bob's shares are the values themselves. Her array
    // carries her own party, not the owner's.
    if (f.party() == ALICE) {
      EXPECT_EQ(a.party, ALICE);
      for (int i = 0; i < 4; ++i) EXPECT_EQ(a.s[i] | a.z[i] | a.m[i] | a.e[i], 0u);
    }
    const uint8_t one = 1;
    const uint64_t big = ~0ULL;
    const FPArray c = f.fp.input(PUBLIC, 1, &one, &one, &big, &big, 10, 5);
    // The mantissa field has m_bits + 1 = 11 bits and the exponent e_bits + 2 = 7, so all-ones
    // inputs become 2047 and 127. The component arrays below report the same widths as ell.
    EXPECT_EQ(c.m[0], (1u << 11) - 1) << "components are masked to their widths";
    EXPECT_EQ(c.e[0], 127u);
    auto [s, z, m, e] = f.fp.get_components(c);
    EXPECT_EQ(s.party, PUBLIC);
    EXPECT_EQ(m.party, PUBLIC);
    EXPECT_EQ(m.ell, 11);
    EXPECT_EQ(m.s, 10);
    EXPECT_FALSE(m.signed_);
    EXPECT_EQ(e.ell, 7);
    EXPECT_TRUE(e.signed_);
    // Re-wrapping a secret array's own shares leaves it unchanged.
    const FPArray x = f.native_in(Entry::Shared, std::vector<float>{1.5f, -2.0f}, 23, 8);
    // x.party is the local party on each side, so both pass their own shares as owner and keep
    // them. One fixed owner on both sides would lose the other side's shares.
    const FPArray again = f.fp.input(x.party, x.size, x.s, x.z, x.m, x.e, 23, 8);
    EXPECT_EQ(f.reveal_float(again), (std::vector<float>{1.5f, -2.0f}));
  });
}

TEST(FPOpOutput, OnlyTheReceiversLearnTheValues) {
  const std::vector<float> v = {1.25f, -3.5f, 0.0f};
  with_fp_op([&](FpOpSession& f) {
    const FPArray x = f.native_in(Entry::Shared, v, 23, 8);
    for (int to : {ALICE, BOB, PUBLIC}) {
      const FPArray r = f.fp.output(to, x);
      const bool receives = to == PUBLIC || to == f.party();
      // A side that does not receive keeps its own party and zero fields, so its array tells
      // nothing about the values. With PUBLIC both sides receive.
      EXPECT_EQ(r.party, receives ? PUBLIC : f.party());
      if (receives) {
        EXPECT_EQ(r.get_native_type<float>(), v);
      } else {
        for (int i = 0; i < r.size; ++i) EXPECT_EQ(r.s[i] | r.z[i] | r.m[i] | r.e[i], 0u);
      }
    }
    const FPArray pub = f.fp.input<float>(PUBLIC, 3, v.data(), 23, 8);
    EXPECT_EQ(f.fp.output(BOB, pub).get_native_type<float>(), v) << "a PUBLIC array is returned as it is";
    EXPECT_EQ(f.fp.output(PUBLIC, f.native_in(Entry::Alice, std::vector<float>{}, 23, 8)).size, 0);
  });
}
