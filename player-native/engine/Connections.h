#pragma once

#include <cstddef>

#include "elem/GraphNode.h"

namespace elem {

// One appendChild seen from the parent: which child, and which of its output channels.
struct InletConnection {
    NodeId source = 0;
    std::size_t channel = 0;
};

// The same appendChild seen from the child: which parent reads which of its output channels.
struct OutletConnection {
    NodeId target = 0;
    std::size_t channel = 0;
};

} // namespace elem
