#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FixtureNodes.h"
#include "elem/BlockEvents.h"
#include "engine/Runtime.h"

namespace tavrin::fixtures {

// A runtime with its output channels, as an engine would drive it: the control side applies
// batches, render() plays the rendering thread for one block.
class RenderHarness {
public:
    static constexpr int blockSize = 128;

    explicit RenderHarness(std::size_t outputs = 2, double sampleRate = 48000.0)
        : runtime(sampleRate, blockSize), buffers(outputs, std::vector<double>(blockSize, -1.0))
    {
        registerFixtureKinds(runtime);
        for (auto& b : buffers)
            pointers.push_back(b.data());
    }

    int apply(std::vector<elem::js::Value> const& batch) { return runtime.applyInstructions(batch); }

    // Rendering thread: one block; the input events are cleared after it, as the engine does.
    void render(std::size_t numSamples = blockSize)
    {
        elem::BlockContext<double> ctx;
        ctx.inputData = nullptr;
        ctx.numInputChannels = 0;
        ctx.outputData = pointers.data();
        ctx.numOutputChannels = pointers.size();
        ctx.numSamples = numSamples;
        ctx.userData = &sampleClock;
        ctx.active = true;
        ctx.inputEvents = &inputEvents;
        ctx.outputEvents = &outputEvents;
        runtime.process(ctx);
        sampleClock += static_cast<std::int64_t>(numSamples);
        inputEvents.clear();
        outputEvents.clear();
    }

    double out(std::size_t channel, std::size_t i) const { return buffers[channel][i]; }
    std::vector<double> const& channel(std::size_t c) const { return buffers[c]; }

    template <typename T>
    std::shared_ptr<T> node(elem::NodeId id) const
    {
        auto it = runtime.nodes.find(id);
        return it == runtime.nodes.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second.node);
    }

    elem::Runtime<double> runtime;
    std::vector<std::vector<double>> buffers;
    std::vector<double*> pointers;
    elem::BlockEvents inputEvents;
    elem::BlockEvents outputEvents;
    std::int64_t sampleClock = 0;
};

// Batch entries, written as the program writes them.
namespace op {
inline elem::js::Value create(double id, char const* kind) { return elem::js::Array{0, id, kind}; }
inline elem::js::Value append(double parent, double child, double channel = 0)
{
    return elem::js::Array{2, parent, child, channel};
}
inline elem::js::Value set(double id, char const* key, elem::js::Value value)
{
    return elem::js::Array{3, id, key, std::move(value)};
}
inline elem::js::Value activate(std::vector<double> ids)
{
    elem::js::Array a;
    for (auto id : ids)
        a.push_back(id);
    return elem::js::Array{4, std::move(a)};
}
inline elem::js::Value commit() { return elem::js::Array{5}; }
} // namespace op

} // namespace tavrin::fixtures
