#include <benchmark/benchmark.h>

#include <string>

#include "display/Paragraph.h"

namespace display = tavrin::player::display;

namespace {

std::string twoHundredWords() {
  static const char* const words[] = {"quick", "brown", "fox", "jumps", "over", "the", "lazy", "dog", "and", "runs"};
  std::string text;
  for (int i = 0; i < 200; ++i) text += std::string(i ? " " : "") + words[i % 10];
  return R"({"runs":[{"text":")" + text + R"(","fontSize":15},{"text":" end","fontWeight":700,"decoration":"underline"}]})";
}

void paragraphMeasureHit(benchmark::State& state) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  const std::string description = twoHundredWords();
  std::string error;
  cache.measure(description, 400, error);
  for (auto _ : state) benchmark::DoNotOptimize(cache.measure(description, 400, error));
}
BENCHMARK(paragraphMeasureHit)->Unit(benchmark::kMicrosecond);

void paragraphMeasureMiss200Words(benchmark::State& state) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  const std::string description = twoHundredWords();
  std::string error;
  for (auto _ : state) {
    cache.clear();
    benchmark::DoNotOptimize(cache.measure(description, 400, error));
  }
}
BENCHMARK(paragraphMeasureMiss200Words)->Unit(benchmark::kMicrosecond);

void paragraphRelayoutNewWidth(benchmark::State& state) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  const std::string description = twoHundredWords();
  std::string error;
  float width = 400;
  for (auto _ : state) {
    width = width == 400 ? 401 : 400;
    benchmark::DoNotOptimize(cache.measure(description, width, error));
  }
}
BENCHMARK(paragraphRelayoutNewWidth)->Unit(benchmark::kMicrosecond);

}  // namespace
