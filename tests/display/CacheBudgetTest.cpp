// The display caches bound the bytes they hold as well as their entries: a program that draws many large
// paths or paragraphs makes the oldest leave, while the statistics keep counting entries as before. What the
// time limit stopped reading they do not keep.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "display/FilterCache.h"
#include "display/LruCache.h"
#include "display/Paragraph.h"
#include "display/PathStyle.h"
#include "display/PlayerFonts.h"

namespace tavrin::player::display {
namespace {

TEST(CacheBudget, EitherBoundMakesTheOldestLeave) {
  struct Row {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t byteBudget;
    std::uint64_t bytesEach;
    std::uint64_t entriesLeft;
  } rows[] = {
      {"entries bound, bytes free", 3, UINT64_MAX, 1000, 3},
      {"bytes bound, entries free", 100, 2500, 1000, 2},
      {"both, bytes first", 5, 3000, 1000, 3},
      {"both, entries first", 2, 3000, 1000, 2},
      {"one entry past the budget stays alone", 100, 500, 1000, 1},
  };
  for (const Row& row : rows) {
    LruCache<int> cache(row.capacity, row.byteBudget);
    for (int i = 0; i < 10; ++i) cache.insert("key" + std::to_string(i), i, 1, row.bytesEach);
    const CacheStats stats = cache.stats();
    EXPECT_EQ(stats.entries, row.entriesLeft) << row.name;
    // The cost still counts entries; the bytes are kept beside it.
    EXPECT_EQ(stats.cost, row.entriesLeft) << row.name;
    EXPECT_EQ(cache.bytes(), row.entriesLeft * row.bytesEach) << row.name;
    EXPECT_EQ(stats.evictions, 10 - row.entriesLeft) << row.name;
    EXPECT_NE(cache.find("key9"), nullptr) << row.name << ": the newest left";
    cache.erase("key9");
    EXPECT_EQ(cache.bytes(), (row.entriesLeft - 1) * row.bytesEach) << row.name;
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0u) << row.name;
  }
}

std::string longPath(int segments, int shift) {
  std::string data = "M" + std::to_string(shift) + " 0";
  data.reserve(std::size_t(segments) * 8);
  for (int i = 0; i < segments; ++i) data += i % 2 ? "L1 2" : "L3 4";
  return data;
}

// Each text a display list hands the caches is read under the time limit: past it the reading gives up
// within one look's work, and nothing of it is kept, not even as a failure, so the same text reads whole
// later. Each text takes hundreds of looks to read; the time is up at the hundredth.
TEST(CacheBudget, AReadingStoppedAtTheTimeLimitIsNotKept) {
  const std::string pad = [] {
    std::string values = R"(,"pad":[0)";
    for (int i = 0; i < 1000000; ++i) values += ",0";
    return values + "]}";
  }();
  const auto padded = [&pad](std::string json) { return json.substr(0, json.size() - 1) + pad; };
  int looks = 0;
  bool limited = true;
  constexpr int kLooks = 100;
  const auto timeUp = [&] { return limited && ++looks > kLooks; };
  PathCache paths;
  PathStyleCache styles;
  FilterCache filters;
  PlayerFonts fonts;
  ParagraphCache paragraphs(fonts, timeUp);
  const struct {
    const char* name;
    std::string text;
    std::function<bool(const std::string&, CostMeter*)> read;  // whether the text was read whole
  } rows[] = {
      {"path", longPath(2000000, 0), [&](const std::string& t, CostMeter* m) { return paths.get(t, m) != nullptr; }},
      {"path style", padded(R"({"paint":{"kind":"color","color":[0,1,0,1]}})"),
       [&](const std::string& t, CostMeter* m) { return styles.get(t, m) != nullptr; }},
      {"filter", padded(R"({"nodes":[{"kind":"source"},{"kind":"blur","input":0,"sigmaX":2,"sigmaY":2}],"output":1})"),
       [&](const std::string& t, CostMeter* m) {
         return filters.get(t, [](const std::string&) { return nullptr; }, m) != nullptr;
       }},
      // The paragraph cache asks its own function, through a meter of its own.
      {"paragraph", padded(R"({"runs":[{"text":"lorem","fontSize":12}]})"),
       [&](const std::string& t, CostMeter*) {
         std::string error;
         return paragraphs.get(t, 400, error) != nullptr;
       }},
  };
  for (const auto& row : rows) {
    looks = 0;
    limited = true;
    CostMeter meter(timeUp);
    EXPECT_FALSE(row.read(row.text, &meter)) << row.name;
    EXPECT_EQ(looks, kLooks + 1) << row.name << ": the reading went on looking after the time was up";
    limited = false;
    EXPECT_TRUE(row.read(row.text, nullptr)) << row.name << ": the stopped reading was kept";
  }
}

TEST(CacheBudget, LargePathsLeaveThePathCacheBeforeItPassesItsBytes) {
  PathCache paths;
  constexpr int kPaths = 30;
  for (int i = 0; i < kPaths; ++i) ASSERT_NE(paths.get(longPath(200000, i)), nullptr) << i;
  const CacheStats stats = paths.stats();
  EXPECT_LT(stats.entries, std::uint64_t(kPaths));
  EXPECT_EQ(stats.evictions, kPaths - stats.entries);
  EXPECT_LE(paths.bytes(), PathCache::kByteBudget);
  // The newest is kept and found again.
  EXPECT_NE(paths.get(longPath(200000, kPaths - 1)), nullptr);
  EXPECT_EQ(paths.stats().hits, 1u);
}

TEST(CacheBudget, LongParagraphsLeaveTheParagraphCacheBeforeItPassesItsBytes) {
  PlayerFonts fonts;
  ParagraphCache paragraphs(fonts);
  constexpr int kParagraphs = 12;
  const std::string words = [] {
    std::string text;
    for (int i = 0; i < 60000; ++i) text += "word ";
    return text;
  }();
  std::string error;
  for (int i = 0; i < kParagraphs; ++i) {
    const std::string description =
        R"({"runs":[{"text":")" + words + std::to_string(i) + R"(","fontSize":12}]})";
    ASSERT_NE(paragraphs.get(description, 400, error), nullptr) << error;
  }
  const CacheStats stats = paragraphs.stats();
  EXPECT_LT(stats.entries, std::uint64_t(kParagraphs));
  EXPECT_LE(paragraphs.bytes(), ParagraphCache::kByteBudget);
}

}  // namespace
}  // namespace tavrin::player::display
