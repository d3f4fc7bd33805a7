#include <benchmark/benchmark.h>

#include <string>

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

void runFilter(benchmark::State& state, const display::ImageFilterRef& filter) {
  const display::FilterImage source = layer();
  const display::IRect clip{0, 0, 1920, 1080};
  // One frame first: later frames find their pixel buffers kept, as a layer redrawn every frame does.
  benchmark::DoNotOptimize(display::applyImageFilter(filter, source, clip));
  for (auto _ : state) benchmark::DoNotOptimize(display::applyImageFilter(filter, source, clip));
}

void blurSigma10(benchmark::State& state) {
  runFilter(state, display::ImageFilters::Blur(10, 10, display::TileMode::Decal, nullptr));
}
BENCHMARK(blurSigma10)->Unit(benchmark::kMillisecond)->UseRealTime();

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
