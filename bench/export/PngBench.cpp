// encodePng beside zlib's compress2 at level 6 of the same raw rows, measured first in the same process:
// "over_compress2" is the encoder's time over that baseline.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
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
      // The top three bits give 0 to 7, so the noise runs from -4 to 3.
      const int noise = int(seed >> 29) - 4;
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      // The ramp stays below 255: in a 1920-pixel row, x = 960 gives 127 and x = 1919 gives 254.
      // The same noise goes into all three colours.
      p[0] = uint8_t(int(x * 255 / width) + noise);
      p[1] = uint8_t(int(y * 255 / height) + noise);
      p[2] = uint8_t(int((x + y) * 255 / (width + height)) + noise);
      p[3] = 255;
    }
  return pixels;
}

// compress2's seconds per image by size, measured first (it is declared first): the baseline of "over_compress2".
std::map<std::pair<int64_t, int64_t>, double>& compress2Seconds() {
  static std::map<std::pair<int64_t, int64_t>, double> seconds;
  return seconds;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Compress2Level6(benchmark::State& state) {
  const auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  const auto pixels = gradientWithNoise(width, height);
  // compressBound is zlib's worst case for this input size, so compress2 cannot run out of room.
  std::vector<uint8_t> out(compressBound(uLong(pixels.size())));
  uLongf size = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // compress2 reads `size` as the buffer's capacity and overwrites it with the length written.
    // Without this reset, the second pass would be offered only the first pass's compressed
    // length.
    size = uLongf(out.size());
    if (compress2(out.data(), &size, pixels.data(), uLong(pixels.size()), 6) != Z_OK) state.SkipWithError("compress2");
    benchmark::DoNotOptimize(out.data());
    seconds += secondsSince(start);
  }
  // Stored as a mean, since the two benchmarks may run different numbers of iterations: 2 s over 4
  // iterations is kept as 0.5. If the library repeats the function with more iterations, the last
  // run's mean replaces the earlier one.
  compress2Seconds()[{state.range(0), state.range(1)}] = seconds / double(state.iterations());
  state.counters["outMiB"] = double(size) / (1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
}

void BM_EncodePng(benchmark::State& state) {
  const auto width = uint32_t(state.range(0)), height = uint32_t(state.range(1));
  const auto pixels = gradientWithNoise(width, height);
  size_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto png = tavrin::player::encodePng(width, height, pixels.data(), pixels.size());
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
    // Read while `png` is still alive, so freeing the result is not in this sum.
    seconds += secondsSince(start);
  }
  state.counters["outMiB"] = double(bytes) / (1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pixels.size()));
  const auto baseline = compress2Seconds().find({state.range(0), state.range(1)});
  // With a filter that leaves out the baseline there is no entry, and the ratio is omitted.
  if (baseline != compress2Seconds().end())
    state.counters["over_compress2"] = seconds / double(state.iterations()) / baseline->second;
}

// Registered ahead of the encoder so that the baseline exists by then. Real time matches the
// steady_clock sums taken inside the loops.
BENCHMARK(BM_Compress2Level6)->Args({1920, 1080})->Args({7680, 4320})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodePng)->Args({1920, 1080})->Args({7680, 4320})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
