/*
 * Provides small graph nodes with easily predicted output, and a probe that records what the
 * engine does to it. `registerFixtureKinds` puts a factory for each kind into a runtime, which can
 * then create them by name. Property setters hand numbers to `process` through atomics, so a value
 * can change while blocks are being rendered. Each setter ends in the base class's `setProperty`,
 * which keeps the property itself.
 */
#pragma once

#include <array>
#include <cmath>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "elem/GraphNode.h"
#include "elem/SingleWriterSingleReaderQueue.h"
#include "engine/Runtime.h"

// Small node kinds for tests and benchmarks, registered under "fixture." names so that they never
// shadow the engine's own kinds.
namespace tavrin::fixtures {

using elem::BlockContext;
using elem::GraphNode;
using elem::NodeId;
namespace js = elem::js;

// "fixture.const": outputs its "value" on channel 0.
class ConstNode : public GraphNode<double> {
public:
    using GraphNode::GraphNode;
    int setProperty(std::string const& key, js::Value const& value) override
    {
        // A value of the wrong type returns before anything is stored, so both the output and the
        // kept property stay as they were. Other keys go straight to the base class.
        if (key == "value") {
            if (!value.isNumber())
                return elem::ReturnCode::InvalidPropertyType;
            constant.store(value.getNumber());
        }
        return GraphNode::setProperty(key, value);
    }
    void process(BlockContext<double> const& ctx) override
    {
        // Read once for the whole block, so a change made during the block is heard from the next
        // one. Each output channel gets the same value.
        auto const v = constant.load(std::memory_order_relaxed);
        for (std::size_t c = 0; c < ctx.numOutputChannels; ++c)
            for (std::size_t i = 0; i < ctx.numSamples; ++i)
                ctx.outputData[c][i] = v;
    }

private:
    std::atomic<double> constant{0.0};
};

// "fixture.gain": its first child times "value".
class GainNode : public GraphNode<double> {
public:
    using GraphNode::GraphNode;
    int setProperty(std::string const& key, js::Value const& value) override
    {
        if (key == "value") {
            if (!value.isNumber())
                return elem::ReturnCode::InvalidPropertyType;
            gain.store(value.getNumber());
        }
        return GraphNode::setProperty(key, value);
    }
    void process(BlockContext<double> const& ctx) override
    {
        double* out = ctx.outputData[0];
        // Without a child there is no input to read, and the output buffer still has to be filled,
        // so it gets silence.
        if (ctx.numInputChannels == 0) {
            for (std::size_t i = 0; i < ctx.numSamples; ++i)
                out[i] = 0.0;
            return;
        }
        double const* in = ctx.inputData[0];
        auto const g = gain.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            out[i] = in[i] * g;
    }

private:
    std::atomic<double> gain{1.0};
};

// "fixture.phasor": a ramp from 0 to 1 at the rate in Hz of its first child.
class PhasorNode : public GraphNode<double> {
public:
    using GraphNode::GraphNode;
    void process(BlockContext<double> const& ctx) override
    {
        double* out = ctx.outputData[0];
        double const perSample = 1.0 / sampleRate;
        // The phase is written out before it advances, so the first sample after a reset is 0. At
        // 48000 samples a second and a rate of 12000 Hz the step is 0.25, and the output runs 0,
        // 0.25, 0.5, 0.75, 0. The rate is read per sample, so it may change within a block.
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            auto const rate = ctx.numInputChannels > 0 ? ctx.inputData[0][i] : 0.0;
            out[i] = phase;
            phase += rate * perSample;
            // Subtracting the floor wraps both ways: 1.25 becomes 0.25, and with a negative rate
            // -0.25 becomes -0.25 + 1 = 0.75.
            if (phase >= 1.0 || phase < 0.0)
                phase -= std::floor(phase);
        }
    }
    void reset() override { phase = 0.0; }

private:
    double phase = 0.0;
};

// "fixture.add": the sum of its children.
class SumNode : public GraphNode<double> {
public:
    using GraphNode::GraphNode;
    void process(BlockContext<double> const& ctx) override
    {
        double* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            // Starting from zero means a node without children outputs silence.
            double s = 0.0;
            for (std::size_t c = 0; c < ctx.numInputChannels; ++c)
                s += ctx.inputData[c][i];
            out[i] = s;
        }
    }
};

// "fixture.probe": counts its process and reset calls, outputs its first child (or its "value"),
// emits the parameter events of its "events" property ([[offset, index], ...]) every block, and keeps
// a copy of the input events of its last block.
class ProbeNode : public GraphNode<double> {
public:
    // Both limits size fixed arrays inside the node, so recording and emitting need no allocation
    // of the probe's own during `process`.
    static constexpr std::size_t maxEmitted = 512;
    static constexpr std::size_t maxSeen = 512;

