#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "audiohost/EngineHost.h"
#include "audiohost/EngineSelfTest.h"
#include "audiohost/ScheduledParamEvents.h"

// slice with a full block of events against an empty one; the self-test graph through the engine host
// against the bare engine core; and the self-test as the JS thread waits for it.
namespace {

using tavrin::host::EngineHost;
using tavrin::host::ParamEventToSchedule;
using tavrin::host::PlacedParamEvent;
using tavrin::host::ScheduledParamEvents;

void BM_SliceEvents(benchmark::State& state)
{
    // 32 blocks per iteration, so the pause that fills the ring is shared by 32 slices.
    constexpr std::int64_t kBlocks = 32;
    auto const perBlock = state.range(0);
    std::atomic<std::uint64_t> refused{0};
    ScheduledParamEvents events(&refused);
    PlacedParamEvent out[128];
    std::int64_t block = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::int64_t b = 0; b < kBlocks; ++b)
            for (std::int64_t i = 0; i < perBlock; ++i) {
                ParamEventToSchedule const e{(block + b) * 128 + i, i, 0.5};
                events.push(&e, 1, 0);
            }
        state.ResumeTiming();
        for (std::int64_t b = 0; b < kBlocks; ++b, ++block) {
            std::size_t late = 0;
            benchmark::DoNotOptimize(events.slice(block * 128, out, late, 128));
        }
    }
    state.counters["perSlice_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlocks),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * kBlocks * perBlock);
}
BENCHMARK(BM_SliceEvents)->Arg(0)->Arg(128);

void BM_SelfTestGraphRenderBlock(benchmark::State& state)
{
    EngineHost host(0, 48000.0, 0, 1, nullptr);
    host.applyInstructions(tavrin::binding::selfTestBatch());
    for (auto _ : state)
        host.renderBlock(nullptr, 0);
}
BENCHMARK(BM_SelfTestGraphRenderBlock);

void BM_SelfTestGraphCoreProcess(benchmark::State& state)
{
    tavrin::EngineCore<double> core;
    core.numOutputChannels = 1;
    core.prepare(48000.0, 128);
    core.runtime->applyInstructions(tavrin::binding::selfTestBatch());
    for (auto _ : state)
        core.process(128);
}
BENCHMARK(BM_SelfTestGraphCoreProcess);

void BM_RenderSelfTest(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tavrin::binding::renderSelfTest());
}
BENCHMARK(BM_RenderSelfTest)->Unit(benchmark::kMillisecond);

} // namespace
