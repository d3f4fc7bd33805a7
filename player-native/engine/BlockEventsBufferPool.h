#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "choc/containers/ObjectPointer.h"
#include "choc/containers/SmallVector.h"
#include "choc/memory/Pool.h"
#include "elem/BlockEvents.h"
#include "engine/Connections.h"

namespace elem {

// Output event lists of one render sequence, assigned at build time like the sample buffers: a list
// returns to the free stack once every parent has been assigned it. Control thread only.
class BlockEventsBufferPool {
public:
    using EventLists = choc::SmallVector<choc::ObjectPointer<BlockEvents>, 16>;

    struct AssignmentsMapValue {
        BlockEvents* events = nullptr;
        std::size_t remaining = 0;
    };

    // The node's output list; every distinct parent counts once, however many channels it reads.
    BlockEvents* produce(NodeId id, std::vector<OutletConnection> const& outlets)
    {
        std::vector<NodeId> parents;
        parents.reserve(outlets.size());
        for (auto const& outlet : outlets)
            parents.push_back(outlet.target);
        std::sort(parents.begin(), parents.end());
        auto const distinct = static_cast<std::size_t>(std::unique(parents.begin(), parents.end()) - parents.begin());

        BlockEvents* list = nullptr;
        if (!freeStack.empty()) {
            list = freeStack.back();
            freeStack.pop_back();
        } else {
            list = &memory.allocate<BlockEvents>();
            ++made;
        }
        assignments[id] = AssignmentsMapValue{list, distinct};
        return list;
    }

    // The children's lists, once per distinct child in ascending id order; throws std::out_of_range
    // for a child without a list.
    EventLists consume(std::vector<InletConnection> const& inlets)
    {
        std::vector<NodeId> sources;
        sources.reserve(inlets.size());
        for (auto const& inlet : inlets)
            sources.push_back(inlet.source);
        std::sort(sources.begin(), sources.end());
        sources.erase(std::unique(sources.begin(), sources.end()), sources.end());

        EventLists result;
        for (auto source : sources) {
            auto it = assignments.find(source);
            if (it == assignments.end())
                throw std::out_of_range("no event list is assigned to a child");
            result.push_back(it->second.events);
            if (it->second.remaining > 0 && --it->second.remaining == 0) {
                freeStack.push_back(it->second.events);
                assignments.erase(it);
            }
        }
        return result;
    }

    void clear() noexcept
    {
        assignments.clear();
        freeStack.clear();
        memory.reset();
    }

    std::size_t listsMade() const noexcept { return made; }

private:
    std::unordered_map<NodeId, AssignmentsMapValue> assignments;
    std::vector<BlockEvents*> freeStack;
    choc::memory::Pool memory{64 * 1024};
    std::size_t made = 0;
};

} // namespace elem
