// Generic nodes that apply one function sample by sample: of their first input, or of their first two.
#pragma once

#include <cstddef>
#include <cstring>

#include "elem/GraphNode.h"

namespace elem {

template <typename FloatType>
void zeroOutputs(BlockContext<FloatType> const& ctx, std::size_t first = 0) noexcept
{
    for (std::size_t c = first; c < ctx.numOutputChannels; ++c)
        std::memset(ctx.outputData[c], 0, ctx.numSamples * sizeof(FloatType));
}

// out[i] = f(in0[i]); silence without an input. Further inputs are ignored.
template <typename FloatType, FloatType (*f)(FloatType)>
class UnaryOperationNode : public GraphNode<FloatType> {
public:
    using GraphNode<FloatType>::GraphNode;

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        if (ctx.numInputChannels < 1) {
            zeroOutputs(ctx);
            return;
        }
        FloatType const* in = ctx.inputData[0];
        FloatType* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            out[i] = f(in[i]);
        zeroOutputs(ctx, 1);
    }
};

// out[i] = F(in0[i], in1[i]); silence with fewer than two inputs. Further inputs are ignored.
template <typename FloatType, typename F>
class BinaryOperationNode : public GraphNode<FloatType> {
public:
    using GraphNode<FloatType>::GraphNode;

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx) override
    {
        if (ctx.numOutputChannels == 0)
            return;
        if (ctx.numInputChannels < 2) {
            zeroOutputs(ctx);
            return;
        }
        F const op{};
        FloatType const* a = ctx.inputData[0];
        FloatType const* b = ctx.inputData[1];
        FloatType* out = ctx.outputData[0];
        for (std::size_t i = 0; i < ctx.numSamples; ++i)
            out[i] = op(a[i], b[i]);
        zeroOutputs(ctx, 1);
    }
};

} // namespace elem
