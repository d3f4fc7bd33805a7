#pragma once

#include <vector>

#include "elem/nodes/Kinds.h"

// The core kinds by family; `coreKinds` puts them in registration order.
namespace elem::nodes::core {

std::vector<NodeKind> mathKinds();       // in, const, sr, the unary and binary math kinds
std::vector<NodeKind> signalKinds();     // phasor, sphasor, counter, accum, latch, maxhold, once, rand
std::vector<NodeKind> sequencerKinds();  // seq, seq2, sparseq, sparseq2
std::vector<NodeKind> delayKinds();      // delay, sdelay, z, tapIn, tapOut
std::vector<NodeKind> filterKinds();     // pole, env, biquad, prewarp, mm1p, svf, svfshelf
std::vector<NodeKind> timingKinds();     // metro, time

// Makes a factory for a node type constructed from (id, sampleRate, blockSize).
template <typename N>
NodeFactory factoryOf()
{
    return [](NodeId id, double sampleRate, int blockSize) -> std::shared_ptr<GraphNode<double>> {
        return std::make_shared<N>(id, sampleRate, blockSize);
    };
}

} // namespace elem::nodes::core
