#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "elem/BlockEvents.h"
#include "elem/GraphNode.h"
#include "elem/NodeChain.h"
#include "elem/TapOut.h"
#include "engine/BlockEventsBufferPool.h"
#include "engine/Connections.h"
#include "engine/FloatBufferPool.h"
#include "engine/RootNode.h"

namespace elem {

// The input events of a node with children: its children's lists as one list ordered by sample
// offset. Rendering thread; allocates nothing while the lists hold at most 128 events together.
inline BlockEvents const* mergeInputEvents(BlockEventsBufferPool::EventLists const& lists, BlockEvents& scratch,
                                           BlockEvents const& empty) noexcept
{
    std::size_t total = 0;
    BlockEvents const* only = nullptr;
    for (auto const& list : lists) {
        total += list->size();
        if (!list->empty())
            only = list.get();
    }
    if (total == 0)
        return &empty;
    // One list already in order is its own merge.
    if (only != nullptr && only->size() == total && only->isSortedBySampleOffset())
        return only;
    scratch.clear();
    for (auto const& list : lists)
        scratch.appendAll(*list);
    scratch.sortBySampleOffset();
    return &scratch;
}

// One root's part of a render sequence: its nodes in processing order with one op each.
template <typename FloatType>
class RootRenderSequence {
public:
    using NodePtr = std::shared_ptr<GraphNode<FloatType>>;
    using Op = std::function<void(BlockContext<FloatType> const&)>;

    struct Scratch {
        BlockEvents merged;
        BlockEvents const empty;
    };

    RootRenderSequence(NodePtr rootIn, FloatBufferPool<FloatType>& floats, BlockEventsBufferPool& events,
                       Scratch& scratchIn)
        : root(std::move(rootIn)),
          rootNode(dynamic_cast<RootNode<FloatType>*>(root.get())),
          floatPool(&floats),
          eventPool(&events),
          scratch(&scratchIn)
    {
    }

    // Control thread, at build time: assigns the node's buffers and lists and makes its op. The
    // node's own outputs are produced before its inputs are consumed, so they never coincide.
    void push(NodePtr const& node, std::vector<InletConnection> const& inlets,
              std::vector<OutletConnection> const& outlets)
    {
        GraphNode<FloatType>* target = node.get();
        Assigned a = assign(node, inlets, outlets);
        if (inlets.empty()) {
            ops.push_back([target, outputs = a.outputs, eventsOut = a.eventsOut](BlockContext<FloatType> const& ctx) {
                eventsOut->clear();
                BlockContext<FloatType> c = ctx;
                c.outputData = outputs.data();
                c.numOutputChannels = outputs.size();
                c.outputEvents = eventsOut;
                target->process(c);
            });
        } else {
            auto* shared = scratch;
            ops.push_back([target, inputs = a.inputs, outputs = a.outputs, eventsOut = a.eventsOut,
                           eventsIn = std::move(a.eventsIn), shared](BlockContext<FloatType> const& ctx) {
                eventsOut->clear();
                BlockContext<FloatType> c;
                c.inputData = inputs.data();
                c.numInputChannels = inputs.size();
                c.outputData = outputs.data();
                c.numOutputChannels = outputs.size();
                c.numSamples = ctx.numSamples;
                c.userData = ctx.userData;
                c.active = ctx.active;
                c.inputEvents = mergeInputEvents(eventsIn, shared->merged, shared->empty);
                c.outputEvents = eventsOut;
                target->process(c);
            });
        }
    }

    struct ChainEntry {
        NodePtr node;
        std::vector<InletConnection> const* inlets;
        std::vector<OutletConnection> const* outlets;
    };

    // Control thread, at build time: like push for every node of a chain (each node's one inlet the
    // output of the one before, which nothing else reads), with one op that has the renderer render
    // them all.
    void pushChain(std::vector<ChainEntry> const& entries, std::unique_ptr<ChainRenderer<FloatType>> renderer)
    {
        auto chain = std::make_unique<Chain>();
        // The stages point into these lists, so they must not move.
        chain->inputs.reserve(entries.size());
        chain->outputs.reserve(entries.size());
        for (auto const& entry : entries) {
            Assigned a = assign(entry.node, *entry.inlets, *entry.outlets);
            chain->inputs.push_back(a.inputs);
            chain->outputs.push_back(a.outputs);
            chain->stages.push_back(ChainStage<FloatType>{entry.node.get(), chain->inputs.back().data(),
                                                          chain->outputs.back().data(),
                                                          chain->outputs.back().size(), a.eventsOut});
        }
        chain->renderer = std::move(renderer);
        Chain const* c = chain.get();
        auto* shared = scratch;
        ops.push_back([c, shared](BlockContext<FloatType> const& ctx) {
            for (auto const& stage : c->stages)
                stage.outputEvents->clear();
            BlockContext<FloatType> block;
            block.numSamples = ctx.numSamples;
            block.userData = ctx.userData;
            block.active = ctx.active;
            block.inputEvents = &shared->empty;
            c->renderer->render(block, c->stages.data(), c->stages.size());
        });
        chains.push_back(std::move(chain));
    }

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx)
    {
        if (rootNode == nullptr || !rootNode->hasChannel())
            return;
        auto const channel = rootNode->getChannelNumber();
        if (!rootNode->stillSounding()) {
            // Silent roots cost nothing; their nodes start afresh when the root sounds again.
            if (running) {
                for (auto const& node : nodeList)
                    node->reset();
                running = false;
            }
            return;
        }
        running = true;

        BlockContext<FloatType> c = ctx;
        c.active = rootNode->getTargetGain() > 0.5;
        for (auto const& op : ops)
            op(c);

        if (rootOutput != nullptr && channel >= 0 && static_cast<std::size_t>(channel) < ctx.numOutputChannels) {
            FloatType* out = ctx.outputData[channel];
            for (std::size_t i = 0; i < ctx.numSamples; ++i)
                out[i] += rootOutput[i];
        }
    }

