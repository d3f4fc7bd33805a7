/*
 * Times graphs of fixture nodes in a two-channel render harness: one long chain, many short chains
 * under separate roots, and repeated commits of the long chain. The chains are described as
 * instruction batches, and a nonzero result from apply ends the benchmark before its timed loop.
 * The two render benchmarks activate and commit once, then share one warmed-up loop. The commit
 * benchmark instead leaves activation to the loop, where each pass applies, renders and collects.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "RenderHarness.h"

// Render cost of one 128-frame block; "realtime" is the share of the block's 2.67 ms at 48 kHz.
using namespace tavrin::fixtures;
namespace js = elem::js;

namespace {

constexpr double blockSeconds = 128.0 / 48000.0;

void report(benchmark::State& state)
{
    // The rate is seconds of audio per second of computing; inverting it gives the share, so 0.267
    // ms for a 2.67 ms block reads 0.1.
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * blockSeconds,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// const 440 -> phasor -> `stages` gains -> root `root` on `channel`.
void addChain(std::vector<js::Value>& batch, double root, double firstId, int stages, double channel)
{
    batch.push_back(op::create(root, "root"));
    batch.push_back(op::set(root, "channel", channel));
    batch.push_back(op::create(firstId, "fixture.const"));
    batch.push_back(op::set(firstId, "value", 440.0));
    batch.push_back(op::create(firstId + 1, "fixture.phasor"));
    batch.push_back(op::append(firstId + 1, firstId));
    // `parent` follows the end of the chain. With no stages it stays on the phasor, which the root
    // then takes directly.
    double parent = firstId + 1;
    for (int i = 0; i < stages; ++i) {
        double const id = firstId + 2 + i;
        batch.push_back(op::create(id, "fixture.gain"));
        // Just below 1, so the signal survives a long chain: 0.9999 to the power 1,000 is still
        // about 0.905.
        batch.push_back(op::set(id, "value", 0.9999));
        batch.push_back(op::append(id, parent));
        parent = id;
    }
    batch.push_back(op::append(root, parent));
}

void renderBlocks(benchmark::State& state, RenderHarness& h)
{
    for (int i = 0; i < 64; ++i)
        h.render();
    for (auto _ : state) {
        h.render();
        benchmark::DoNotOptimize(h.buffers[0].data());
        benchmark::ClobberMemory();
    }
    report(state);
}

void BM_PhasorThroughGainChain(benchmark::State& state)
{
    RenderHarness h(2);
    std::vector<js::Value> batch;
    addChain(batch, 1, 10, static_cast<int>(state.range(0)), 0);
    batch.push_back(op::activate({1}));
    batch.push_back(op::commit());
    if (h.apply(batch) != 0) {
        state.SkipWithError("the batch was refused");
        return;
    }
    renderBlocks(state, h);
}
BENCHMARK(BM_PhasorThroughGainChain)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SixtyFourRoots(benchmark::State& state)
{
    RenderHarness h(2);
    std::vector<js::Value> batch;
    std::vector<double> roots;
    for (int r = 0; r < 64; ++r) {
        double const root = 1 + r;
        // A chain uses `stages` + 2 ids, so the spacing of 100 has room for 98 stages; with 15,
        // root 1's chain takes 1000 to 1016. Roots alternate between the two channels.
        addChain(batch, root, 1000 + r * 100, static_cast<int>(state.range(0)), r % 2);
        roots.push_back(root);
    }
    batch.push_back(op::activate(roots));
    batch.push_back(op::commit());
    if (h.apply(batch) != 0) {
        state.SkipWithError("the batch was refused");
        return;
    }
    renderBlocks(state, h);
}
BENCHMARK(BM_SixtyFourRoots)->Arg(1)->Arg(15)->Unit(benchmark::kMicrosecond);

// Control-side cost of one commit of the 1,000-stage chain: build, hand-over, adoption and reclamation.
void BM_CommitGainChain(benchmark::State& state)
{
    RenderHarness h(2);
    std::vector<js::Value> batch;
    addChain(batch, 1, 10, static_cast<int>(state.range(0)), 0);
    if (h.apply(batch) != 0) {
        state.SkipWithError("the batch was refused");
        return;
    }
    std::vector<js::Value> const commit{op::activate({1}), op::commit()};
    for (auto _ : state) {
        h.apply(commit);
        // The block is rendered between the commit and gc so that the new graph is taken up before
        // the old one is reclaimed.
        h.render();
        h.runtime.gc();
    }
}
BENCHMARK(BM_CommitGainChain)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
