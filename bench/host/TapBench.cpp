// `write_tap` on one 1,024-frame stereo chunk, as the player's audio thread calls it: cut into three blocks
// and pushed into the relay's ring while the relay thread drains it. A chunk lasts 1,024 / 48,000 s = 21.3 ms;
// the counter "share" is the call's cost as a part of that.
#include <benchmark/benchmark.h>

#include <vector>

#include "player/live_audio.h"

namespace {

namespace live = tavrin::shell::player::live_audio;

void writeTapChunk(benchmark::State& state) {
  auto sink = std::make_shared<std::function<void(uint64_t, uint32_t, std::span<const float>)>>(
      [](uint64_t time, uint32_t, std::span<const float> samples) {
        benchmark::DoNotOptimize(time);
        benchmark::DoNotOptimize(samples.data());
      });
  auto relay = live::TapRelay::make(sink, 0);
  if (!relay.ok()) {
    state.SkipWithError(relay.error().c_str());
    return;
  }
  std::vector<float> left(1024, 0.25f);
  std::vector<float> right(1024, -0.25f);
  const float* planes[] = {left.data(), right.data()};
  uint64_t time = 0;
  for (auto _ : state) {
    live::write_tap(relay->get(), planes, 2, 1024, time);
    time += 21'333'333;
  }
  state.counters["share"] = benchmark::Counter(static_cast<double>(state.iterations()) * 21.333e-3,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(writeTapChunk);

}  // namespace
