#pragma once

#include <functional>
#include <memory>

#include "elem/GraphNode.h"

namespace elem {

// What the registry holds for each kind: makes a node of the kind. Called on the control thread.
template <typename FloatType>
using NodeFactory = std::function<std::shared_ptr<GraphNode<FloatType>>(NodeId id, double sampleRate, int blockSize)>;

} // namespace elem
