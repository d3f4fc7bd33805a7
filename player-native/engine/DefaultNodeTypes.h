#pragma once

#include <functional>
#include <memory>
#include <string>

#include "elem/GraphNode.h"
#include "engine/RootNode.h"

namespace elem {

template <typename FloatType>
using NodeFactory = std::function<std::shared_ptr<GraphNode<FloatType>>(NodeId id, double sampleRate, int blockSize)>;

// The kinds every runtime starts with, in registration order.
template <typename FloatType>
struct DefaultNodeTypes {
    template <typename Callback>
    static void forEach(Callback&& callback)
    {
        callback(std::string("root"), NodeFactory<FloatType>([](NodeId id, double sampleRate, int blockSize) {
                     return std::make_shared<RootNode<FloatType>>(id, sampleRate, blockSize);
                 }));
    }
};

} // namespace elem
