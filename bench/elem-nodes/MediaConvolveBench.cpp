// "convolve" with a one-second impulse response at 48 kHz, rendering 128-frame blocks.
// realtime_fraction: seconds of computing per second of audio (below 1 is faster than real time).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "elem/nodes/Kinds.h"

namespace {

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 128;

// The response goes into `resources` before the node's "path" is set, because setProperty is
// handed that map together with the name "ir".
std::shared_ptr<elem::GraphNode<double>> makeConvolver(std::size_t irLength, elem::SharedResourceMap& resources)
{
    std::vector<float> ir(irLength);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < irLength; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, 0 to 2^24 - 1; dividing by 2^23 and taking away 1 puts the
        // noise in [-1, 1).
        double const noise = static_cast<double>(seed >> 8) / static_cast<double>(1u << 23) - 1.0;
        // The decay is tied to the length: from 1 at the first sample to about e^-3, or 0.05, at
        // the last.
        ir[i] = static_cast<float>(noise * std::exp(-3.0 * static_cast<double>(i) / static_cast<double>(irLength)));
    }
    resources.add("ir", std::make_shared<elem::AudioBufferResource>(ir.data(), ir.size()));
    for (auto const& kind : elem::nodes::mediaKinds())
        if (kind.name == "convolve") {
            auto node = kind.factory(1, kSampleRate, kBlock);
            node->setProperty("path", "ir", resources);
            return node;
        }
    return nullptr;
}

void ConvolveOneSecondImpulseResponse(benchmark::State& state)
{
    elem::SharedResourceMap resources;
    auto node = makeConvolver(static_cast<std::size_t>(state.range(0)), resources);
    std::vector<double> in(kBlock), out(kBlock);
    for (int i = 0; i < kBlock; ++i)
        in[static_cast<std::size_t>(i)] = std::sin(0.01 * i);
    double const* inPtr = in.data();
    double* outPtr = out.data();
    std::int64_t clock = 0;
    elem::BlockContext<double> context;
    context.inputData = &inPtr;
    context.numInputChannels = 1;
    context.outputData = &outPtr;
    context.numOutputChannels = 1;
    context.numSamples = kBlock;
    context.userData = &clock;
    context.active = true;
    for (auto _ : state) {
        node->process(context);
        benchmark::DoNotOptimize(out.data());
        // The context holds the clock's address, so the next call sees the new sample count
        // without the context being touched.
        clock += kBlock;
    }
    double const blockSeconds = kBlock / kSampleRate;
    // The library multiplies by the iterations, divides by the time and inverts: a 2.67 ms block
    // computed in 0.267 ms reads 0.1.
    state.counters["realtime_fraction"] =
        benchmark::Counter(blockSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(ConvolveOneSecondImpulseResponse)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace
