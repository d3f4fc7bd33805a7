#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elem/GraphNode.h"

namespace elem::nodes {

using NodeFactory = std::function<std::shared_ptr<GraphNode<double>>(NodeId, double sampleRate, int blockSize)>;

struct NodeKind {
    std::string name;
    NodeFactory factory;
};

// Each family file contributes its kinds here; the registry orders them.
std::vector<NodeKind> coreKinds();   // math, signal, sequencing, delay, filter and timing kinds
std::vector<NodeKind> mediaKinds();  // sample, table, oscillator, analysis, convolution and FFT kinds

}  // namespace elem::nodes
