// Adding node kinds to a runtime's registry: the first registration of a name wins, later ones are
// dropped without a word.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "elem/GraphNode.h"

namespace tavrin {

// Control thread. True when the kind was added; false, with the factory dropped, when the name was taken.
template <typename Runtime, typename Factory>
bool addKindIfFree(Runtime& runtime, std::string const& name, Factory&& factory)
{
    if (runtime.factories.find(name) != runtime.factories.end())
        return false;
    runtime.factories.emplace(name, std::forward<Factory>(factory));
    return true;
}

// Control thread: a kind whose nodes are made from (id, sampleRate, blockSize) alone.
template <typename Node, typename Runtime>
bool registerPlainKind(Runtime& runtime, std::string const& name)
{
    return addKindIfFree(runtime, name,
                         [](elem::NodeId id, double sampleRate, int blockSize) -> std::shared_ptr<elem::GraphNode<double>> {
                             return std::make_shared<Node>(id, sampleRate, blockSize);
                         });
}

// Control thread: one of the pure-operation node kinds.
template <typename Node, typename Runtime>
bool registerPureNode(Runtime& runtime, std::string const& name)
{
    return registerPlainKind<Node>(runtime, name);
}

} // namespace tavrin
