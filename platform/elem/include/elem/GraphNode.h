#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "elem/BlockEvents.h"
#include "elem/ReturnCode.h"
#include "elem/SharedResource.h"
#include "elem/Value.h"

namespace elem {

using NodeId = std::int64_t;

// What a node's process receives for one block.
template <typename FloatType>
struct BlockContext {
    // One pointer per input channel (one per child, in child order).
    FloatType const* const* inputData = nullptr;
    std::size_t numInputChannels = 0;
    FloatType* const* outputData = nullptr;
    std::size_t numOutputChannels = 0;
    std::size_t numSamples = 0;
    // The engine passes a pointer to its std::int64_t sample clock (time of the block's first sample).
    void* userData = nullptr;
    bool active = false;
    BlockEvents const* inputEvents = nullptr;
    BlockEvents* outputEvents = nullptr;
};

// The node interface every node kind implements.
template <typename FloatType>
class GraphNode {
public:
    using PropertyMap = std::unordered_map<std::string, js::Value>;
    using EventHandler = std::function<void(std::string const& type, js::Value payload)>;

    GraphNode(NodeId id, double sampleRateIn, int blockSizeIn)
        : nodeId(id), sampleRate(sampleRateIn), blockSize(blockSizeIn)
    {
    }

    virtual ~GraphNode() = default;

    // Control thread. The base stores the value under the key and accepts it.
    virtual int setProperty(std::string const& key, js::Value const& value)
    {
        props.insert_or_assign(key, value);
        return ReturnCode::Ok;
    }

    // Control thread. The form the runtime calls; kinds that read named resources override it.
    virtual int setProperty(std::string const& key, js::Value const& value, SharedResourceMap& resources)
    {
        (void)resources;
        return setProperty(key, value);
    }

    // Rendering thread, once per block.
    virtual void process(BlockContext<FloatType> const& context) = 0;

    // Control thread, while process may run on the rendering thread: hands queued events to handler.
    virtual void processEvents(EventHandler& handler) { (void)handler; }

    // Any thread: back to the initial running state.
    virtual void reset() {}

    NodeId getId() const noexcept { return nodeId; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getBlockSize() const noexcept { return blockSize; }

    // Control thread.
    PropertyMap const& getProperties() const noexcept { return props; }

    // Control thread. The stored value, or fallback when nothing is stored under key; a stored value
    // of another kind throws std::bad_variant_access.
    template <typename T>
    T getPropertyWithDefault(std::string const& key, T const& fallback) const
    {
        auto it = props.find(key);
        if (it == props.end())
            return fallback;
        return it->second.template get<T>();
    }

protected:
    NodeId nodeId;
    PropertyMap props;
    double sampleRate;
    int blockSize;
};

} // namespace elem
