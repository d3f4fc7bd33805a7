#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "elem/GraphNode.h"
#include "elem/ReturnCode.h"
#include "elem/Value.h"
#include "elem/nodes/PropertyReaders.h"

namespace elem::nodes::core {

using Node = GraphNode<double>;
using Context = BlockContext<double>;

// The tolerance of the family's gate and length comparisons: 2^-52.
inline constexpr double kEpsilon = 2.220446049250313e-16;

// ---- Helpers of the rendering thread. ----

// Input channel i of the block, or null when the node has fewer children.
inline double const* inputAt(Context const& ctx, std::size_t i) noexcept
{
    return i < ctx.numInputChannels ? ctx.inputData[i] : nullptr;
}

// Zeros every output channel from channel `first` on.
inline void clearOutputs(Context const& ctx, std::size_t first = 0) noexcept
{
    for (std::size_t c = first; c < ctx.numOutputChannels; ++c)
        std::memset(ctx.outputData[c], 0, ctx.numSamples * sizeof(double));
}

// The sample time of the block's first sample: the engine's clock when it passes one, else `fallback`.
inline std::int64_t blockTime(Context const& ctx, std::int64_t fallback) noexcept
{
    return ctx.userData != nullptr ? *static_cast<std::int64_t const*>(ctx.userData) : fallback;
}

// Newly computed filter and delay state that is NaN or infinite becomes +0, so a bad input cannot poison
// a recursion for good. A subnormal is kept, as the library keeps it: a decay runs on through them to 0
// there, and a gate or comparison below sees the same tail.
// Each value dropped is counted, on that rare branch only, so that a renderer can tell that a graph's
// state ran non-finite, which the library's filters keep for good.
inline std::atomic<std::uint64_t> nonFiniteFlushes{0};

inline double flush(double v) noexcept
{
    if (std::isfinite(v)) [[likely]]
        return v;
    nonFiniteFlushes.fetch_add(1, std::memory_order_relaxed);
    return 0.0;
}

// A trigger or gate is high above one half; pulse trains run between 0 and 1.
inline bool isHigh(double v) noexcept
{
    return v > 0.5;
}

// Base of the core kinds. A property reaches `applyProperty`; accepted values are also kept in props
// so the runtime can read them back.
class CoreNode : public Node {
public:
    using Node::Node;
    using Node::setProperty;

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        if (int rc = applyProperty(key, value); rc != ReturnCode::Ok)
            return rc;
        return Node::setProperty(key, value);
    }

    // Any thread: the next block starts from the initial running state.
    void reset() override { resetPending.store(true, std::memory_order_release); }

protected:
    // Control thread. Keys a kind does not know are accepted and only stored.
    virtual int applyProperty(std::string const& key, js::Value const& value)
    {
        (void)key;
        (void)value;
        return ReturnCode::Ok;
    }

    // Rendering thread: true once after each reset request.
    bool takeReset() noexcept
    {
        return resetPending.load(std::memory_order_relaxed) && resetPending.exchange(false, std::memory_order_acquire);
    }

private:
    std::atomic<bool> resetPending{false};
};

} // namespace elem::nodes::core
