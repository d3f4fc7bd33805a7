// `on_frame` of one 960 × 540 RGBA8 frame as the player's thread calls it (the copy into a new frame and the
// hand-over into the relay's mailbox while the relay thread takes frames out), beside plain copies of the
// same bytes: into a new buffer, and into a buffer made beforehand.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "player/publish.h"

namespace {

namespace publish = tavrin::shell::player::publish;
namespace frames = tavrin::shell::frames;

constexpr uint32_t kWidth = 960;
constexpr uint32_t kHeight = 540;
constexpr size_t kBytes = size_t{kWidth} * kHeight * 4;

// state.range(0): 1 paces the calls as the player does (its relay has sent the frame before the next one
// comes: 10 ms here, 33 ms at 30 frames a second), 0 calls back to back so that the relay falls behind.
void onFrame(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
  auto send = std::make_shared<const frames::PublishSend>(
      [](frames::Frame frame) -> tavrin::shell::player::Result<frames::PublishState> {
        benchmark::DoNotOptimize(frame.pixels.data());
        return frames::PublishState{};
      });
  auto relay = publish::Relay::start(send);
  if (!relay.ok()) {
    state.SkipWithError(relay.error().c_str());
    return;
  }
  std::vector<uint8_t> pixels(kBytes, 0x5a);
  TavrinPlayerFrame frame{};
  frame.size = sizeof frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.bytesPerRow = kWidth * 4;
  frame.pixels = pixels.data();
  frame.sourceWidth = 1920;
  frame.sourceHeight = 1080;
  uint64_t time = 0;
  for (auto _ : state) {
    publish::on_frame(relay->get(), &frame, time++);
    if (paced) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(onFrame)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(onFrame)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Paced as `onFrame` when state.range(0) is 1: caches and clocks cool down between calls alike.
void copyIntoNewBuffer(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
  std::vector<uint8_t> pixels(kBytes, 0x5a);
  for (auto _ : state) {
    std::vector<uint8_t> copy(pixels.begin(), pixels.end());
    benchmark::DoNotOptimize(copy.data());
    if (paced) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(copyIntoNewBuffer)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(copyIntoNewBuffer)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void copyIntoMadeBuffer(benchmark::State& state) {
  std::vector<uint8_t> pixels(kBytes, 0x5a);
  std::vector<uint8_t> copy(kBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), pixels.data(), kBytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(copyIntoMadeBuffer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
