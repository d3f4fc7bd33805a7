#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>

#include "elem/GraphNode.h"

namespace elem {

// The root kind: passes its first child to an engine output channel with a gain that fades toward 1
// while active and toward 0 when not. The runtime decides with it which roots still need rendering.
template <typename FloatType>
class RootNode : public GraphNode<FloatType> {
public:
    static constexpr double defaultFadeMs = 20.0;

    RootNode(NodeId id, double sampleRate, int blockSize) : GraphNode<FloatType>(id, sampleRate, blockSize)
    {
        fadeInStep.store(stepFor(defaultFadeMs));
        fadeOutStep.store(stepFor(defaultFadeMs));
    }

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        if (key == "active") {
            if (!value.isBool())
                return ReturnCode::InvalidPropertyType;
            targetGain.store(value.getBool() ? 1.0 : 0.0);
        } else if (key == "channel") {
            if (!value.isNumber())
                return ReturnCode::InvalidPropertyType;
            channel.store(js::toIntegerSaturating<std::int32_t>(value.getNumber()));
            channelSet.store(true);
        } else if (key == "fadeInMs" || key == "fadeOutMs") {
            if (!value.isNumber())
                return ReturnCode::InvalidPropertyType;
            // A negative time is no fade, as the library takes it.
            auto const ms = std::max(0.0, value.getNumber());
            if (!std::isfinite(ms))
                return ReturnCode::InvalidPropertyValue;
            (key == "fadeInMs" ? fadeInStep : fadeOutStep).store(stepFor(ms));
        }
        return GraphNode<FloatType>::setProperty(key, value);
    }

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx) override
    {
        auto const target = targetGain.load(std::memory_order_relaxed);
        auto gain = currentGain.load(std::memory_order_relaxed);
        auto const step = target > gain ? fadeInStep.load(std::memory_order_relaxed)
                                        : fadeOutStep.load(std::memory_order_relaxed);
        FloatType const* in = ctx.numInputChannels > 0 ? ctx.inputData[0] : nullptr;
        FloatType* out = ctx.numOutputChannels > 0 ? ctx.outputData[0] : nullptr;

        if (gain == target) {
            // Settled: a plain scale, the common case.
            for (std::size_t i = 0; out != nullptr && i < ctx.numSamples; ++i)
                out[i] = in != nullptr ? static_cast<FloatType>(in[i] * gain) : FloatType(0);
            return;
        }
        // A fade starts from the gain it had, as the library's does: the first sample of a fade-in is
        // silent, the first of a fade-out at full level, whatever the fade's length. A fade of 0 ms
        // reaches its target from the second sample on. Sample i of a block takes the block's first gain
        // plus i steps, as the library's does, rather than a running sum, whose rounding drifts from it.
        bool const rising = target > gain;
        auto const at = [&](double steps) {
            return rising ? std::min(target, gain + steps * step) : std::max(target, gain - steps * step);
        };
        for (std::size_t i = 0; out != nullptr && i < ctx.numSamples; ++i)
            out[i] = in != nullptr ? static_cast<FloatType>(in[i] * at(static_cast<double>(i))) : FloatType(0);
        currentGain.store(at(static_cast<double>(ctx.numSamples)), std::memory_order_relaxed);
    }

    // Any thread.
    double getTargetGain() const noexcept { return targetGain.load(std::memory_order_relaxed); }
    // Any thread.
    double getCurrentGain() const noexcept { return currentGain.load(std::memory_order_relaxed); }
    // Any thread.
    int getChannelNumber() const noexcept { return channel.load(std::memory_order_relaxed); }
    // Any thread: a root is rendered only once it names a channel, as the library's are; until then it
    // neither fades, nor processes its nodes, nor raises their events.
    bool hasChannel() const noexcept { return channelSet.load(std::memory_order_relaxed); }

    // Any thread: active, or not yet faded to its target.
    bool stillSounding() const noexcept
    {
        auto const target = getTargetGain();
        return target > 0.5 || std::abs(getCurrentGain() - target) > 1e-6;
    }

private:
    double stepFor(double ms) const noexcept
    {
        auto const samples = ms * 0.001 * this->sampleRate;
        return samples >= 1.0 ? 1.0 / samples : 1.0;
    }

    std::atomic<double> targetGain{0.0};
    std::atomic<double> currentGain{0.0};
    std::atomic<double> fadeInStep{1.0};
    std::atomic<double> fadeOutStep{1.0};
    std::atomic<std::int32_t> channel{0};
    std::atomic<bool> channelSet{false};
};

} // namespace elem
