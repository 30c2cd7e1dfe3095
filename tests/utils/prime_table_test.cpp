/*
 * Checks each table entry by recomputing its bit length, its remainder modulo 2^17 and, by trial
 * division, its primality.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "utils/prime_table.h"

namespace {
bool is_prime(uint64_t p) {
  if (p < 2) return false;
  // Tries 2, then 3, 5, 7 and so on up to the square root.
  for (uint64_t d = 2; d * d <= p; d += (d == 2 ? 1 : 2))
    if (p % d == 0) return false;
  return true;
}
}  // namespace

TEST(PrimeTable, HoldsOnePrimePerBitLength) {
  const auto& t = vesk::default_prime_mod;
  ASSERT_EQ(t.size(), 10u);
  // With ten distinct keys, ends of 32 and 41 leave no gap.
  EXPECT_EQ(t.begin()->first, 32);
  EXPECT_EQ(t.rbegin()->first, 41);
  for (const auto& [bits, p] : t) {
    EXPECT_EQ(64 - __builtin_clzll(p), bits);
    EXPECT_EQ((p - 1) % (1ULL << 17), 0u) << bits;
    EXPECT_TRUE(is_prime(p)) << p;
  }
  EXPECT_EQ(t.at(32), 0xfff00001ULL);
  EXPECT_EQ(t.at(41), 0x1ffc9060001ULL);
  EXPECT_THROW(t.at(31), std::out_of_range);
  EXPECT_THROW(t.at(42), std::out_of_range);
}
