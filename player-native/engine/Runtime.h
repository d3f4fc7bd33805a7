#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "elem/GraphNode.h"
#include "elem/RefCountedPool.h"
#include "elem/SharedResource.h"
#include "elem/SingleWriterSingleReaderQueue.h"
#include "engine/Connections.h"
#include "engine/DefaultNodeTypes.h"
#include "engine/RenderSequence.h"

namespace elem {

// The graph runtime: applies instruction batches to a node table on the control thread and hands
// compiled render sequences to the rendering thread through a ring, without locks.
template <typename FloatType>
class Runtime {
public:
    using NodePtr = std::shared_ptr<GraphNode<FloatType>>;
    using Sequence = GraphRenderSequence<FloatType>;
    using SequencePtr = std::shared_ptr<Sequence>;

    static constexpr std::size_t sequenceQueueSlots = 32;
    static constexpr std::size_t initialSequences = 4;
    // Output channels an edge may name; the binding refuses anything wider before it gets here.
    static constexpr std::int64_t maxOutputChannel = 65535;

    struct GraphEntry {
        NodePtr node;
        std::vector<InletConnection> inlets;
        std::vector<OutletConnection> outlets;
    };

    Runtime(double sampleRate, int blockSize);
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Control thread: runs a batch; 0, or the code of the first entry that failed (earlier entries
    // stay applied).
    int applyInstructions(std::vector<js::Value> const& batch);

    // Control thread.
    int createNode(js::Value const& id, js::Value const& kind);
    // Control thread.
    int setProperty(js::Value const& id, js::Value const& key, js::Value const& value);
    // Control thread.
    int appendChild(js::Value const& parent, js::Value const& child, js::Value const& channel);
    // Control thread.
    int activateRoots(std::vector<js::Value> const& ids);

    // Control thread: compiles the current graph; an exception leaves the runtime as it was.
    SequencePtr buildRenderSequence();
    // Control thread: post-order from id into order (children before parents).
    void traverse(std::set<NodeId>& visited, std::vector<NodeId>& order, NodeId const& id);

    // Control thread: removes every node that nothing but the table holds, unless a surviving parent
    // names it or it is a root still listed for rendering; returns the removed ids, ascending.
    std::set<NodeId> gc();

    // Control thread: false, and the resource destroyed, when the name is taken.
    bool addSharedResource(std::string const& name, std::unique_ptr<SharedResource> resource);

    // Control thread: drains the queued node events of the sequence the rendering thread last adopted.
    void processQueuedEvents(typename GraphNode<FloatType>::EventHandler& handler);

    // Control thread: true while a commit could not reach the rendering thread (the ring was full);
    // the next commitUpdates builds again even without activateRoots.
    bool hasPendingCommit() const noexcept { return dirty; }

    // Rendering thread: adopts the newest queued sequence, then renders one block with it.
    void process(BlockContext<FloatType> const& context);

    // Control thread.
    std::unordered_map<std::string, NodeFactory<FloatType>> factories;
    std::unordered_map<NodeId, GraphEntry> nodes;
    std::set<NodeId> rootIds;
    SharedResourceMap resources;

    double const sampleRate;
    int const blockSize;

    // Control thread, for diagnostics and tests: how many sequences the pool ever made, how many
    // queue for adoption now.
    std::size_t pooledSequences() const noexcept { return sequencePool.size(); }
    std::size_t queuedSequences() const noexcept { return sequenceQueue.size(); }

    // Rendering thread writes it when it adopts a sequence; the control thread reads it to drain events.
    Sequence* getPublishedSequence() const noexcept { return publishedSequence.load(std::memory_order_acquire); }

private:
    // Control thread, at build time: one past the last node of the chain that begins at order[first]
    // (first + 1 when none does): nodes of one chain key, each the only reader of the one before.
    std::size_t chainEnd(std::vector<NodeId> const& order, std::size_t first) const;
    // Control thread: pushes order[first, end) as one chain; false when its kind declines.
    bool pushChain(RootRenderSequence<FloatType>& rootSequence, std::vector<NodeId> const& order,
                   std::size_t first, std::size_t end);

    bool isRoot(GraphNode<FloatType> const* node) const noexcept
    {
        return dynamic_cast<RootNode<FloatType> const*>(node) != nullptr;
    }

    // Members are destroyed bottom-up: resources, pool, ids, nodes, factories, the ring, then the
    // sequence the rendering thread held.
    SequencePtr audioSequence;
    std::atomic<Sequence*> publishedSequence{nullptr};
    SingleWriterSingleReaderQueue<SequencePtr> sequenceQueue{sequenceQueueSlots};
    RefCountedPool<Sequence> sequencePool;
    bool dirty = false;
};

extern template class Runtime<double>;

} // namespace elem
