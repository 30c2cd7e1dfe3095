/*
 * Checks the fixed-point and boolean array containers on their own, without a two-party session,
 * by building small arrays from literal words and comparing elements, header fields and printed
 * text. The later tests follow who owns a buffer: a copy or concat must have one of its own, while
 * a move must hand over the same pointer and leave the source null. The modulus field gets
 * separate checks because it does not travel with the rest of the header.
 */
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <vector>

#include "FloatingPoint/bool-array.h"
#include "FloatingPoint/fixed-array.h"

namespace {

// Stores the words as given, without masking them to ell, so callers pass words that already fit.
// The size comes from the word count, and party is just a label here.
FixArray filled(int party, std::vector<uint64_t> words, bool signed_, int ell, int s) {
  FixArray a(party, static_cast<int>(words.size()), signed_, ell, s);
  for (size_t i = 0; i < words.size(); ++i) a.data[i] = words[i];
  return a;
}

template <typename T>
std::string printed(const T& x) {
  std::ostringstream os;
  os << x;
  return os.str();
}

}  // namespace

TEST(FixArray, SignedEightBitMinusHalfConvertsAndPrints) {
  // 0xF8 is 248, which as a signed 8-bit word is 248 - 256 = -8, and scale 4 divides by 2^4 to
  // give -0.5.
  const FixArray a = filled(0, {0xF8}, true, 8, 4);
  EXPECT_EQ(a.get_native_type<double>()[0], -0.5);
  EXPECT_EQ(a.get_native_type<float>()[0], -0.5f);
  // An arithmetic shift of -8 by 4 would give -1, so this 0 tells dividing from shifting.
  EXPECT_EQ(a.get_native_type<int32_t>()[0], 0) << "truncation toward zero";
  EXPECT_EQ(a.get_native_type<int64_t>()[0], 0);
  EXPECT_EQ(printed(a), "(ell: 8, s: 4) \t[-0.5 int=-8 (11111000)\t]");
}

TEST(FixArray, NativeValuesAcrossTypesAndWidths) {
  // An unsigned 64-bit word at or above 2^63 is read as a signed 64-bit integer.
  const FixArray big = filled(0, {1ULL << 63, ~0ULL}, false, 64, 0);
  // 1 << 63 therefore comes out as -2^63 although the array is flagged unsigned.
  EXPECT_LT(big.get_native_type<double>()[0], 0);
  EXPECT_EQ(big.get_native_type<int64_t>()[1], -1);
  // Signed 64-bit words, scales, and truncation toward zero of negative values.
  const FixArray s = filled(0, {static_cast<uint64_t>(-7), 7, 0x8000}, true, 64, 1);
  // Scale 1 halves each word, and 0x8000 is 32768, hence 16384.
  EXPECT_EQ(s.get_native_type<double>(), (std::vector<double>{-3.5, 3.5, 16384}));
  EXPECT_EQ(s.get_native_type<int32_t>(), (std::vector<int32_t>{-3, 3, 16384}));
  EXPECT_EQ(s.get_native_type<uint32_t>()[1], 3u);
  // A negative value converted to an unsigned type wraps like the integer would.
  EXPECT_EQ(s.get_native_type<uint64_t>()[0], static_cast<uint64_t>(-3));
  // Unsigned narrow widths keep the top bit as a value bit.
  const FixArray u = filled(0, {0xF8}, false, 8, 4);
  // The word that was -0.5 when signed is now 248 / 16 = 15.5.
  EXPECT_EQ(u.get_native_type<double>()[0], 15.5);
  EXPECT_EQ(printed(u), "(ell: 8, s: 4) \t[15.5 int=248 (11111000)\t]");
}

TEST(FixArray, DefaultHeaderAndEmptyConcat) {
  const FixArray d;
  EXPECT_EQ(d.party, 0);
  EXPECT_EQ(d.size, 0);
  EXPECT_EQ(d.data, nullptr);
  EXPECT_FALSE(d.signed_);
  EXPECT_EQ(d.ell, 64);
  EXPECT_EQ(d.s, 0);
  EXPECT_EQ(d.modulus, 0u);
  // With no first array to take a header from, party and size are both 0.
  const FixArray c = concat(std::vector<FixArray>{});
  EXPECT_EQ(c.party, 0);
  EXPECT_EQ(c.size, 0);
  const BoolArray b = concat(std::vector<BoolArray>{});
  EXPECT_EQ(b.party, 0);
  EXPECT_EQ(b.size, 0);
  EXPECT_EQ(printed(d), "(ell: 64, s: 0) \t[]");
}

TEST(FixArray, NegativeSizeIsALengthError) {
  // The size is a negative int, and the expected type is the one new[] throws for a negative
  // length.
  EXPECT_THROW(FixArray(1, -1, false, 8, 0), std::bad_array_new_length);
  EXPECT_THROW(BoolArray(1, -1), std::bad_array_new_length);
}

