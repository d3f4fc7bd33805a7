/*
 * Looks up node factories by name in one map, filled on the first lookup from the library's core
 * list, its media list and a root entry.
 */
#include "engine/LibraryKinds.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "elem/nodes/Kinds.h"
#include "engine/RootNode.h"

namespace elem {

namespace {

constexpr char const* kUnknownLibraryKind = "the audio runtime library has no node kind named ";

using FactoryMap = std::unordered_map<std::string, NodeFactory<double>>;

// Built once: the library's lists make every factory afresh, and the factories hold nothing.
FactoryMap const& libraryFactories()
{
    static FactoryMap const factories = [] {
        FactoryMap map;
        // emplace keeps an entry already there, so a core kind wins over a media kind of the same
        // name, and root is added only if neither list has it.
        for (auto& kind : nodes::coreKinds())
            map.emplace(kind.name, std::move(kind.factory));
        for (auto& kind : nodes::mediaKinds())
            map.emplace(kind.name, std::move(kind.factory));
        map.emplace("root", [](NodeId id, double sampleRate, int blockSize) -> std::shared_ptr<GraphNode<double>> {
            return std::make_shared<RootNode<double>>(id, sampleRate, blockSize);
        });
        return map;
    }();
    return factories;
}

} // namespace

NodeFactory<double> libraryKindFactory(std::string_view name)
{
    auto const& factories = libraryFactories();
    auto it = factories.find(std::string(name));
    if (it == factories.end())
        throw std::logic_error(std::string(kUnknownLibraryKind) + std::string(name));
    // Returns a copy, so the shared map stays unchanged whatever the caller does with it.
    return it->second;
}

} // namespace elem
