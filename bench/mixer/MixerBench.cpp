/*
 * Times a mixer holding four engines, the engines' own block calls, and a device adapter over the
 * mixer, at 128 and 2,500 frames. The first four benchmarks time one side each. The last two build
 * a separate set of engines for either side and hand two lambdas to alternate, which reports their
 * mean times and ratio. The engines come from fourEngines, whose setup stays outside the timed
 * loops.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiohost/DeviceRender.h"
#include "audiohost/HostMixer.h"
#include "../support/GainChain.h"

// Four playing engines of 100-stage gain chains through the mixer against their renderBlock alone, per
// 128 frames; and the device adapter against the mixer for one 2,500-frame callback.
namespace {

using tavrin::host::DeviceRender;
using tavrin::host::EngineHost;
using tavrin::host::HostMixer;
using tavrin::bench::gainChain;

std::shared_ptr<HostMixer> fourEngines(std::vector<EngineHost*>& engines)
{
    // The engines are handed out as raw pointers that nothing here deletes; callers keep the
    // returned mixer in scope for as long as they use them, even where only the engines are
    // called.
    auto mixer = std::make_shared<HostMixer>();
    for (int i = 0; i < 4; ++i) {
        // The 48,000 and the 2 recur below as the rate and channel count given to the device
        // adapter.
        auto* e = mixer->createEngine(48000.0, 0, 2);
        e->applyInstructions(gainChain(100));
        mixer->setPlaying(e, true);
        mixer->setEngineGain(e, 0.5, 0);
        engines.push_back(e);
    }
    return mixer;
}

void BM_MixerFourEnginesPer128(benchmark::State& state)
{
    std::vector<EngineHost*> engines;
    auto mixer = fourEngines(engines);
    std::vector<float> left(128), right(128);
    float* out[] = {left.data(), right.data()};
    for (auto _ : state) {
        mixer->render(nullptr, 0, out, 2, 128);
        benchmark::DoNotOptimize(left[0]);
    }
}
BENCHMARK(BM_MixerFourEnginesPer128);

void BM_FourEngineBlocksAlonePer128(benchmark::State& state)
{
    std::vector<EngineHost*> engines;
    auto mixer = fourEngines(engines);
    for (auto _ : state)
        for (auto* e : engines)
            e->renderBlock(nullptr, 0);
}
BENCHMARK(BM_FourEngineBlocksAlonePer128);

void BM_DeviceRender2500(benchmark::State& state)
{
    std::vector<EngineHost*> engines;
    auto mixer = fourEngines(engines);
    DeviceRender device(mixer, 2, 48000.0);
    // Two samples a frame, so 5,000 floats. 2,500 frames are no whole number of 128-frame blocks:
    // 19 blocks make 2,432 and leave 68.
    std::vector<float> interleaved(2 * 2500);
    for (auto _ : state) {
        device.renderInterleaved(interleaved.data(), 2500, 0);
        benchmark::DoNotOptimize(interleaved[0]);
    }
}
BENCHMARK(BM_DeviceRender2500);

void BM_MixerRender2500(benchmark::State& state)
{
    std::vector<EngineHost*> engines;
    auto mixer = fourEngines(engines);
    std::vector<float> left(2500), right(2500);
    float* out[] = {left.data(), right.data()};
    for (auto _ : state) {
        mixer->render(nullptr, 0, out, 2, 2500);
        benchmark::DoNotOptimize(left[0]);
    }
}
BENCHMARK(BM_MixerRender2500);

// The two sides of each comparison alternate inside one loop, so load on a shared machine hits both alike;
// the counters give each side's mean and their ratio.
template <typename A, typename B>
void alternate(benchmark::State& state, A&& a, B&& b)
{
    using Clock = std::chrono::steady_clock;
    double aNs = 0.0, bNs = 0.0;
    for (auto _ : state) {
        auto const t0 = Clock::now();
        a();
        // One reading ends the first side's span and starts the second's, so an iteration takes
        // three clock readings.
        auto const t1 = Clock::now();
        b();
        auto const t2 = Clock::now();
        aNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        bNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    auto const n = static_cast<double>(state.iterations());
    state.counters["first_ns"] = aNs / n;
    state.counters["second_ns"] = bNs / n;
    // Above 1 the first side is the slower: 1,200 ns against 1,000 ns gives 1.2. If the second
    // side measured no time, the ratio is 0 instead of a division by zero.
    state.counters["ratio"] = bNs > 0.0 ? aNs / bNs : 0.0;
}

void BM_MixerOverEnginesAlonePer128(benchmark::State& state)
{
    std::vector<EngineHost*> mixed, alone;
    auto mixer = fourEngines(mixed);
    // With engines of its own, neither side advances the state the other renders from.
    auto other = fourEngines(alone);
    std::vector<float> left(128), right(128);
    float* out[] = {left.data(), right.data()};
    alternate(
        state, [&] { mixer->render(nullptr, 0, out, 2, 128); },
        [&] {
            for (auto* e : alone)
                e->renderBlock(nullptr, 0);
        });
}
BENCHMARK(BM_MixerOverEnginesAlonePer128);

void BM_DeviceRenderOverMixer2500(benchmark::State& state)
{
    std::vector<EngineHost*> a, b;
    auto viaDevice = fourEngines(a);
    auto direct = fourEngines(b);
    DeviceRender device(viaDevice, 2, 48000.0);
    std::vector<float> interleaved(2 * 2500), left(2500), right(2500);
    float* out[] = {left.data(), right.data()};
    alternate(
        state, [&] { device.renderInterleaved(interleaved.data(), 2500, 0); },
        [&] { direct->render(nullptr, 0, out, 2, 2500); });
}
BENCHMARK(BM_DeviceRenderOverMixer2500);

} // namespace