TEST(FixArray, SubsetAndConcatCopyDeeply) {
  const FixArray a = filled(2, {1, 2, 3, 4}, true, 12, 3);
  // The range is half open, so (2, 2) is empty yet keeps the header.
  const FixArray empty = a.subset(2, 2);
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(empty.party, 2);
  EXPECT_TRUE(empty.signed_);
  EXPECT_EQ(empty.ell, 12);
  EXPECT_EQ(empty.s, 3);
  const FixArray mid = a.subset(1, 3);
  ASSERT_EQ(mid.size, 2);
  EXPECT_EQ(mid.data[0], 2u);
  EXPECT_EQ(mid.data[1], 3u);

  FixArray one = concat({a});
  ASSERT_EQ(one.size, 4);
  EXPECT_NE(one.data, a.data);
  one.data[0] = 99;
  EXPECT_EQ(a.data[0], 1u) << "concat of one array must not share its buffer";
  EXPECT_EQ(one.party, 2);
  EXPECT_EQ(one.ell, 12);
  EXPECT_EQ(one.s, 3);

  // Header from the first array, elements in vector order.
  const FixArray two = concat({a.subset(3, 4), filled(2, {7, 8}, false, 20, 0)});
  ASSERT_EQ(two.size, 3);
  EXPECT_EQ(two.ell, 12);
  EXPECT_TRUE(two.signed_);
  EXPECT_EQ((std::vector<uint64_t>(two.data, two.data + 3)), (std::vector<uint64_t>{4, 7, 8}));
}

TEST(FixArray, ModulusThroughCopyAssignAndMove) {
  FixArray a = filled(1, {5, 6}, false, 16, 0);
  a.modulus = 97;
  const FixArray copy(a);
  EXPECT_EQ(copy.modulus, 0u) << "a copy starts with modulus 0";
  EXPECT_NE(copy.data, a.data);

  FixArray target = filled(2, {1}, true, 8, 2);
  target.modulus = 13;
  // The target grows from one element to two here, so its old one-word buffer is too small for the
  // result.
  target = a;
  EXPECT_EQ(target.modulus, 13u) << "assignment keeps the target's modulus";
  EXPECT_EQ(target.party, 1);
  EXPECT_EQ(target.size, 2);
  EXPECT_EQ(target.ell, 16);
  EXPECT_FALSE(target.signed_);
  EXPECT_EQ(target.data[1], 6u);
  const FixArray& same = target;  // through a reference: clang warns of a plain x = x
  target = same;  // self-assignment keeps the contents
  EXPECT_EQ(target.data[1], 6u);

  // Saved before the move, since a.data is null afterwards.
  uint64_t* buffer = a.data;
  FixArray moved(std::move(a));
  EXPECT_EQ(moved.data, buffer);
  EXPECT_EQ(a.data, nullptr) << "a moved-from array frees nothing";
  EXPECT_EQ(moved.modulus, 0u);

  FixArray move_target = filled(2, {1}, true, 8, 2);
  move_target.modulus = 5;
  // The buffer has now passed from a to moved to move_target without its address changing, while
  // the modulus stays with the target as in copy assignment.
  move_target = std::move(moved);
  EXPECT_EQ(move_target.data, buffer);
  EXPECT_EQ(moved.data, nullptr);
  EXPECT_EQ(move_target.modulus, 5u);
  EXPECT_EQ(move_target.ell, 16);
}

TEST(BoolArray, CopiesMovesSubsetsAndPrints) {
  BoolArray a(1, 4);
  for (int i = 0; i < 4; ++i) a.data[i] = i & 1;
  EXPECT_EQ(printed(a), "[0\t1\t0\t1\t]");
  BoolArray c(a);
  c.data[0] = 1;
  EXPECT_EQ(a.data[0], 0);
  BoolArray t(2, 1);
  t = a;
  EXPECT_EQ(t.party, 1);
  EXPECT_EQ(t.size, 4);
  const BoolArray mid = a.subset(1, 3);
  EXPECT_EQ(printed(mid), "[1\t0\t]");
  EXPECT_EQ(a.subset(4, 4).size, 0);
  // mid supplies 1 0 and c, changed above, supplies 1 1 0 1.
  const BoolArray joined = concat({mid, c});
  EXPECT_EQ(joined.party, 1);
  EXPECT_EQ(printed(joined), "[1\t0\t1\t1\t0\t1\t]");
  uint8_t* buffer = c.data;
  BoolArray m(std::move(c));
  EXPECT_EQ(m.data, buffer);
  EXPECT_EQ(c.data, nullptr);
  EXPECT_EQ(printed(BoolArray()), "[]");
}
