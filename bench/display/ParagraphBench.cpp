/*
 * Times ParagraphCache::measure on JSON run descriptions in four situations: the same text and
 * width over and over, a cache emptied before the call, a width that differs from the previous
 * call's, and one grapheme of growing length. Fonts, cache and description are built before the
 * timed loop, so only the calls inside it count.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "display/Paragraph.h"

namespace display = tavrin::player::display;

namespace {

// Cycles through the ten words twenty times. The i ? " " : "" test keeps a space off the front,
// and the words hold no quotes or backslashes, so the JSON needs no escaping.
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
  // Primes the cache outside the timed loop, so the loop repeats a call already made.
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
    // Stands inside the timed region, so emptying the cache is part of the figure.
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
    // Flips 400 to 401 and back, so the first timed call already uses 401.
    width = width == 400 ? 401 : 400;
    benchmark::DoNotOptimize(cache.measure(description, width, error));
  }
}
BENCHMARK(paragraphRelayoutNewWidth)->Unit(benchmark::kMicrosecond);

}  // namespace

// One grapheme: a letter carrying n combining acute accents, measured at a narrow and an unbounded width.
void paragraphOneGraphemeOfMarks(benchmark::State& state) {
  display::PlayerFonts fonts;
  display::ParagraphCache cache(fonts);
  std::string text = "a";
  // The accent takes two bytes in UTF-8: 5000 marks make a text of 10001 bytes with the letter.
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "\xCC\x81";
  const std::string description = R"({"runs":[{"text":")" + text + R"("}]})";
  std::string error;
  for (auto _ : state) {
    cache.clear();
    benchmark::DoNotOptimize(cache.measure(description, float(state.range(1)), error));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(paragraphOneGraphemeOfMarks)
    ->ArgsProduct({{5000, 20000, 100000}, {100, 1000000}})
    ->Unit(benchmark::kMillisecond);

