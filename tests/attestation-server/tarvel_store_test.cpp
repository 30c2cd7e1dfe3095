// The record store: ordering of Tarvel IDs, one record per ID, and readers that race the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tarvel_store.h"

namespace {

heap_str dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return heap_str(p);
}

tarvel_id_t id_of(uint32_t n, uint8_t tag) {
  tarvel_id_t id{};
  id.bytes[0] = tag;
  std::memcpy(id.bytes + 27, &n, 4);
  return id;
}

// A record whose every field follows from n, so a reader can tell a whole record from a torn one.
tarvel_record_t record_of(uint32_t n) {
  tarvel_record_t r;
  const std::string s = std::to_string(n);
  r.report.body = dup("body-" + s);
  r.report.signature = dup("sig-" + s);
  r.report.cert_chain = dup("chain-" + s);
  r.public_keys_size = 4;
  r.public_keys.reset(static_cast<uint8_t*>(std::malloc(4)));
  std::memcpy(r.public_keys.get(), &n, 4);
  return r;
}

TEST(TarvelStore, IdsDifferingInTheLastByteAreTwoRecordsInUnsignedOrder) {
  tarvel_id_t high{}, low{};
  high.bytes[0] = low.bytes[0] = 0xee;
  high.bytes[31] = 0x80;  // negative as a signed char
  low.bytes[31] = 0x01;
  ASSERT_TRUE(tarvel_insert(high, record_of(1)));
  ASSERT_TRUE(tarvel_insert(low, record_of(2)));
  EXPECT_TRUE(tarvel_contains(high));
  EXPECT_TRUE(tarvel_contains(low));
  std::vector<uint8_t> order;
  for (const auto& kv : g_tarvel_map)
    if (kv.first.bytes[0] == 0xee) order.push_back(kv.first.bytes[31]);
  EXPECT_EQ(order, (std::vector<uint8_t>{0x01, 0x80}));
  tarvel_record_view v;
  ASSERT_TRUE(tarvel_find(low, v));
  EXPECT_STREQ(v.body, "body-2");
}

TEST(TarvelStore, ASecondInsertOfAnIdIsRefusedAndKeepsTheFirst) {
  const tarvel_id_t id = id_of(7, 0xdd);
  ASSERT_TRUE(tarvel_insert(id, record_of(7)));
  tarvel_record_t again = record_of(8);
  EXPECT_FALSE(tarvel_insert(id, std::move(again)));
  EXPECT_NE(again.report.body, nullptr);  // still the caller's to free
  tarvel_record_view v;
  ASSERT_TRUE(tarvel_find(id, v));
  EXPECT_STREQ(v.signature, "sig-7");
  EXPECT_FALSE(tarvel_find(id_of(9, 0xdd), v));
}

TEST(TarvelStore, ALookupRacingAnInsertSeesAllOfARecordOrNone) {
  constexpr uint32_t kRecords = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen{0};
  std::thread reader([&] {
    uint32_t n = 0;
    // On a busy machine the writer may be through before this thread runs: it reads on until it
    // has seen a record.
    while (!done || seen == 0) {
      tarvel_record_view v;
      n = (n * 1103515245u + 12345u) % kRecords;
      if (!tarvel_find(id_of(n, 0xcc), v)) continue;
      ++seen;
      const std::string s = std::to_string(n);
      uint32_t key = 0;
      if (v.public_keys_size == 4) std::memcpy(&key, v.public_keys, 4);
      if (("body-" + s) != v.body || ("sig-" + s) != v.signature || ("chain-" + s) != v.cert_chain || key != n) ++torn;
    }
  });
  for (uint32_t n = 0; n < kRecords; ++n) ASSERT_TRUE(tarvel_insert(id_of(n, 0xcc), record_of(n)));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen, 0);
}

TEST(TarvelStore, WritersRacingOnTheSameIdsStoreEachOnceAndReadersSeeWholeRecords) {
  constexpr uint32_t kRecords = 1000;
  constexpr int kWriters = 4, kReaders = 2;
  std::atomic<int> stored{0}, torn{0}, writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      // Each writer walks the same IDs from another start, so that they meet on every one.
      for (uint32_t k = 0; k < kRecords; ++k) {
        const uint32_t n = (k + static_cast<uint32_t>(w) * kRecords / kWriters) % kRecords;
        if (tarvel_insert(id_of(n, 0xbb), record_of(n))) ++stored;
      }
      --writers_left;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      uint32_t n = static_cast<uint32_t>(r);
      while (writers_left > 0) {
        n = (n * 1103515245u + 12345u) % kRecords;
        tarvel_record_view v;
        if (!tarvel_find(id_of(n, 0xbb), v)) continue;
        uint32_t key = 0;
        if (v.public_keys_size == 4) std::memcpy(&key, v.public_keys, 4);
        if (("body-" + std::to_string(n)) != v.body || key != n) ++torn;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, static_cast<int>(kRecords)) << "each ID once, whichever writer came first";
  EXPECT_EQ(torn, 0);
  for (uint32_t n = 0; n < kRecords; ++n) EXPECT_TRUE(tarvel_contains(id_of(n, 0xbb))) << n;
}

}  // namespace
