// "tavrin.changes": watches up to four inputs sample by sample and reports, as "changes" events, the
// sample time at which their values changed and what they became. Its own output is silence.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "elem/GraphNode.h"
#include "elem/SingleWriterSingleReaderQueue.h"
#include "elem/Value.h"
#include "engine/OperationNodes.h"

namespace tavrin {

inline constexpr std::string_view kChangesNodeKind = "tavrin.changes";
inline constexpr char const* kChangesEvent = "changes";

template <typename FloatType>
class ChangesNode : public elem::GraphNode<FloatType> {
public:
    static constexpr std::size_t kWatchedInputs = 4;
    static constexpr std::size_t kRingSlots = 256;  // holds 255 records

    struct Change {
        std::int64_t time = 0;      // engine sample time of the changed sample
        std::uint64_t inputs = 0;   // how many inputs were watched
        std::array<double, kWatchedInputs> values{};
    };

    using EventHandler = typename elem::GraphNode<FloatType>::EventHandler;

    ChangesNode(elem::NodeId id, double sampleRate, int blockSize)
        : elem::GraphNode<FloatType>(id, sampleRate, blockSize), ring(kRingSlots)
    {
    }

    // Rendering thread.
    void process(elem::BlockContext<FloatType> const& ctx) override
    {
        elem::zeroOutputs(ctx);
        if (resetRequested.load(std::memory_order_relaxed) && resetRequested.exchange(false, std::memory_order_acq_rel))
            force = true;
        auto const start = ctx.userData != nullptr ? *static_cast<std::int64_t const*>(ctx.userData) : std::int64_t{0};
        auto const watched = std::min<std::size_t>(ctx.numInputChannels, kWatchedInputs);

        for (std::size_t i = 0; i < ctx.numSamples; ++i) {
            bool changed = force || watched != current.inputs;
            for (std::size_t k = 0; k < watched; ++k) {
                auto const v = static_cast<double>(ctx.inputData[k][i]);
                // Bit patterns: -0.0 differs from 0.0, and a NaN equals only the same NaN.
                if (std::bit_cast<std::uint64_t>(v) != std::bit_cast<std::uint64_t>(current.values[k]))
                    changed = true;
                current.values[k] = v;
            }
            current.inputs = watched;
            if (!changed)
                continue;
            current.time = start + static_cast<std::int64_t>(i);
            // A full ring keeps force set, so the first sample after the next drain is recorded again.
            force = !ring.push(current);
        }
    }

    // Control thread: every waiting record, oldest first.
    void processEvents(EventHandler& handler) override
    {
        Change change;
        while (ring.pop(change)) {
            elem::js::Array values;
            values.reserve(change.inputs);
            for (std::size_t k = 0; k < change.inputs; ++k)
                values.emplace_back(change.values[k]);
            handler(kChangesEvent, elem::js::Object{
                                       {"source", elem::js::Value(static_cast<double>(this->nodeId))},
                                       {"time", elem::js::Value(static_cast<double>(change.time))},
                                       {"values", elem::js::Value(std::move(values))},
                                   });
        }
    }

    // Any thread: the next processed sample is recorded whatever the values are.
    void reset() override { resetRequested.store(true, std::memory_order_release); }

private:
    elem::SingleWriterSingleReaderQueue<Change> ring;  // written by the rendering thread, read by the control thread
    Change current;      // rendering thread only; its inputs and values are the last seen state
    bool force = true;   // rendering thread only
    std::atomic<bool> resetRequested{false};
};

} // namespace tavrin
