#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "choc/containers/SmallVector.h"
#include "choc/memory/Pool.h"
#include "engine/Connections.h"

namespace elem {

// Sample buffers of one render sequence, assigned at build time. A buffer returns to the free list
// once its last reader has been assigned, so a sequence needs about as many buffers as its graph is
// wide. Control thread only; the rendering thread just reads and writes the samples.
template <typename FloatType>
class FloatBufferPool {
public:
    using BufferList = choc::SmallVector<FloatType*, 16>;

    struct AssignmentsMapValue {
        FloatType* buffer = nullptr;
        std::size_t remaining = 0;
    };

    explicit FloatBufferPool(std::size_t blockSizeIn) : blockSize(blockSizeIn) {}

    // One buffer per output channel up to the highest channel any parent reads (at least one).
    BufferList produce(NodeId id, std::vector<OutletConnection> const& outlets)
    {
        std::size_t channels = 1;
        for (auto const& outlet : outlets)
            channels = std::max(channels, outlet.channel + 1);

        BufferList result;
        result.reserve(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            std::size_t readers = 0;
            for (auto const& outlet : outlets)
                readers += outlet.channel == c ? 1 : 0;
            FloatType* buffer = take();
            assignments[Key{id, c}] = AssignmentsMapValue{buffer, readers};
            result.push_back(buffer);
        }
        return result;
    }

    // The buffers that the inlets name, in inlet order; throws std::out_of_range for a missing one.
    BufferList consume(std::vector<InletConnection> const& inlets)
    {
        BufferList result;
        result.reserve(inlets.size());
        for (auto const& inlet : inlets) {
            auto it = assignments.find(Key{inlet.source, inlet.channel});
            if (it == assignments.end())
                throw std::out_of_range("no buffer is assigned to a child's output");
            result.push_back(it->second.buffer);
            if (it->second.remaining > 0 && --it->second.remaining == 0) {
                freeList.push_back(it->second.buffer);
                assignments.erase(it);
            }
        }
        return result;
    }

    // The buffer still assigned to (id, channel), or null.
    FloatType* find(NodeId id, std::size_t channel) const noexcept
    {
        auto it = assignments.find(Key{id, channel});
        return it == assignments.end() ? nullptr : it->second.buffer;
    }

    void clear() noexcept
    {
        assignments.clear();
        freeList.clear();
        memory.reset();
    }

    std::size_t buffersMade() const noexcept { return made; }

private:
    struct Key {
        NodeId id;
        std::size_t channel;
        bool operator==(Key const&) const = default;
    };

    struct KeyHash {
        std::size_t operator()(Key const& k) const noexcept
        {
            auto h = std::hash<NodeId>{}(k.id);
            return h ^ (k.channel + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
        }
    };

    FloatType* take()
    {
        if (!freeList.empty()) {
            FloatType* buffer = freeList.back();
            freeList.pop_back();
            return buffer;
        }
        ++made;
        return memory.allocateArray<FloatType>(blockSize);
    }

    std::size_t blockSize;
    std::size_t made = 0;
    std::unordered_map<Key, AssignmentsMapValue, KeyHash> assignments;
    std::vector<FloatType*> freeList;
    choc::memory::Pool memory;
};

} // namespace elem
