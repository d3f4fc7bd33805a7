#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <cstdint>
#include <string>

#include "../support/AlternateRounds.h"
#include "display/FilterCache.h"
#include "display/ImageFilter.h"

namespace display = tavrin::player::display;

namespace {

// A 1920 × 1080 layer with soft content: a gradient over most of it, transparent margins.
display::FilterImage layer() {
  display::FilterImage image(display::IRect{0, 0, 1920, 1080});
  for (std::int64_t y = 40; y < 1040; ++y)
    for (std::int64_t x = 60; x < 1860; ++x) {
      const auto a = static_cast<std::uint8_t>(128 + (x + y) % 128);
      image.at(x, y) = {static_cast<std::uint8_t>(a * (x % 256) / 255), static_cast<std::uint8_t>(a / 2),
                        static_cast<std::uint8_t>(a * (y % 256) / 255), a};
    }
  return image;
}

// Seconds per iteration of the baselines, by name: each is declared (so run) before what is measured
// against it.
std::map<std::string, double>& baselines() {
  static std::map<std::string, double> seconds;
  return seconds;
}

template <class Body>
double timeIterations(benchmark::State& state, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
}

void reportOver(benchmark::State& state, double seconds, const std::string& baseline) {
  const auto found = baselines().find(baseline);
  if (found != baselines().end()) state.counters["over_" + baseline] = seconds / found->second;
}

double runFilter(benchmark::State& state, const display::ImageFilterRef& filter) {
  const display::FilterImage source = layer();
  const display::IRect clip{0, 0, 1920, 1080};
  // One frame first: later frames find their pixel buffers kept, as a layer redrawn every frame does.
  benchmark::DoNotOptimize(display::applyImageFilter(filter, source, clip));
  return timeIterations(state, [&] { benchmark::DoNotOptimize(display::applyImageFilter(filter, source, clip)); });
}

// The floor a blur is measured against: one plain pass over the same pixels that copies each into a new
// layer and sums its channels, with the layer's storage recycled as the filters' is. The copy writes every
// pixel, so its layer is not cleared first, as a blur's result is not: a clear would pad the floor.
void copyAndSumOnce(const display::FilterImage& source, std::uint64_t (&sums)[4]) {
  display::FilterImage copy = display::FilterImage::overwritten(source.bounds);
  const std::size_t count = source.pixels.size();
  for (std::size_t i = 0; i < count; ++i) {
    const display::Rgba8 p = source.pixels[i];
    copy.pixels[i] = p;
    sums[0] += p.r;
    sums[1] += p.g;
    sums[2] += p.b;
    sums[3] += p.a;
  }
  benchmark::DoNotOptimize(copy.pixels.data());
}

void copyAndSum(benchmark::State& state) {
  const display::FilterImage source = layer();
  std::uint64_t sums[4] = {0, 0, 0, 0};
  baselines()["copy"] = timeIterations(state, [&] { copyAndSumOnce(source, sums); });
  benchmark::DoNotOptimize(sums);
}
BENCHMARK(copyAndSum)->Unit(benchmark::kMillisecond)->UseRealTime();

void blurSigma10(benchmark::State& state) {
  const double seconds = runFilter(state, display::ImageFilters::Blur(10, 10, display::TileMode::Decal, nullptr));
  baselines()["sigma10"] = seconds;
  reportOver(state, seconds, "copy");
}
BENCHMARK(blurSigma10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The blur and the copy in rounds that alternate: the copy's speed follows the machine's memory, which a
// shared machine changes from run to run, so its "over_copy" is steadier than blurSigma10's.
void blurSigma10OverCopy(benchmark::State& state) {
  const display::FilterImage source = layer();
  const display::IRect clip{0, 0, 1920, 1080};
  const display::ImageFilterRef blur = display::ImageFilters::Blur(10, 10, display::TileMode::Decal, nullptr);
  benchmark::DoNotOptimize(display::applyImageFilter(blur, source, clip));
  std::uint64_t sums[4] = {0, 0, 0, 0};
  const tavrin::bench::Rounds rounds = tavrin::bench::alternateRounds(
      state, [&] { copyAndSumOnce(source, sums); },
      [&] { benchmark::DoNotOptimize(display::applyImageFilter(blur, source, clip)); });
  benchmark::DoNotOptimize(sums);
  if (rounds.ran) state.counters["over_copy"] = rounds.medianRatio;
}
BENCHMARK(blurSigma10OverCopy)->Unit(benchmark::kMillisecond);

// The same blur on the x86-64 baseline instructions alone, as a processor without AVX2 runs it.
void blurSigma10Baseline(benchmark::State& state) {
  const display::FilterImage source = layer();
  const display::IRect clip{0, 0, 1920, 1080};
  benchmark::DoNotOptimize(display::blurImage(source, 10, 10, clip, display::BlurMethod::Baseline));
  const double seconds = timeIterations(state, [&] {
    benchmark::DoNotOptimize(display::blurImage(source, 10, 10, clip, display::BlurMethod::Baseline));
  });
  reportOver(state, seconds, "copy");
}
BENCHMARK(blurSigma10Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sigma far wider than the layer: the blur's cost must not grow with it.
void blurSigma1e9(benchmark::State& state) {
  const double seconds = runFilter(state, display::ImageFilters::Blur(1e9f, 1e9f, display::TileMode::Decal, nullptr));
  reportOver(state, seconds, "sigma10");
}
BENCHMARK(blurSigma1e9)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten nodes as a description writes them: offset, blur, colour matrix, merge, flood, blend, crop …
void tenNodeGraph(benchmark::State& state) {
  const std::string text = R"({"nodes":[
    {"kind":"source"},
    {"kind":"offset","input":0,"dx":8,"dy":6},
    {"kind":"blur","input":1,"sigmaX":6,"sigmaY":6},
    {"kind":"colorMatrix","input":2,"matrix":[0,0,0,0,0, 0,0,0,0,0, 0,0,0,0,0, 0,0,0,0.6,0]},
    {"kind":"merge","inputs":[3,0]},
    {"kind":"flood","color":[0.1,0.2,0.8,0.3]},
    {"kind":"blend","background":4,"foreground":5,"mode":24},
    {"kind":"gamma","input":6,"to":"linearRGB"},
    {"kind":"luminanceToAlpha","input":0},
    {"kind":"arithmetic","background":7,"foreground":8,"k1":0,"k2":0.2,"k3":0.8,"k4":0}],"output":9})";
  display::FilterCache cache;
  const display::ImageFilterRef filter = cache.get(text, [](const std::string&) { return nullptr; });
  runFilter(state, filter);
}
BENCHMARK(tenNodeGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
