// encodePng beside zlib's compress2 at level 6 of the same raw rows: the deflate alone is the floor the
// encoder's filtering and framing add to.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "media/PngEncoder.h"

namespace {

// A diagonal gradient with a little noise, as a rendered frame with grain looks.
std::vector<uint8_t> gradientWithNoise(uint32_t width, uint32_t height) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  uint32_t seed = 1;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = int(seed >> 29) - 4;
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(int(x * 255 / width) + noise);
      p[1] = uint8_t(int(y * 255 / height) + noise);
      p[2] = uint8_t(int((x + y) * 255 / (width + height)) + noise);
      p[3] = 255;
    }
  return pixels;
}

void BM_EncodePng(benchmark::State& state) {
  const auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  const auto pixels = gradientWithNoise(width, height);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto png = tavrin::player::encodePng(width, height, pixels.data(), pixels.size());
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["outMiB"] = double(bytes) / (1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}

void BM_Compress2Level6(benchmark::State& state) {
  const auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  const auto pixels = gradientWithNoise(width, height);
  std::vector<uint8_t> out(compressBound(uLong(pixels.size())));
  uLongf size = 0;
  for (auto _ : state) {
    size = uLongf(out.size());
    if (compress2(out.data(), &size, pixels.data(), uLong(pixels.size()), 6) != Z_OK) state.SkipWithError("compress2");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["outMiB"] = double(size) / (1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}

BENCHMARK(BM_EncodePng)->Args({1920, 1080})->Args({7680, 4320})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compress2Level6)->Args({1920, 1080})->Args({7680, 4320})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
