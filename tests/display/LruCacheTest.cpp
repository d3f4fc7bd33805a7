/*
 * Drives insert, find, erase and clear on the string-keyed cache and compares its counters with
 * exact totals. The counters add up over a cache's life, so the order of calls decides the
 * expected numbers, and a lookup made only to check something counts as a hit or a miss too.
 * Entries leave from the least recently used end while the summed cost is over the capacity, but
 * the entry just inserted stays.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "display/LruCache.h"

using tavrin::player::display::CacheStats;
using tavrin::player::display::LruCache;

namespace {

void expectStats(const CacheStats& s, std::uint64_t entries, std::uint64_t cost, std::uint64_t hits,
                 std::uint64_t misses, std::uint64_t evictions, const char* when) {
  EXPECT_EQ(s.entries, entries) << when;
  EXPECT_EQ(s.cost, cost) << when;
  EXPECT_EQ(s.hits, hits) << when;
  EXPECT_EQ(s.misses, misses) << when;
  EXPECT_EQ(s.evictions, evictions) << when;
}

}  // namespace

TEST(LruCache, ReplacingAKeyIsNoEvictionAndMakesItNewest) {
  LruCache<int> cache(2);
  cache.insert("a", 1, 1);
  cache.insert("b", 2, 1);
  int* replaced = cache.insert("a", 10, 1);
  EXPECT_EQ(*replaced, 10);
  expectStats(cache.stats(), 2, 2, 0, 0, 0, "after replacing a");
  // a is now the newest, so c pushes out b.
  cache.insert("c", 3, 1);
  EXPECT_EQ(cache.find("b"), nullptr);
  ASSERT_NE(cache.find("a"), nullptr);
  EXPECT_EQ(*cache.find("a"), 10);
  // The ASSERT's lookup of a counts as well, which makes two hits; the lookup of b is the miss and
  // its removal the eviction.
  expectStats(cache.stats(), 2, 2, 2, 1, 1, "after c");
  // A replacement that alone passes the capacity pushes out every other entry but stays itself.
  cache.insert("a", 11, 5);
  expectStats(cache.stats(), 1, 5, 2, 1, 2, "after a grew");
  EXPECT_EQ(*cache.find("a"), 11);
}

TEST(LruCache, CountCapacityEvictsTheLeastRecentlyUsed) {
  LruCache<std::string> cache(4096);
  for (int i = 0; i < 4096; ++i) cache.insert("key" + std::to_string(i), "value", 1);
  expectStats(cache.stats(), 4096, 4096, 0, 0, 0, "full");
  ASSERT_NE(cache.find("key0"), nullptr);  // key0 is used again, so key1 is now the oldest
  cache.insert("key4096", "value", 1);
  EXPECT_NE(cache.find("key0"), nullptr);
  EXPECT_EQ(cache.find("key1"), nullptr);
  EXPECT_NE(cache.find("key4096"), nullptr);
  // The hits are key0 twice and key4096 once.
  expectStats(cache.stats(), 4096, 4096, 3, 1, 1, "after the 4,097th key");
}

TEST(LruCache, AnEntryCostingMoreThanTheCapacityStaysAloneUntilTheNextInsert) {
  LruCache<int> cache(100);
  cache.insert("small1", 1, 30);
  cache.insert("small2", 2, 30);
  int* big = cache.insert("big", 3, 500);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(*big, 3);
  // 30 + 30 + 500 is over 100, and dropping both small entries still leaves 500, so a lone entry
  // may hold the total above the capacity.
  expectStats(cache.stats(), 1, 500, 0, 0, 2, "after big");
  cache.insert("next", 4, 1);
  EXPECT_EQ(cache.find("big"), nullptr);
  expectStats(cache.stats(), 1, 1, 0, 1, 3, "after next");
  // Exactly at the capacity is not over it.
  LruCache<int> exact(10);
  exact.insert("a", 1, 4);
  exact.insert("b", 2, 6);
  expectStats(exact.stats(), 2, 10, 0, 0, 0, "exactly full");
}

TEST(LruCache, ClearAndEraseKeepTheLifetimeCounters) {
  LruCache<int> cache(2);
  cache.insert("a", 1, 1);
  cache.insert("b", 2, 1);
  cache.insert("c", 3, 1);
  cache.find("c");
  cache.find("zzz");
  // c evicted a; finding c is the hit and zzz the miss.
  expectStats(cache.stats(), 2, 2, 1, 1, 1, "before");
  cache.erase("absent");
  expectStats(cache.stats(), 2, 2, 1, 1, 1, "after erasing an absent key");
  cache.erase("b");
  // Removal by the caller lowers the entries and the cost but is no eviction.
  expectStats(cache.stats(), 1, 1, 1, 1, 1, "after erasing b");
  cache.clear();
  expectStats(cache.stats(), 0, 0, 1, 1, 1, "after clear");
  EXPECT_EQ(cache.find("c"), nullptr);
}

TEST(LruCache, PointersStayValidWhileOtherEntriesAreFoundAndValuesAreNotCopied) {
  LruCache<std::unique_ptr<int>> cache(8);
  auto* first = cache.insert("first", std::make_unique<int>(1), 1);
  const int* target = first->get();
  // With first this makes six entries of cost 1 under a capacity of 8, so nothing is evicted and
  // the pointer must still hold.
  for (int i = 0; i < 5; ++i) cache.insert("k" + std::to_string(i), std::make_unique<int>(i), 1);
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 5; ++i) cache.find("k" + std::to_string(i));
  // first moved around the recency list by relinks only: same address, same pointee.
  EXPECT_EQ(cache.find("first"), first);
  EXPECT_EQ(first->get(), target);
  EXPECT_EQ(**first, 1);
}

TEST(LruCache, KeysAreExactBytes) {
  LruCache<int> cache(8);
  // The explicit length keeps the zero byte; without it the key would end after its first letter
  // and collide with the next insert.
  cache.insert(std::string("a\0b", 3), 1, 1);
  cache.insert("a", 2, 1);
  cache.insert("{\"a\":1}", 3, 1);
  EXPECT_EQ(cache.find("{ \"a\":1}"), nullptr);
  ASSERT_NE(cache.find(std::string("a\0b", 3)), nullptr);
  EXPECT_EQ(*cache.find(std::string("a\0b", 3)), 1);
  EXPECT_EQ(*cache.find("a"), 2);
  EXPECT_EQ(cache.stats().entries, 3u);
}
