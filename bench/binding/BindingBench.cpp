/*
 * Measures what the engine binding adds on top of the host it drives, in two pairs of benchmarks.
 * In the first pair both sides schedule the same 4,096 events, one through plain values and
 * accessors, the other as ready structs handed to the host group by group; each round then resets
 * and renders a block with the clock paused. In the second pair both sides render the same gain
 * chain into two channels. Inputs are built before the timed loops, and item counts match within a
 * pair, so the rates compare directly.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "PlainValues.h"
#include "audiohost/OfflineRender.h"
#include "binding/EngineBinding.h"
#include "../support/GainChain.h"

// Parameter events through the binding against the same groups pushed into the engine's ring directly;
// and an offline engine's process through the binding against OfflineRender::process alone.
namespace {

using tavrin::binding::EngineBinding;
using tavrin::binding::testing::PlainValue;
using tavrin::binding::testing::PlainValueAccessor;
using tavrin::host::OfflineRender;
using tavrin::host::ParamEventToSchedule;
namespace js = elem::js;
using tavrin::bench::gainChain;

// Must stay a multiple of kGroup: the direct benchmark passes kGroup structs from each start
// index, so a remainder would be read past the end. Here 4,096 / 8 gives 512 groups.
constexpr std::size_t kEvents = 4096;
constexpr std::size_t kGroup = 8;
constexpr std::uint64_t kFrames = 524288;

// Groups of 8 sharing a sample time, as the ring requires.
std::vector<double> eventTriples() {
  // Flat triples, read back as numbers[3 * k] and the two after it. For k = 9, in group 1, they
  // are 1024 + 128 = 1152, 1 and 0.5; the last group falls at 1024 + 511 * 128 = 66432.
  std::vector<double> numbers;
  for (std::size_t k = 0; k < kEvents; ++k) {
    numbers.push_back(static_cast<double>(1024 + (k / kGroup) * 128));
    numbers.push_back(static_cast<double>(k % kGroup));
    numbers.push_back(0.5);
  }
  return numbers;
}

void BM_ScheduleParamEventsThroughTheBinding(benchmark::State& state) {
  const PlainValue events = PlainValue::float64(eventTriples());
  // Parentheses make this 512 entries of 8; braces would make a list of just 512 and 8.
  const PlainValue groups = PlainValue::float64(std::vector<double>(kEvents / kGroup, kGroup));
  auto binding = EngineBinding::makeOffline(48000.0, 1);
  const PlainValue block = PlainValue::array({PlainValue::float32(std::vector<float>(128))});
  for (auto _ : state) {
    if (binding->scheduleParamEvents(PlainValueAccessor(events), PlainValueAccessor(groups)) != kEvents)
      state.SkipWithError("events were refused");
    // A reset and one block empty the ring for the next round.
    state.PauseTiming();
    binding->reset();
    binding->process(PlainValueAccessor(block));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_ScheduleParamEventsThroughTheBinding);

void BM_ScheduleParamGroupsDirectly(benchmark::State& state) {
  const std::vector<double> numbers = eventTriples();
  std::vector<ParamEventToSchedule> events;
  for (std::size_t k = 0; k < kEvents; ++k)
    events.push_back({static_cast<std::int64_t>(numbers[3 * k]), static_cast<std::int64_t>(numbers[3 * k + 1]),
                      numbers[3 * k + 2]});
  OfflineRender render(48000.0, 1);
  std::vector<float> block(128);
  float* outputs[] = {block.data()};
  for (auto _ : state) {
    std::uint64_t accepted = 0;
    // A zero return counts the whole group as taken, so one refused group leaves accepted at 4,088
    // and trips the check below.
    for (std::size_t first = 0; first < kEvents; first += kGroup)
      if (render.host.scheduleParamGroup(events.data() + first, kGroup) == 0) accepted += kGroup;
    if (accepted != kEvents) state.SkipWithError("events were refused");
    state.PauseTiming();
    render.host.reset();
    render.process(outputs, 1, 128);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_ScheduleParamGroupsDirectly);

// The binding's engine is reached through a batch of plain values built from the same chain.
PlainValue toPlain(const js::Value& value) {
  if (value.isArray()) {
    std::vector<PlainValue> items;
    for (const auto& item : value.getArray()) items.push_back(toPlain(item));
    return PlainValue::array(std::move(items));
  }
  if (value.isString()) return PlainValue::str(value.getString());
  // Whatever is neither array nor string is read as a number, so the chain may hold only these
  // three kinds.
  return PlainValue::num(value.getNumber());
}

void BM_ProcessThroughTheBinding(benchmark::State& state) {
  auto binding = EngineBinding::makeOffline(48000.0, 2);
  const std::vector<js::Value> chain = gainChain(20);
  const PlainValue batch = toPlain(js::Value(js::Array(chain.begin(), chain.end())));
  if (!binding->applyInstructions(PlainValueAccessor(batch)).success) state.SkipWithError("the batch was refused");
  // 524,288 frames are about 10.9 s at 48 kHz, rendered in one call per iteration.
  PlainValue channel = PlainValue::float32(std::vector<float>(kFrames));
  const PlainValue outputs = PlainValue::array({channel, channel});
  for (auto _ : state) binding->process(PlainValueAccessor(outputs));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_ProcessThroughTheBinding)->Unit(benchmark::kMillisecond);

void BM_OfflineRenderProcessAlone(benchmark::State& state) {
  OfflineRender render(48000.0, 2);
  render.host.applyInstructions(gainChain(20));
  std::vector<float> left(kFrames), right(kFrames);
  float* outputs[] = {left.data(), right.data()};
  for (auto _ : state) {
    render.process(outputs, 2, kFrames);
    benchmark::DoNotOptimize(left[kFrames - 1]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_OfflineRenderProcessAlone)->Unit(benchmark::kMillisecond);

}  // namespace
