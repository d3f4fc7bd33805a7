// EventQueue::push of a text that names none of the three quoted kinds, beside one "frameTime" text that
// must be parsed: the first should cost at most a quarter of the second.
#include <benchmark/benchmark.h>

#include "player/events.h"

namespace {

namespace events = tavrin::shell::player::events;

constexpr const char* kClock = R"({"kind":"clock","timeMs":123456.75,"version":1})";
constexpr const char* kMidi =
    R"({"events":[{"bytes":[144,60,100],"sampleTime":48000},{"bytes":[128,60,0],"sampleTime":48480}],"kind":"midiOut","version":1})";
constexpr const char* kFrameTime = R"({"frames":3,"kind":"frameTime","presented":2,"skipped":1,"version":1})";

void pushText(benchmark::State& state, const char* text) {
  auto [sender, receiver] = events::TextChannel::bounded(events::kQueueCapacity);
  auto queue = std::make_shared<events::EventQueue>(std::move(sender), nullptr, nullptr);
  const std::string_view bytes(text);
  size_t pushed = 0;
  for (auto _ : state) {
    queue->push(bytes);
    // Empty the queue now and then, untimed, so that every push is queued rather than dropped.
    if (++pushed == events::kQueueCapacity) {
      state.PauseTiming();
      for (size_t i = 0; i < pushed; ++i) benchmark::DoNotOptimize(receiver.recv());
      pushed = 0;
      state.ResumeTiming();
    }
  }
  if (queue->dropped() != 0) state.SkipWithError("texts were dropped");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_PushClock(benchmark::State& state) { pushText(state, kClock); }
void BM_PushMidiOut(benchmark::State& state) { pushText(state, kMidi); }
void BM_PushFrameTime(benchmark::State& state) { pushText(state, kFrameTime); }

BENCHMARK(BM_PushClock);
BENCHMARK(BM_PushMidiOut);
BENCHMARK(BM_PushFrameTime);

}  // namespace
