#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "elem/GraphNode.h"
#include "elem/Value.h"
#include "engine/KindRegistration.h"
#include "ops/ReadNumbers.h"
#include "state/AcquireIdentities.h"
#include "state/StateRegistry.h"

namespace tavrin::testing {

// "fixture.counter": counts blocks in a state slot named by its "identities" (one number), outputting the
// count. It follows the slot rules every stateful node follows: roll over at first use in a block,
// continue from the committed value, publish at the end.
class CounterNode : public elem::GraphNode<double> {
public:
    CounterNode(elem::NodeId id, double sampleRate, int blockSize, std::shared_ptr<StateRegistry> registryIn)
        : GraphNode(id, sampleRate, blockSize), registry(std::move(registryIn))
    {
    }

    // Control thread. Slots are set before the node joins a sequence, as kernel nodes hand them over.
    int setProperty(std::string const& key, elem::js::Value const& value) override
    {
        if (key == "identities") {
            std::vector<double> ids;
            if (!readNumbers(value, ids, 1) || ids.size() != 1)
                return elem::ReturnCode::InvalidPropertyValue;
            if (!acquireIdentities<1>(ids.data(), slots, *registry).empty())
                return elem::ReturnCode::InvalidPropertyValue;
        }
        return GraphNode::setProperty(key, value);
    }
    using GraphNode::setProperty;

    // Rendering thread.
    void process(elem::BlockContext<double> const& ctx) override
    {
        double count = 0.0;
        if (auto* slot = slots[0].get()) {
            slot->rollOver(registry->blockEpoch());
            count = (slot->valid ? slot->value : 0.0) + 1.0;
            slot->publish(count);
        }
        for (std::size_t c = 0; c < ctx.numOutputChannels; ++c)
            for (std::size_t i = 0; i < ctx.numSamples; ++i)
                ctx.outputData[c][i] = count;
    }

private:
    std::shared_ptr<StateRegistry> registry;
    std::array<std::shared_ptr<StateSlot>, 1> slots;
};

// Control thread: registers "fixture.counter" with the engine's registry, as the kernel kinds register.
template <typename Runtime>
void registerCounterKind(Runtime& runtime, std::shared_ptr<StateRegistry> const& registry)
{
    addKindIfFree(runtime, "fixture.counter",
                  [registry](elem::NodeId id, double sampleRate, int blockSize) -> std::shared_ptr<elem::GraphNode<double>> {
                      return std::make_shared<CounterNode>(id, sampleRate, blockSize, registry);
                  });
}

} // namespace tavrin::testing
