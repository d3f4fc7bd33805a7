// What a wavetable derivation costs the caller's thread: short frames (one source sample per point)
// and long frames (the resampler's window grows with the frame), up to the largest accepted work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kernels/derive/WavetablePyramid.h"

namespace {

void derive(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto length = static_cast<std::size_t>(state.range(1));
  tavrin::derive::Channel channel(frames * length);
  for (std::size_t i = 0; i < channel.size(); ++i) channel[i] = static_cast<float>(std::sin(0.01 * double(i)));
  for (auto _ : state) {
    auto result = tavrin::derive::deriveResource("wavetable", {double(frames)}, {channel});
    benchmark::DoNotOptimize(result);
  }
}

// Frames by samples per frame: typical tables, the largest frame count, and the longest frames.
BENCHMARK(derive)->Args({64, 2048})->Args({4096, 2048})->Args({1, 4194304})->Unit(benchmark::kMillisecond);

}  // namespace
