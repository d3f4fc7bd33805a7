// The command-body parse, per kilobyte, at 4 KB, 64 KB and 1 MB: flat when the cost follows the size.
#include <benchmark/benchmark.h>

#include <string>

#include "webview/StrictJson.h"

namespace {

// An eighth of the body nested objects that each repeat a key, the rest one key repeated at the bottom.
std::string deepRepeats(size_t size) {
  const size_t levels = size / 8 / 14;
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += R"({"r":0,"r":0,"k":)";
  text += "{";
  while (text.size() + levels + 8 < size) text += R"("a":0,)";
  text += R"("a":1})";
  text.append(levels, '}');
  return text;
}

// The same size of ordinary arguments: a list of small records.
std::string plainRecords(size_t size) {
  std::string text = "[";
  while (text.size() + 40 < size) text += R"({"x":1,"y":2.5,"name":"abc"},)";
  text += "0]";
  return text;
}

void report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // A rate of millions of kilobytes a second, inverted: microseconds per kilobyte.
  state.counters["us_per_KB"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1024.0 / 1e6,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BodyRepeatedKeys(benchmark::State& state) {
  const std::string body = deepRepeats(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = tavrin::webview::parseRememberingRepeatedKeys(body);
    benchmark::DoNotOptimize(parsed);
  }
  report(state, body.size());
}
BENCHMARK(BM_BodyRepeatedKeys)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_BodyPlainRecords(benchmark::State& state) {
  const std::string body = plainRecords(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = tavrin::webview::parseRememberingRepeatedKeys(body);
    benchmark::DoNotOptimize(parsed);
  }
  report(state, body.size());
}
BENCHMARK(BM_BodyPlainRecords)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The same bodies through nlohmann's own parser, which keeps the last of repeated keys without a word: the
// floor that remembering them adds to.
void BM_BodyNlohmannAlone(benchmark::State& state) {
  const std::string body = deepRepeats(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = tavrin::webview::Json::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  report(state, body.size());
}
BENCHMARK(BM_BodyNlohmannAlone)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
