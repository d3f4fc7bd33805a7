/*
 * Turns batches of instructions into a node graph and keeps the rendering thread supplied with
 * compiled versions of it. Instructions edit the node table and the set of root ids; a commit then
 * walks the graph from those roots, lays it out in a pooled sequence and pushes that onto a queue.
 * The rendering side pops the queue at the start of a block, adopts the newest sequence and
 * renders it, so it never reads the table itself. Sequences share ownership of their nodes, which
 * is how garbage collection tells what may still be rendered. Property changes skip this path and
 * reach the node at once.
 */
#include "engine/Runtime.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

namespace elem {

namespace {

// Opcodes of instruction batches.
enum Opcode : std::int32_t {
    // These numbers are the batch format. readOpcode also relies on them running without gaps from
    // CreateNode to CommitUpdates.
    CreateNode = 0,
    None = 1,
    AppendChild = 2,
    SetProperty = 3,
    ActivateRoots = 4,
    CommitUpdates = 5,
};

// Elements each opcode reads, the opcode included.
std::size_t entryLengthFor(std::int32_t opcode) noexcept
{
    // These are minimum lengths that keep the args[1] to args[3] reads in applyInstructions in
    // bounds. Extra elements are ignored.
    switch (opcode) {
    case CreateNode: return 3;
    case AppendChild: return 4;
    case SetProperty: return 4;
    case ActivateRoots: return 2;
    case CommitUpdates: return 1;
    default: return 1;
    }
}

// The opcode of element 0, or false when the entry is to be skipped.
bool readOpcode(double n, std::int32_t& opcode) noexcept
{
    if (n >= 2147483648.0 || n <= -2147483648.0)
        return false;
    opcode = js::toIntegerSaturating<std::int32_t>(n);
    // None lies inside the valid range, so it has to be excluded by name. A skipped entry is no
    // error: the batch [[1], [5]] just runs the commit.
    return opcode >= CreateNode && opcode <= CommitUpdates && opcode != None;
}

// The caller must have checked isNumber first.
NodeId toNodeId(js::Value const& v) { return js::toIntegerSaturating<NodeId>(v.getNumber()); }

} // namespace

// The default kinds go in first, and try_emplace keeps the first factory under a name, so a later
// default of the same name would change nothing.
template <typename FloatType>
Runtime<FloatType>::Runtime(double sampleRateIn, int blockSizeIn)
    : sampleRate(sampleRateIn),
      blockSize(blockSizeIn),
      sequencePool(initialSequences, [size = static_cast<std::size_t>(std::max(blockSizeIn, 1))] {
          // Buffers hold at least one sample even for a block size of 0 or less, while nodes are
          // given blockSize as it was passed.
          return std::make_shared<Sequence>(size);
      })
{
    DefaultNodeTypes<FloatType>::forEach([this](std::string const& name, NodeFactory<FloatType> factory) {
        factories.try_emplace(name, std::move(factory));
    });
}

// Rendering must have ended before this runs, since it empties sequences that process would read.
// Clearing them drops their shared references to nodes before the table lets go of its own.
template <typename FloatType>
Runtime<FloatType>::~Runtime()
{
    resources.clear();
    sequencePool.forEach([](SequencePtr const& sequence) { sequence->clear(); });
    rootIds.clear();
    nodes.clear();
    factories.clear();
}

// Applies entries in order and returns the first error. Entries before the failing one stay
// applied; those after it are not looked at.
template <typename FloatType>
int Runtime<FloatType>::applyInstructions(std::vector<js::Value> const& batch)
{
    // Set by ActivateRoots alone, and local to the batch. A batch that only appends children and
    // commits builds nothing unless an earlier push failed, so new edges are heard only once roots
    // are activated again before a commit.
    bool rebuild = false;
    for (auto const& entry : batch) {
        if (!entry.isArray())
            return ReturnCode::InvalidInstructionFormat;
        auto const& args = entry.getArray();
        if (args.empty() || !args[0].isNumber())
            return ReturnCode::InvalidInstructionFormat;
        std::int32_t opcode = 0;
        if (!readOpcode(args[0].getNumber(), opcode))
            continue;
        if (args.size() < entryLengthFor(opcode))
            return ReturnCode::InvalidInstructionFormat;

        int result = ReturnCode::Ok;
        switch (opcode) {
        case CreateNode: result = createNode(args[1], args[2]); break;
        case AppendChild: result = appendChild(args[1], args[2], args[3]); break;
        case SetProperty: result = setProperty(args[1], args[2], args[3]); break;
        case ActivateRoots:
            if (!args[1].isArray())
                return ReturnCode::InvalidInstructionFormat;
            result = activateRoots(args[1].getArray());
            rebuild = true;
            break;
        case CommitUpdates:
            // A commit that never reached the rendering thread is built again by the next one.
            if (rebuild || dirty) {
                auto sequence = buildRenderSequence();
                // A full queue refuses the push. The member dirty outlives the batch, so a later
                // batch holding only [5] still builds.
                dirty = !sequenceQueue.push(std::move(sequence));
                rebuild = rebuild || dirty;
            }
            break;
        default: break;
        }
        if (result != ReturnCode::Ok)
            return result;
    }
    return ReturnCode::Ok;
}

// The table is changed only after every check passes. An unknown kind is reported before a
// duplicate id.
template <typename FloatType>
int Runtime<FloatType>::createNode(js::Value const& id, js::Value const& kind)
{
    if (!id.isNumber() || !kind.isString())
        return ReturnCode::InvalidInstructionFormat;
    auto const nodeId = toNodeId(id);
    auto factory = factories.find(kind.getString());
    if (factory == factories.end())
        return ReturnCode::UnknownNodeType;
    if (nodes.count(nodeId) != 0)
        return ReturnCode::NodeAlreadyExists;
    auto node = factory->second(nodeId, sampleRate, blockSize);
    if (!node)
        return ReturnCode::InvariantViolation;
    nodes.emplace(nodeId, GraphEntry{std::move(node), {}, {}});
    return ReturnCode::Ok;
}

// Takes effect without a commit, possibly while the rendering thread is processing the same node,
// so a node's setProperty must allow for that, as RootNode does with atomics.
template <typename FloatType>
int Runtime<FloatType>::setProperty(js::Value const& id, js::Value const& key, js::Value const& value)
{
    if (!id.isNumber() || !key.isString())
        return ReturnCode::InvalidInstructionFormat;
    auto it = nodes.find(toNodeId(id));
    if (it == nodes.end())
        return ReturnCode::NodeNotFound;
    return it->second.node->setProperty(key.getString(), value, resources);
}

// Records the edge on both ends, and gc and chainEnd need the two lists to agree. Appending the
// same child twice makes two inlets and two outlets. Cycles are not refused here; traverse copes
// with them.
template <typename FloatType>
int Runtime<FloatType>::appendChild(js::Value const& parent, js::Value const& child, js::Value const& channel)
{
    if (!parent.isNumber() || !child.isNumber() || !channel.isNumber())
        return ReturnCode::InvalidInstructionFormat;
    auto const parentId = toNodeId(parent);
    auto const childId = toNodeId(child);
    auto const outputChannel = js::toIntegerSaturating<std::int32_t>(channel.getNumber());
    // A negative or huge channel would make the build assign that many buffers.
    if (outputChannel < 0 || outputChannel > maxOutputChannel)
        return ReturnCode::InvalidInstructionFormat;
    auto parentEntry = nodes.find(parentId);
    if (parentEntry == nodes.end())
        return ReturnCode::NodeNotFound;
    auto childEntry = nodes.find(childId);
    if (childEntry == nodes.end())
        return ReturnCode::NodeNotFound;
    // A root's output goes to the engine; nothing may consume it.
    if (isRoot(childEntry->second.node.get()))
        return ReturnCode::InvariantViolation;
    auto const c = static_cast<std::size_t>(outputChannel);
    parentEntry->second.inlets.push_back(InletConnection{childId, c});
    childEntry->second.outlets.push_back(OutletConnection{parentId, c});
    return ReturnCode::Ok;
}

// Replaces the set of roots to render. Listed ids that are not roots are ignored, and roots left
// out start to fade.
template <typename FloatType>
int Runtime<FloatType>::activateRoots(std::vector<js::Value> const& ids)
{
    std::set<NodeId> newRoots;
    for (auto const& value : ids) {
        if (!value.isNumber())
            return ReturnCode::InvalidInstructionFormat;
        auto const id = toNodeId(value);
        auto it = nodes.find(id);
        if (it == nodes.end())
            return ReturnCode::NodeNotFound;
        if (isRoot(it->second.node.get())) {
            // The base class stores the property too, and buildRenderSequence reads it from there
            // to tell active roots from fading ones.
            it->second.node->setProperty("active", js::Value(true));
            newRoots.insert(id);
        }
    }
    for (auto const id : rootIds) {
        auto it = nodes.find(id);
        if (it == nodes.end())
            continue;
        auto* root = dynamic_cast<RootNode<FloatType>*>(it->second.node.get());
        if (root == nullptr)
            continue;
        // Ids still absent here were not listed in this call. With its target now 0, a root at
        // gain 0.4 stays for its fade, while one never rendered is at gain 0 and drops out at
        // once.
        if (newRoots.count(id) == 0)
            root->setProperty("active", js::Value(false));
        // A deactivated root stays rendered until its fade-out ends.
        if (root->stillSounding())
            newRoots.insert(id);
    }
    rootIds = std::move(newRoots);
    return ReturnCode::Ok;
}

// Lays out the roots' nodes in a sequence taken from the pool. The caller must push the result for
// it to be heard.
template <typename FloatType>
typename Runtime<FloatType>::SequencePtr Runtime<FloatType>::buildRenderSequence()
{
    auto sequence = sequencePool.allocate();
    sequence->clear();

    // Active roots first in descending id order, then fading roots in ascending id order, then roots that
    // name no channel: those are not rendered until they do, so a node they share is rendered under a root
    // that is.
    std::vector<NodePtr> active;
    std::vector<NodePtr> fading;
    std::vector<NodePtr> unheard;
    // rootIds iterates in ascending order, so inserting at the front reverses it: active roots 3,
    // 5 and 9 come out as 9, 5, 3.
    for (auto const id : rootIds) {
        auto it = nodes.find(id);
        if (it == nodes.end())
            continue;
        auto const& node = it->second.node;
        auto const* root = dynamic_cast<RootNode<FloatType> const*>(node.get());
        if (root != nullptr && !root->hasChannel())
            unheard.insert(unheard.begin(), node);
        else if (node->template getPropertyWithDefault<bool>("active", false))
            active.insert(active.begin(), node);
        else
            fading.push_back(node);
    }
    active.insert(active.end(), fading.begin(), fading.end());
    active.insert(active.end(), unheard.begin(), unheard.end());

    try {
        // Shared by all the roots, so a node reached from two of them is rendered once, under the
        // first. That is why active roots lead: a node placed under a fading root would stop being
        // processed when that fade ended.
        std::set<NodeId> visited;
        for (auto const& root : active) {
            auto& rootSequence = sequence->addRoot(root);
            std::vector<NodeId> order;
            traverse(visited, order, root->getId());
            // There is no step in the loop header because a chain advances i past all its nodes.
            // If no renderer is made, the head is pushed alone and the next node is tried as a
            // head in its turn.
            for (std::size_t i = 0; i < order.size();) {
                std::size_t const end = chainEnd(order, i);
                if (end - i >= 2 && pushChain(rootSequence, order, i, end)) {
                    i = end;
                    continue;
                }
                auto const& entry = nodes.at(order[i]);
                rootSequence.push(entry.node, entry.inlets, entry.outlets);
                ++i;
            }
        }
    } catch (...) {
        // The half-built sequence goes back to the pool empty.
        sequence->clear();
        throw;
    }
    return sequence;
}

// Returns the index one past the longest run from first that a single renderer could take, at
// least first + 1. For the order 7, 8, 9, 1, where only 8 and 9 are chainable, share a key and are
// linked, it gives 1 from index 0 and 3 from index 1.
template <typename FloatType>
std::size_t Runtime<FloatType>::chainEnd(std::vector<NodeId> const& order, std::size_t first) const
{
    auto const& head = nodes.at(order[first]);
    auto const* chainable = dynamic_cast<ChainableNode<FloatType> const*>(head.node.get());
    // The head's one input may come from any node and channel. The last node's outlets are
    // likewise unrestricted, since only links inside the run are checked.
    if (chainable == nullptr || head.inlets.size() != 1)
        return first + 1;
    void const* const key = chainable->chainKey();
    std::size_t end = first + 1;
    for (; end < order.size(); ++end) {
        auto const& previous = nodes.at(order[end - 1]);
        auto const& next = nodes.at(order[end]);
        auto const* link = dynamic_cast<ChainableNode<FloatType> const*>(next.node.get());
        if (link == nullptr || link->chainKey() != key)
            break;
        // The node before feeds this one alone, on channel 0, and this one reads nothing else.
        if (previous.outlets.size() != 1 || previous.outlets[0].target != order[end] ||
            previous.outlets[0].channel != 0)
            break;
        if (next.inlets.size() != 1 || next.inlets[0].source != order[end - 1] || next.inlets[0].channel != 0)
            break;
    }
    return end;
}

// Returns false, with the sequence untouched, when the head offers no renderer for these nodes;
// the caller then falls back to single ops.
template <typename FloatType>
bool Runtime<FloatType>::pushChain(RootRenderSequence<FloatType>& rootSequence, std::vector<NodeId> const& order,
                                   std::size_t first, std::size_t end)
{
    std::vector<GraphNode<FloatType>*> chainNodes;
    std::vector<typename RootRenderSequence<FloatType>::ChainEntry> entries;
    for (std::size_t i = first; i < end; ++i) {
        auto const& entry = nodes.at(order[i]);
        chainNodes.push_back(entry.node.get());
        // These pointers lead into the node table, so they hold only while it is unchanged.
        // RootRenderSequence::pushChain reads them during the call and does not keep them.
        entries.push_back({entry.node, &entry.inlets, &entry.outlets});
    }
    auto const* head = dynamic_cast<ChainableNode<FloatType> const*>(chainNodes.front());
    auto renderer = head->makeChainRenderer(chainNodes);
    if (!renderer)
        return false;
    rootSequence.pushChain(entries, std::move(renderer));
    return true;
}

// Appends the unvisited nodes under id, children before parents, because buffers must be produced
// before they are consumed. If 1 reads 2 and 3, and both read 4, the order is 4, 2, 3, 1.
template <typename FloatType>
void Runtime<FloatType>::traverse(std::set<NodeId>& visited, std::vector<NodeId>& order, NodeId const& id)
{
    if (visited.count(id) != 0)
        return;
    // Iterative post-order, so that long chains cannot exhaust the stack; a node already on the
    // path is skipped, so a cycle cannot loop.
    struct Frame {
        NodeId id;
        std::size_t next;
    };
    std::vector<Frame> path{{id, 0}};
    std::set<NodeId> onPath{id};
    while (!path.empty()) {
        auto& frame = path.back();
        auto const& inlets = nodes.at(frame.id).inlets;
        if (frame.next < inlets.size()) {
            // The index advances before the push, since push_back may move the frames and leave
            // the reference dangling.
            auto const child = inlets[frame.next++].source;
            if (visited.count(child) == 0 && onPath.count(child) == 0) {
                onPath.insert(child);
                path.push_back({child, 0});
            }
            continue;
        }
        order.push_back(frame.id);
        visited.insert(frame.id);
        onPath.erase(frame.id);
        path.pop_back();
    }
}

// Removes nodes that nothing renders or needs and returns their ids, which createNode accepts
// again afterwards. A node created but not yet in a sequence can be a candidate too, so commit
// before collecting.
template <typename FloatType>
std::set<NodeId> Runtime<FloatType>::gc()
{
    // Idle sequences still share ownership of the nodes they last rendered; without this those
    // nodes would look in use.
    sequencePool.forEachFree([](Sequence& sequence) { sequence.clear(); });

    // Candidates: nodes only the table holds, other than roots still listed for rendering.
    std::set<NodeId> removed;
    for (auto const& [id, entry] : nodes)
        if (heldOnlyHere(entry.node) && rootIds.count(id) == 0)
            removed.insert(id);

    // A candidate that a surviving parent names stays, or that parent's next build would read
    // through a missing node. Keeping one may keep its own children, so repeat until settled.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto it = removed.begin(); it != removed.end();) {
            bool named = false;
            // Only a parent outside the removed set counts, so an unused cycle does not keep
            // itself alive and goes as a whole.
            for (auto const& outlet : nodes.at(*it).outlets)
                if (nodes.count(outlet.target) != 0 && removed.count(outlet.target) == 0)
                    named = true;
            if (named) {
                it = removed.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
    }

    for (auto const id : removed) {
        auto it = nodes.find(id);
        // Surviving children must forget the removed parent. A stale outlet would make chainEnd
        // see a second reader and break a chain for nothing.
        for (auto const& inlet : it->second.inlets) {
            auto child = nodes.find(inlet.source);
            if (child == nodes.end())
                continue;
            auto& outlets = child->second.outlets;
            outlets.erase(std::remove_if(outlets.begin(), outlets.end(),
                                         [id](OutletConnection const& o) { return o.target == id; }),
                          outlets.end());
        }
    }
    for (auto const id : removed)
        nodes.erase(id);
    return removed;
}

// The caller gives up the resource whatever the result.
template <typename FloatType>
bool Runtime<FloatType>::addSharedResource(std::string const& name, std::unique_ptr<SharedResource> resource)
{
    return resources.add(name, std::shared_ptr<SharedResource>(std::move(resource)));
}

// Does nothing until process has adopted and published a first sequence.
template <typename FloatType>
void Runtime<FloatType>::processQueuedEvents(typename GraphNode<FloatType>::EventHandler& handler)
{
    if (auto* sequence = getPublishedSequence())
        sequence->processQueuedEvents(handler);
}

// Until a first sequence is adopted, the output buffers are left as the caller passed them.
template <typename FloatType>
void Runtime<FloatType>::process(BlockContext<FloatType> const& context)
{
    // Adopt the newest sequence; the older ones only lose a reference the pool outlives.
    SequencePtr newest;
    SequencePtr popped;
    while (sequenceQueue.pop(popped)) {
        // With A, B and C queued, A and B are released unplayed and C is kept. On the first pass
        // newest is still empty, so releaseToPool is handed an empty pointer.
        releaseToPool(newest);
        newest = std::move(popped);
    }
    if (newest) {
        releaseToPool(audioSequence);
        audioSequence = std::move(newest);
        // Release order lets a thread that loads the pointer with acquire see the finished
        // sequence behind it.
        publishedSequence.store(audioSequence.get(), std::memory_order_release);
    }
    if (audioSequence)
        audioSequence->process(context);
}

// The member templates are defined in this source file, so other sources can link only against the
// double version.
template class Runtime<double>;

} // namespace elem
