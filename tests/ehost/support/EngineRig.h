// Test rig for engine hosts: a "test.recorder" node kind that writes the engine's sample time to its output
// (sample k of a block holds blockStart + k) and records the parameter events each block receives, and
// batch builders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "audiohost/EngineHost.h"
#include "elem/BlockEvents.h"
#include "elem/GraphNode.h"
#include "elem/Value.h"

namespace tavrin::ehosttest {

struct RecordedEvent {
    std::int64_t offset = 0;
    std::int64_t index = 0;
    double value = 0.0;
    bool operator==(RecordedEvent const&) const = default;
    friend std::ostream& operator<<(std::ostream& os, RecordedEvent const& e)
    {
        return os << "{offset " << e.offset << ", index " << e.index << ", value " << e.value << "}";
    }
};

// Rendering thread writes, the test reads between blocks.
struct RecorderLog {
    std::array<RecordedEvent, 256> events{};
    std::size_t count = 0;
    std::uint64_t blocks = 0;
    std::int64_t blockStart = 0;
    // Rendering thread, after each block's events are recorded.
    std::function<void(RecorderLog const&)> onBlock;

    std::vector<RecordedEvent> list() const { return {events.begin(), events.begin() + static_cast<long>(count)}; }
};

class RecorderNode : public elem::GraphNode<double> {
public:
    RecorderNode(elem::NodeId id, double sr, int bs, RecorderLog* log) : GraphNode(id, sr, bs), log(log) {}

    void process(elem::BlockContext<double> const& ctx) override
    {
        auto const start = ctx.userData != nullptr ? *static_cast<std::int64_t const*>(ctx.userData) : 0;
        for (std::size_t c = 0; c < ctx.numOutputChannels; ++c)
            for (std::size_t k = 0; k < ctx.numSamples; ++k)
                ctx.outputData[c][k] = static_cast<double>(start + static_cast<std::int64_t>(k));
        log->count = 0;
        log->blockStart = start;
        if (ctx.inputEvents != nullptr)
            ctx.inputEvents->processEventsOfType<elem::ParamValueEvent>(
                [&](std::uint64_t offset, elem::ParamValueEvent const& e) {
                    if (log->count < log->events.size())
                        log->events[log->count++] = RecordedEvent{static_cast<std::int64_t>(offset),
                                                                  static_cast<std::int64_t>(e.index), e.value};
                });
        ++log->blocks;
        if (log->onBlock)
            log->onBlock(*log);
    }

private:
    RecorderLog* log;
};

namespace batch {
inline elem::js::Value create(double id, char const* kind) { return elem::js::Array{0.0, id, kind}; }
inline elem::js::Value append(double parent, double child) { return elem::js::Array{2.0, parent, child, 0.0}; }
inline elem::js::Value set(double id, char const* key, elem::js::Value v)
{
    return elem::js::Array{3.0, id, key, std::move(v)};
}
inline elem::js::Value activate(double root) { return elem::js::Array{4.0, elem::js::Array{root}}; }
inline elem::js::Value commit() { return elem::js::Array{5.0}; }
} // namespace batch

// Control thread: registers the recorder kind on the engine and makes it the child of a root on output
// channel `channel`; returns the batch's code.
inline int installRecorder(host::EngineHost& host, RecorderLog& log, double channel = 0.0)
{
    host.core.runtime->factories.insert_or_assign(
        "test.recorder", [&log](elem::NodeId id, double sr, int bs) -> std::shared_ptr<elem::GraphNode<double>> {
            return std::make_shared<RecorderNode>(id, sr, bs, &log);
        });
    using namespace batch;
    return host.applyInstructions({create(1, "root"), create(2, "test.recorder"), append(1, 2),
                                   set(1, "channel", channel), set(1, "fadeInMs", 0.0), activate(1), commit()});
}

} // namespace tavrin::ehosttest
