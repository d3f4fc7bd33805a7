#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "elem/BlockEvents.h"
#include "elem/GraphNode.h"

namespace elem {

// One node of a chain with the buffers its render sequence assigned it.
template <typename FloatType>
struct ChainStage {
    GraphNode<FloatType>* node = nullptr;
    // The node's one input channel: the output of the node before it (of its child, for the first).
    FloatType const* const* inputData = nullptr;
    FloatType* const* outputData = nullptr;
    std::size_t numOutputChannels = 0;
    BlockEvents* outputEvents = nullptr;
};

// Renders a chain as one step. In a chain each node's only input is the output of the node before it,
// which nothing else reads, so only the last node's outputs are seen; a renderer may run the nodes'
// recursions side by side instead of one node after another, as long as every node ends the block in
// the state, and the last one with the outputs, it would have reached rendered alone.
template <typename FloatType>
class ChainRenderer {
public:
    virtual ~ChainRenderer() = default;

    // Rendering thread. block carries the block's sample count, clock, activity and an empty input
    // event list; the nodes of a chain read no input events.
    virtual void render(BlockContext<FloatType> const& block, ChainStage<FloatType> const* stages,
                        std::size_t count) noexcept = 0;
};

// Implemented by node kinds that can render runs of themselves as a chain.
template <typename FloatType>
class ChainableNode {
public:
    virtual ~ChainableNode() = default;

    // Control thread: nodes that return the same key can form one chain.
    virtual void const* chainKey() const noexcept = 0;

    // Control thread, at build time: the renderer of nodes (every one of this key, in chain order), or
    // null to have them rendered one by one.
    virtual std::unique_ptr<ChainRenderer<FloatType>> makeChainRenderer(
        std::vector<GraphNode<FloatType>*> const& nodes) const = 0;
};

} // namespace elem
