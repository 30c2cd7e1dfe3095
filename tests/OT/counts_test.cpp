// The counts of the protocols' batches, in 64 bits: a batch just below INT_MAX pads past it (whole
// OT chunks, whole bytes of comparison bits, groups of four sign bits), and a message of more items
// than an int counts is summed and cut batch by batch without its loop index wrapping.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "OT/inbox.h"
#include "utils/array_size.h"

TEST(BatchCounts, PaddedCountsPassInt32MaxInsteadOfWrapping) {
  constexpr int64_t k31 = int64_t{1} << 31;
  const struct {
    const char* why;
    int64_t n, step, padded;
  } cases[] = {
      {"INT_MAX OTs in whole chunks of 16384", INT_MAX, 16384, k31},
      {"the smallest count whose n + 16383 passed INT_MAX", INT_MAX - 16382, 16384, k31},
      {"INT_MAX comparisons in whole bytes of bits", INT_MAX, 8, k31},
      {"INT_MAX sign bits in groups of four", INT_MAX, 4, k31},
      {"a multiple stays as it is", int64_t{1} << 30, 8, int64_t{1} << 30},
      {"an empty batch stays empty", 0, 256, 0},
      {"the leaves of a batch past 2^34", 11 * k31 + 1, 256, 11 * k31 + 256},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::round_up(c.n, c.step), c.padded) << c.why;
}

TEST(BatchCounts, AMessageOfMoreItemsThanAnIntCountsIsSummedBatchByBatch) {
  auto piece = [](int c) { return 16 * static_cast<size_t>(c); };
  EXPECT_EQ(vesk::message_bytes(INT_MAX, 2048, piece), 16 * uint64_t{INT_MAX});
  const int64_t n = (int64_t{1} << 32) + 5;
  EXPECT_EQ(vesk::message_bytes(n, 2048, piece), 16 * static_cast<uint64_t>(n));
  EXPECT_EQ(vesk::batch_items(n, n - 5, 2048), 5);
  EXPECT_EQ(vesk::batch_items(INT_MAX, 0, 2048), 2048);
  EXPECT_EQ(vesk::batch_items(INT_MAX, INT_MAX - 2047, 2048), 2047);
}
