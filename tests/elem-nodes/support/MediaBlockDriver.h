#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "elem/GraphNode.h"

namespace elem::testing::media {

// Calls a node's process block by block from buffers made up front, so that the call itself
// allocates nothing: what an allocation counter sees around `run` is the node's own doing.
class MediaBlockDriver {
public:
    MediaBlockDriver(std::size_t numInputs, std::size_t numOutputs, std::size_t blockSize)
        : inputs(numInputs, std::vector<double>(blockSize, 0.0)), outputs(numOutputs, std::vector<double>(blockSize, 0.0)),
          inPtrs(numInputs), outPtrs(numOutputs)
    {
        for (std::size_t c = 0; c < numInputs; ++c)
            inPtrs[c] = inputs[c].data();
        for (std::size_t c = 0; c < numOutputs; ++c)
            outPtrs[c] = outputs[c].data();
        context.inputData = inPtrs.data();
        context.numInputChannels = numInputs;
        context.outputData = outPtrs.data();
        context.numOutputChannels = numOutputs;
        context.numSamples = blockSize;
        context.userData = &clock;
        context.active = true;
    }

    void run(GraphNode<double>& node)
    {
        node.process(context);
        clock += static_cast<std::int64_t>(context.numSamples);
    }

    std::vector<std::vector<double>> inputs;
    std::vector<std::vector<double>> outputs;

private:
    std::vector<double const*> inPtrs;
    std::vector<double*> outPtrs;
    BlockContext<double> context;
    std::int64_t clock = 0;
};

}  // namespace elem::testing::media
