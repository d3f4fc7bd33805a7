/*
 * Times text handling for display descriptions: cache lookups by string key, JSON parsing and
 * path-data parsing. Each benchmark builds its input once before the timed loop, from fixed rules
 * or a fixed seed, so that the lookup or parse is what gets measured. The two lookup benchmarks
 * share keys and visiting order, so their times compare like with like; the parsers report
 * throughput in bytes.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "display/Json.h"
#include "display/LruCache.h"
#include "display/PathData.h"

namespace display = tavrin::player::display;

namespace {

// Keys shaped like the path data a frame names: 1,024 distinct texts of about 40 bytes.
std::vector<std::string> cacheKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1024; ++i)
    keys.push_back("M " + std::to_string(i) + " 10 L 120.5 " + std::to_string(i * 7) + " C 1 2 3 4 5 6 Z");
  return keys;
}

void lruHit(benchmark::State& state) {
  const std::vector<std::string> keys = cacheKeys();
  display::LruCache<int> cache(4096);
  // 1,024 entries inserted at 1 each stay under the cache's 4,096, so the lookups below find their
  // keys.
  for (std::size_t i = 0; i < keys.size(); ++i) cache.insert(keys[i], static_cast<int>(i), 1);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.find(keys[i]));
    // The mask works because there are exactly 1,024 keys, a power of two: 1023 + 1 wraps to 0.
    // Going round in order asks each time for the key used longest ago.
    i = (i + 1) & 1023;
  }
}
BENCHMARK(lruHit);

// The floor an LRU hit is measured against: a plain hash-map lookup of the same keys.
void unorderedMapFind(benchmark::State& state) {
  const std::vector<std::string> keys = cacheKeys();
  std::unordered_map<std::string, int> map;
  for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], static_cast<int>(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i]));
    i = (i + 1) & 1023;
  }
}
BENCHMARK(unorderedMapFind);

// A paragraph description of about 4 KiB: runs of styled text.
std::string paragraphDescription() {
  std::string text = R"({"style":{"textAlign":"left","maxLines":4,"ellipsis":"\u2026"},"runs":[)";
  // The size is tested before a run is added, so the text overshoots 4,000 bytes by less than one
  // run plus the closing brackets. Escapes stay escaped in the raw strings, which leaves the
  // parser to decode them.
  for (int i = 0; text.size() < 4000; ++i) {
    text += (i ? "," : "");
    text += R"({"text":"The quick brown fox \"jumps\" over the lazy dog )" + std::to_string(i) +
            R"(","style":{"fontFamilies":["DejaVu Sans","Noto Sans"],"fontSize":14.5,"fontWeight":400,)"
            R"("color":[0.1,0.2,0.3,1],"letterSpacing":0.25,"decoration":{"underline":true}}})";
  }
  return text + "]}";
}

void jsonParseParagraph(benchmark::State& state) {
  const std::string text = paragraphDescription();
  for (auto _ : state) {
    std::string error;
    benchmark::DoNotOptimize(display::json::parse(text, error));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(jsonParseParagraph);

// 1,000 segments of every kind, arcs included.
std::string thousandSegmentPath() {
  // The fixed seed gives the same path in each run of a build.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(-500, 500);
  auto n = [&] { return std::to_string(coordinate(random)); };
  std::string data = "M 0 0";
  for (int i = 0; i < 1000; ++i) {
    // 200 segments of each kind; q and h are relative and q uses commas, so the parser meets both
    // coordinate forms and both separators.
    switch (i % 5) {
      case 0: data += " L " + n() + " " + n(); break;
      case 1: data += " C " + n() + " " + n() + " " + n() + " " + n() + " " + n() + " " + n(); break;
      case 2: data += " q " + n() + "," + n() + " " + n() + "," + n(); break;
      case 3: data += " A 40 25 30 0 1 " + n() + " " + n(); break;
      default: data += " h " + n(); break;
    }
  }
  return data;
}

void pathParse1000Segments(benchmark::State& state) {
  const std::string data = thousandSegmentPath();
  for (auto _ : state) benchmark::DoNotOptimize(display::parsePathData(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(pathParse1000Segments);

}  // namespace
