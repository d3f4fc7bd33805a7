/*
 * Builds a polyphonic graph as one batch of instructions, loads it into a prepared core and times
 * the core block by block. Parameter changes and a MIDI note are queued inside the timed loop
 * before each block, so the result covers event input as well as rendering. Events coming back
 * from the graph are drained every 64 blocks with the timer paused. The core is prepared for the
 * same 128 frames that each process call asks for.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "RenderHarness.h"
#include "engine/EngineCore.h"

// Render cost of one 128-frame block of an engine core playing the system's own kinds; "realtime" is the
// share of the block's 2.67 ms at 48 kHz.
using namespace tavrin::fixtures;
namespace js = elem::js;

namespace {

constexpr double blockSeconds = 128.0 / 48000.0;

// `voices` voices: parameter-driven static programs through the pure kinds, one changes node per voice,
// and MIDI notes allocated and unpacked per voice.
std::vector<js::Value> voiceGraph(int voices)
{
    // Nodes 2 to 4 are shared by the voices. Each voice takes seven ids from 100 + 10v, so voice 1
    // has 110 to 116 and none collide.
    std::vector<js::Value> b = {op::create(2, "midinotein"), op::create(3, "midinoteallocate"),
                                op::set(3, "voices", static_cast<double>(voices)), op::append(3, 2),
                                op::create(4, "param"), op::set(4, "index", 1.0)};
    js::Array roots;
    for (int v = 0; v < voices; ++v) {
        double const base = 100.0 + 10.0 * v;
        js::Array program{1.0, 0.0, 1.0, 1.0, 4.0, 2.0, 0.0, 0.5, 2.0, 2.0};
        for (auto const& e : std::vector<js::Value>{
                 op::create(base, "midinoteunpack"), op::set(base, "channel", static_cast<double>(v)), op::append(base, 3),
                 op::create(base + 1, "tavrin.static"), op::set(base + 1, "program", program),
                 op::append(base + 1, base), op::append(base + 1, 4),
                 op::create(base + 2, "tavrin.atan2"), op::append(base + 2, base + 1), op::append(base + 2, base),
                 op::create(base + 3, "tavrin.sinh"), op::append(base + 3, base + 2),
                 op::create(base + 4, "tavrin.changes"), op::append(base + 4, base + 3),
                 op::create(base + 5, "root"), op::set(base + 5, "channel", 0.0), op::set(base + 5, "fadeInMs", 0.0),
                 op::append(base + 5, base + 3)})
            b.push_back(e);
        roots.emplace_back(base + 5);
        // This second root is the changes node's only parent; the first hangs on base + 3 and
        // would not reach it.
        b.push_back(op::create(base + 6, "root"));
        b.push_back(op::set(base + 6, "channel", 0.0));
        b.push_back(op::append(base + 6, base + 4));
        roots.emplace_back(base + 6);
    }
    b.push_back(js::Array{4, roots});
    b.push_back(op::commit());
    return b;
}

void BM_EngineCoreBlock(benchmark::State& state)
{
    tavrin::EngineCore<double> core;
    core.numOutputChannels = 2;
    core.prepare(48000.0, 128);
    core.runtime->applyInstructions(voiceGraph(static_cast<int>(state.range(0))));
    std::size_t drained = 0;
    elem::GraphNode<double>::EventHandler drop = [&](std::string const&, js::Value payload) {
        drained += payload.isObject() ? 1 : 0;
    };
    std::int64_t block = 0;
    for (auto _ : state) {
        // Sixteen changes a block, from i = 0 to 120, with values from 0 to 1.2.
        for (int i = 0; i < 128; i += 8)
            core.pushParamValueEvent(i, 1, 0.01 * static_cast<double>(i));
        // A note-on whose key runs from 40 to 79 and starts over, so consecutive blocks play
        // different keys.
        core.inputEvents.push(0, elem::MidiEvent{0x90, static_cast<std::uint8_t>(40 + block % 40), 100});
        core.process(128);
        if (++block % 64 == 0) {
            state.PauseTiming();
            core.runtime->processQueuedEvents(drop);
            state.ResumeTiming();
        }
    }
    state.counters["events"] = static_cast<double>(drained);
    // 1,000 iterations stand for 2.67 s of audio; if they take 0.267 s, the inverted rate reads
    // 0.1.
    state.counters["realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * blockSeconds,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineCoreBlock)->Arg(1)->Arg(8)->Arg(16);

} // namespace