    // Rendering thread, after every root has rendered.
    void publishTaps(std::size_t numSamples) noexcept
    {
        if (rootNode == nullptr || !rootNode->hasChannel() || !(rootNode->getTargetGain() > 0.5))
            return;
        for (auto* tap : tapPublishers)
            tap->publishTap(numSamples);
    }

    // Control thread, while the rendering thread may be processing the same nodes.
    void processQueuedEvents(typename GraphNode<FloatType>::EventHandler& handler)
    {
        if (!root || !root->template getPropertyWithDefault<bool>("active", false))
            return;
        for (auto const& node : nodeList)
            node->processEvents(handler);
    }

    NodePtr root;
    RootNode<FloatType>* rootNode = nullptr;
    std::vector<NodePtr> nodeList;
    std::vector<NodePtr> tapOutNodes;
    FloatBufferPool<FloatType>* floatPool = nullptr;
    BlockEventsBufferPool* eventPool = nullptr;
    std::vector<Op> ops;
    // Rendering thread only.
    bool running = true;
    // The root's own output, resolved at build time so that mixing never looks anything up.
    FloatType const* rootOutput = nullptr;

private:
    struct Assigned {
        typename FloatBufferPool<FloatType>::BufferList outputs;
        typename FloatBufferPool<FloatType>::BufferList inputs;
        BlockEvents* eventsOut = nullptr;
        BlockEventsBufferPool::EventLists eventsIn;
    };

    struct Chain {
        std::vector<typename FloatBufferPool<FloatType>::BufferList> inputs;
        std::vector<typename FloatBufferPool<FloatType>::BufferList> outputs;
        std::vector<ChainStage<FloatType>> stages;
        std::unique_ptr<ChainRenderer<FloatType>> renderer;
    };

    Assigned assign(NodePtr const& node, std::vector<InletConnection> const& inlets,
                    std::vector<OutletConnection> const& outlets)
    {
        nodeList.push_back(node);
        if (auto* tap = dynamic_cast<TapOutPublisher*>(node.get())) {
            tapOutNodes.push_back(node);
            tapPublishers.push_back(tap);
        }
        Assigned a;
        if (!inlets.empty())
            node->setProperty("_internal:numChildren", js::Value(static_cast<double>(inlets.size())));
        a.outputs = floatPool->produce(node->getId(), outlets);
        if (!inlets.empty())
            a.inputs = floatPool->consume(inlets);
        a.eventsOut = eventPool->produce(node->getId(), outlets);
        if (!inlets.empty())
            a.eventsIn = eventPool->consume(inlets);
        noteRootOutput(node, a.outputs);
        return a;
    }

    void noteRootOutput(NodePtr const& node, typename FloatBufferPool<FloatType>::BufferList const& outputs)
    {
        if (node == root && !outputs.empty())
            rootOutput = outputs[0];
    }

    std::vector<TapOutPublisher*> tapPublishers;
    std::vector<std::unique_ptr<Chain>> chains;
    Scratch* scratch = nullptr;
};

// The compiled graph the rendering thread renders: every root's nodes in order, with their buffers
// and event lists assigned in advance.
template <typename FloatType>
class GraphRenderSequence {
public:
    explicit GraphRenderSequence(std::size_t blockSizeIn = 128) : blockSize(blockSizeIn), floatPool(blockSizeIn) {}

    GraphRenderSequence(GraphRenderSequence const&) = delete;
    GraphRenderSequence& operator=(GraphRenderSequence const&) = delete;

    // Control thread, only while the rendering thread does not hold the sequence.
    void clear()
    {
        rootSequences.clear();
        floatPool.clear();
        eventPool.clear();
        scratch.merged.clear();
    }

    // Control thread, at build time.
    RootRenderSequence<FloatType>& addRoot(std::shared_ptr<GraphNode<FloatType>> root)
    {
        return rootSequences.emplace_back(std::move(root), floatPool, eventPool, scratch);
    }

    // Rendering thread.
    void process(BlockContext<FloatType> const& ctx)
    {
        BlockContext<FloatType> c = ctx;
        // Buffers hold blockSize samples; a longer request renders only that many.
        c.numSamples = std::min(ctx.numSamples, blockSize);
        for (std::size_t ch = 0; ch < c.numOutputChannels; ++ch)
            std::fill_n(c.outputData[ch], c.numSamples, FloatType(0));
        for (auto& rootSequence : rootSequences)
            rootSequence.process(c);
        for (auto& rootSequence : rootSequences)
            rootSequence.publishTaps(c.numSamples);
    }

    // Control thread: the queued events of the nodes under active roots.
    void processQueuedEvents(typename GraphNode<FloatType>::EventHandler& handler)
    {
        for (auto& rootSequence : rootSequences)
            rootSequence.processQueuedEvents(handler);
    }

    std::size_t blockSize;
    FloatBufferPool<FloatType> floatPool;
    BlockEventsBufferPool eventPool;
    std::vector<RootRenderSequence<FloatType>> rootSequences;

private:
    typename RootRenderSequence<FloatType>::Scratch scratch;
};

} // namespace elem