    // An input event in brief. For an event that is not a parameter change, `index` is 0 and has
    // no meaning; check `isParam` first.
    struct Seen {
        std::uint64_t offset;
        std::uint64_t index;
        bool isParam;
    };

    using GraphNode::GraphNode;

    int setProperty(std::string const& key, js::Value const& value) override
    {
        if (key == "events") {
            if (!value.isArray())
                return elem::ReturnCode::InvalidPropertyType;
            std::size_t n = 0;
            for (auto const& pair : value.getArray()) {
                // Pairs beyond the first 512 are dropped without an error, though the base class
                // still stores the full list as the property.
                if (n == maxEmitted)
                    break;
                auto const& p = pair.getArray();
                emitted[n++] = {static_cast<std::uint64_t>(p[0].getNumber()), static_cast<std::uint64_t>(p[1].getNumber()), true};
            }
            // Stored after the entries are filled in, so `process` sees a first list complete or
            // not at all. An empty array sets the count to 0 and stops the emitting.
            emittedCount.store(n);
        } else if (key == "value") {
            constant.store(value.getNumber());
        }
        return GraphNode::setProperty(key, value);
    }

    void process(BlockContext<double> const& ctx) override
    {
        processCalls.fetch_add(1);
        lastActive.store(ctx.active);
        if (ctx.numOutputChannels > 0) {
            // The first child wins over "value", which is used only when there are no inputs.
            for (std::size_t i = 0; i < ctx.numSamples; ++i)
                ctx.outputData[0][i] = ctx.numInputChannels > 0 ? ctx.inputData[0][i] : constant.load();
        }
        auto const n = emittedCount.load();
        for (std::size_t k = 0; k < n; ++k)
            ctx.outputEvents->push(emitted[k].offset, elem::ParamValueEvent{emitted[k].index, 0.0f});
        // Recording starts again at the front for each block, so `seen` holds one block's events
        // and not a history. Events after the 512th are left out.
        std::size_t s = 0;
        for (auto const& e : *ctx.inputEvents) {
            if (s == maxSeen)
                break;
            seen[s++] = e.holds<elem::ParamValueEvent>()
                ? Seen{e.sampleOffset, e.as<elem::ParamValueEvent>().index, true}
                : Seen{e.sampleOffset, 0, false};
        }
        seenCount = s;
        inputChannels = ctx.numInputChannels;
        // Events are queued for the control thread through a ring, one per block.
        blocksQueue.push(processCalls.load());
    }

    // Empties the ring and reports each block by its running number, counted from 1 because
    // `process` raises `processCalls` before it queues the number.
    void processEvents(EventHandler& handler) override
    {
        std::int64_t block = 0;
        while (blocksQueue.pop(block))
            handler("block", js::Value(static_cast<double>(block)));
    }

    void reset() override { resetCalls.fetch_add(1); }

    // Copies just the filled part of the array. `seen` and `seenCount` are plain members that
    // `process` writes, so call this when no block is being rendered.
    std::vector<Seen> seenEvents() const { return {seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seenCount)}; }

    std::atomic<std::int64_t> processCalls{0};
    std::atomic<int> resetCalls{0};
    std::atomic<bool> lastActive{false};
    std::size_t inputChannels = 0;

private:
    std::array<Seen, maxEmitted> emitted{};
    std::atomic<std::size_t> emittedCount{0};
    std::atomic<double> constant{0.0};
    std::array<Seen, maxSeen> seen{};
    std::size_t seenCount = 0;
    elem::SingleWriterSingleReaderQueue<std::int64_t> blocksQueue{1024};
};

// Adds the fixture kinds to a runtime, each only under a free name.
inline void registerFixtureKinds(elem::Runtime<double>& runtime)
{
    // try_emplace leaves an existing entry alone, so a kind already registered under the name is
    // kept and a second registration changes nothing.
    auto add = [&](std::string name, auto make) { runtime.factories.try_emplace(std::move(name), make); };
    add("fixture.const", [](NodeId id, double sr, int bs) { return std::make_shared<ConstNode>(id, sr, bs); });
    add("fixture.gain", [](NodeId id, double sr, int bs) { return std::make_shared<GainNode>(id, sr, bs); });
    add("fixture.phasor", [](NodeId id, double sr, int bs) { return std::make_shared<PhasorNode>(id, sr, bs); });
    add("fixture.add", [](NodeId id, double sr, int bs) { return std::make_shared<SumNode>(id, sr, bs); });
    add("fixture.probe", [](NodeId id, double sr, int bs) { return std::make_shared<ProbeNode>(id, sr, bs); });
}

} // namespace tavrin::fixtures
