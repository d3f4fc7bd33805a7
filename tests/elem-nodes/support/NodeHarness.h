#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "elem/GraphNode.h"

namespace elem::testing {

// Drives one node block by block the way the runtime does: inputs are whole signals, one per child,
// cut into blocks; the sample clock advances by the block length.
class NodeHarness {
public:
    explicit NodeHarness(std::shared_ptr<GraphNode<double>> nodeIn, std::size_t blockSizeIn = 128)
        : node(std::move(nodeIn)), blockSize(blockSizeIn)
    {
    }

    int set(std::string const& key, js::Value const& value) { return node->setProperty(key, value, resources); }

    // Renders numSamples samples of numOutputs channels; shorter inputs are padded with their last value.
    std::vector<std::vector<double>> render(std::vector<std::vector<double>> const& inputs, std::size_t numSamples,
                                            std::size_t numOutputs = 1)
    {
        std::vector<std::vector<double>> out(numOutputs, std::vector<double>(numSamples, 0.0));
        std::vector<std::vector<double>> inBlocks(inputs.size(), std::vector<double>(blockSize));
        std::vector<std::vector<double>> outBlocks(numOutputs, std::vector<double>(blockSize));
        std::vector<double const*> inPtrs(inputs.size());
        std::vector<double*> outPtrs(numOutputs);
        for (std::size_t start = 0; start < numSamples; start += blockSize) {
            const std::size_t n = std::min(blockSize, numSamples - start);
            for (std::size_t c = 0; c < inputs.size(); ++c) {
                for (std::size_t i = 0; i < n; ++i) {
                    auto const& sig = inputs[c];
                    inBlocks[c][i] = sig.empty() ? 0.0 : sig[std::min(start + i, sig.size() - 1)];
                }
                inPtrs[c] = inBlocks[c].data();
            }
            for (std::size_t c = 0; c < numOutputs; ++c) outPtrs[c] = outBlocks[c].data();
            BlockContext<double> ctx;
            ctx.inputData = inPtrs.data();
            ctx.numInputChannels = inputs.size();
            ctx.outputData = outPtrs.data();
            ctx.numOutputChannels = numOutputs;
            ctx.numSamples = n;
            ctx.userData = &clock;
            ctx.active = true;
            node->process(ctx);
            for (std::size_t c = 0; c < numOutputs; ++c)
                std::copy(outBlocks[c].begin(), outBlocks[c].begin() + n, out[c].begin() + start);
            clock += static_cast<std::int64_t>(n);
        }
        return out;
    }

    // The events the node queued since the last call, as (type, payload).
    std::vector<std::pair<std::string, js::Value>> drainEvents()
    {
        std::vector<std::pair<std::string, js::Value>> events;
        GraphNode<double>::EventHandler handler = [&](std::string const& type, js::Value payload) {
            events.emplace_back(type, std::move(payload));
        };
        node->processEvents(handler);
        return events;
    }

    SharedResourceMap resources;
    std::shared_ptr<GraphNode<double>> node;
    std::size_t blockSize;
    std::int64_t clock = 0;
};

}  // namespace elem::testing
