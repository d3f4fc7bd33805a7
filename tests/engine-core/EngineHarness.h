#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "RenderHarness.h"
#include "elem/BlockEvents.h"
#include "elem/Value.h"
#include "engine/EngineCore.h"

namespace tavrin::testing {

namespace op = tavrin::fixtures::op;
namespace js = elem::js;

struct NodeEvent {
    std::string type;
    js::Value payload;
};

// An engine core driven as the host drives it: the control side applies batches and drains events,
// render() plays the rendering thread for one block.
class EngineHarness {
public:
    static constexpr unsigned blockSize = 128;

    explicit EngineHarness(std::uint64_t outputs = 1, std::uint64_t inputs = 0, double sampleRate = 48000.0)
    {
        core.numInputChannels = inputs;
        core.numOutputChannels = outputs;
        core.prepare(sampleRate, blockSize);
    }

    int apply(std::vector<js::Value> const& batch) { return core.runtime->applyInstructions(batch); }

    // A root (fading in at once) on output channel `channel`, playing `child`.
    static std::vector<js::Value> rootOf(double rootId, double child, double channel = 0)
    {
        return {op::create(rootId, "root"), op::set(rootId, "channel", channel), op::set(rootId, "fadeInMs", 0.0),
                op::append(rootId, child)};
    }

    // Applies `nodes`, then plays `child` through root `rootId` on output 0 and commits.
    int play(std::vector<js::Value> nodes, double child, double rootId = 1)
    {
        for (auto& entry : rootOf(rootId, child))
            nodes.push_back(std::move(entry));
        nodes.push_back(op::activate({rootId}));
        nodes.push_back(op::commit());
        return apply(nodes);
    }

    // Like play, but a new root is first brought to full gain over one silent block (a new root's first
    // frame is silent), so that `child` sounds from its first frame.
    int playSounding(std::vector<js::Value> nodes, double child, double rootId = 1)
    {
        if (int const code = soundingRoots({{rootId, 0.0}}); code != 0)
            return code;
        nodes.insert(nodes.end(), {op::append(rootId, child), op::activate({rootId}), op::commit()});
        return apply(nodes);
    }

    // New roots (id, output channel) without children, active and at full gain after one rendered block.
    int soundingRoots(std::vector<std::pair<double, double>> const& roots)
    {
        std::vector<js::Value> batch;
        std::vector<double> ids;
        for (auto const& [id, channel] : roots) {
            auto root = rootOf(id, 0, channel);
            root.pop_back();
            batch.insert(batch.end(), root.begin(), root.end());
            ids.push_back(id);
        }
        batch.insert(batch.end(), {op::activate(ids), op::commit()});
        if (int const code = apply(batch); code != 0)
            return code;
        render();
        return 0;
    }

    void render(int numSamples = static_cast<int>(blockSize)) { core.process(numSamples); }

    double out(std::size_t channel, std::size_t i) const
    {
        return core.channelPointers[core.numInputChannels + channel][i];
    }
    std::vector<double> output(std::size_t channel = 0) const
    {
        auto const* p = core.channelPointers[core.numInputChannels + channel];
        return std::vector<double>(p, p + blockSize);
    }
    // Renders `blocks` blocks and answers every frame of output 0.
    std::vector<double> frames(int blocks)
    {
        std::vector<double> out;
        for (int b = 0; b < blocks; ++b) {
            render();
            auto const block = output();
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }

    std::vector<NodeEvent> drain()
    {
        std::vector<NodeEvent> events;
        elem::GraphNode<double>::EventHandler handler = [&](std::string const& type, js::Value payload) {
            events.push_back({type, std::move(payload)});
        };
        core.runtime->processQueuedEvents(handler);
        return events;
    }

    EngineCore<double> core;
};

// One node driven directly, without a graph: its inputs, outputs and events are plain vectors.
class NodeDriver {
public:
    NodeDriver(elem::GraphNode<double>& nodeIn, std::size_t inputs, std::size_t outputs, std::size_t samples = 128)
        : node(nodeIn), inputBuffers(inputs, std::vector<double>(samples, 0.0)),
          outputBuffers(outputs, std::vector<double>(samples, -1.0))
    {
        for (auto& b : inputBuffers)
            inputPointers.push_back(b.data());
        for (auto& b : outputBuffers)
            outputPointers.push_back(b.data());
    }

    void process(std::size_t numSamples, std::int64_t* clock = nullptr)
    {
        outputEvents.clear();
        elem::BlockContext<double> ctx;
        ctx.inputData = inputPointers.data();
        ctx.numInputChannels = inputPointers.size();
        ctx.outputData = outputPointers.data();
        ctx.numOutputChannels = outputPointers.size();
        ctx.numSamples = numSamples;
        ctx.userData = clock;
        ctx.active = true;
        ctx.inputEvents = &inputEvents;
        ctx.outputEvents = &outputEvents;
        node.process(ctx);
        inputEvents.clear();
    }

    std::vector<NodeEvent> drain()
    {
        std::vector<NodeEvent> events;
        elem::GraphNode<double>::EventHandler handler = [&](std::string const& type, js::Value payload) {
            events.push_back({type, std::move(payload)});
        };
        node.processEvents(handler);
        return events;
    }

    std::vector<elem::MidiEvent> midiOut() const
    {
        std::vector<elem::MidiEvent> out;
        outputEvents.processEventsOfType<elem::MidiEvent>([&](std::uint64_t, elem::MidiEvent const& e) { out.push_back(e); });
        return out;
    }

    elem::GraphNode<double>& node;
    std::vector<std::vector<double>> inputBuffers;
    std::vector<std::vector<double>> outputBuffers;
    std::vector<double*> inputPointers;
    std::vector<double*> outputPointers;
    elem::BlockEvents inputEvents;
    elem::BlockEvents outputEvents;
};

} // namespace tavrin::testing
