// "param": the parameter values the host pushes into the engine, as a sample-accurate stepped signal.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "elem/BlockEvents.h"
#include "elem/GraphNode.h"
#include "engine/OperationNodes.h"
#include "elem/ReturnCode.h"
#include "elem/Value.h"

namespace elem {

// "index": a number of at least 0, truncated toward zero and saturating at 32 bits.
inline int readParameterIndex(js::Value const& value, std::uint64_t& out) noexcept
{
    if (!value.isNumber())
        return ReturnCode::InvalidPropertyType;
    auto const n = value.getNumber();
    if (n < 0.0)
        return ReturnCode::InvalidPropertyValue;
    out = js::toIntegerSaturating<std::uint32_t>(n);
    return ReturnCode::Ok;
}

template <typename FloatType>
class ParameterValueNode : public GraphNode<FloatType> {
public:
    using GraphNode<FloatType>::GraphNode;

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        if (key == "index") {
            std::uint64_t parsed = 0;
            if (int rc = readParameterIndex(value, parsed); rc != ReturnCode::Ok)
                return rc;
            index.exchange(parsed);
        }
        return GraphNode<FloatType>::setProperty(key, value);
    }
    using GraphNode<FloatType>::setProperty;

    // Rendering thread. Sample k holds the last matching event at or before k, in list order, or the value
    // held from earlier blocks. An event at or past the block's end would have no sample to start at, so it
    // is not taken.
    void process(BlockContext<FloatType> const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        auto const n = ctx.numSamples;
        FloatType* out = ctx.outputData[0];
        auto const wanted = index.load(std::memory_order_relaxed);
        std::size_t last = 0;
        if (ctx.inputEvents != nullptr) {
            ctx.inputEvents->template processEventsOfType<ParamValueEvent>(
                [&](std::uint64_t offset, ParamValueEvent const& e) {
                    if (e.index != wanted || offset >= n)
                        return;
                    std::fill(out + last, out + n, static_cast<FloatType>(value));
                    value = static_cast<double>(e.value);
                    last = static_cast<std::size_t>(offset);
                });
        }
        std::fill(out + last, out + n, static_cast<FloatType>(value));
        zeroOutputs(ctx, 1);
    }

private:
    std::atomic<std::uint64_t> index{0};
    double value = 0.0;  // rendering thread only
};

} // namespace elem
