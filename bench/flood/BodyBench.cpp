// The command-body parse, per kilobyte, at 4 KB, 64 KB and 1 MB: flat when the cost follows the size.
#include <benchmark/benchmark.h>

#include <string>

#include "Bodies.h"
#include "webview/StrictJson.h"

namespace {

using tavrin::flood_test::deepRepeats;

// The same size of ordinary arguments: a list of small records.
std::string plainRecords(size_t size) {
  std::string text = "[";
  while (text.size() + 40 < size) text += R"({"x":1,"y":2.5,"name":"abc"},)";
  text += "0]";
  return text;
}

// Parses a body of the bench's size, made by `make`, with `parse`; reports microseconds per kilobyte.
template <class Parse>
void parseBodies(benchmark::State& state, std::string (*make)(size_t), Parse parse) {
  const std::string body = make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // A rate of millions of kilobytes a second, inverted: microseconds per kilobyte.
  state.counters["us_per_KB"] =
      benchmark::Counter(bytes / 1024.0 / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

auto remembering = [](const std::string& body) { return tavrin::webview::parseRememberingRepeatedKeys(body); };

void BM_BodyRepeatedKeys(benchmark::State& state) { parseBodies(state, deepRepeats, remembering); }
BENCHMARK(BM_BodyRepeatedKeys)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_BodyPlainRecords(benchmark::State& state) { parseBodies(state, plainRecords, remembering); }
BENCHMARK(BM_BodyPlainRecords)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The same bodies through nlohmann's own parser, which keeps the last of repeated keys without a word: the
// floor that remembering them adds to.
void BM_BodyNlohmannAlone(benchmark::State& state) {
  parseBodies(state, deepRepeats, [](const std::string& body) { return tavrin::webview::Json::parse(body); });
}
BENCHMARK(BM_BodyNlohmannAlone)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
