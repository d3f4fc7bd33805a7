#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "elem/GraphNode.h"
#include "engine/LibraryKinds.h"
#include "engine/MidiNoteNodes.h"
#include "engine/NodeFactory.h"
#include "engine/ParameterValueNode.h"

namespace elem {

// The kinds every runtime starts with, in registration order: the audio runtime library's, then the MIDI
// and parameter kinds.
template <typename FloatType>
struct DefaultNodeTypes {
    static_assert(std::is_same_v<FloatType, double>, "the library's node kinds are built for doubles");

    // Control thread: callback(name, factory) once per kind.
    template <typename Callback>
    static void forEach(Callback&& callback)
    {
        for (auto const name : kLibraryDefaultKinds)
            callback(std::string(name), libraryKindFactory(name));
        callback(std::string("midinotein"), factoryOf<MidiNoteInNode<FloatType>>());
        callback(std::string("midinoteallocate"), factoryOf<MidiNoteAllocateNode<FloatType>>());
        callback(std::string("midinoteunpack"), factoryOf<MidiNoteUnpackNode<FloatType>>());
        callback(std::string("midinoteshift"), factoryOf<MidiNoteShiftNode<FloatType>>());
        callback(std::string("param"), factoryOf<ParameterValueNode<FloatType>>());
    }

private:
    template <typename Node>
    static NodeFactory<FloatType> factoryOf()
    {
        return [](NodeId id, double sampleRate, int blockSize) -> std::shared_ptr<GraphNode<FloatType>> {
            return std::make_shared<Node>(id, sampleRate, blockSize);
        };
    }
};

} // namespace elem
