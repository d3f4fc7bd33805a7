#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "elem/GraphNode.h"

namespace elem::nodes {

using NodeFactory = std::function<std::shared_ptr<GraphNode<double>>(NodeId, double sampleRate, int blockSize)>;

// Any number of children.
inline constexpr std::size_t kAnyChildren = std::numeric_limits<std::size_t>::max();

struct NodeKind {
    std::string name;
    NodeFactory factory;
    // The children a node of the kind takes: with fewer it renders silence on every output and raises
    // no events, as the library's nodes do.
    std::size_t children = 0;
    // The children it reads: any past these are ignored (a comparison of three compares the first two).
    std::size_t readsAtMost = kAnyChildren;
};

// Each family file contributes its kinds here; the registry orders them.
std::vector<NodeKind> coreKinds();   // math, signal, sequencing, delay, filter and timing kinds
std::vector<NodeKind> mediaKinds();  // sample, table, oscillator, analysis, convolution and FFT kinds

}  // namespace elem::nodes
