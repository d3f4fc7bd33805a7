#pragma once

#include <cstddef>

namespace elem {

// Implemented by the tap-out kind. A render sequence calls it on the rendering thread after every root
// has rendered the block, for the tap-outs under roots that are active: the node then hands its last
// block to the tap it feeds, so every reader hears the block one block later, whatever the order.
class TapOutPublisher {
public:
    virtual ~TapOutPublisher() = default;
    virtual void publishTap(std::size_t numSamples) noexcept = 0;
};

} // namespace elem
