// "convolve": convolution of its child with an impulse response taken from a shared buffer named by
// the "path" property (its first channel).
#include <atomic>
#include <memory>
#include <string>

#include "elem/nodes/media/ConfigHandOff.h"
#include "elem/nodes/media/NodeSupport.h"
#include "elem/nodes/media/PartitionedConvolver.h"
#include "elem/nodes/media/Properties.h"

namespace elem::nodes::media {

namespace {

// A prepared convolver is large (spectra of every partition), so the pool keeps few.
struct ConvolverConfig {
    TwoStageConvolver convolver;
    std::shared_ptr<SharedResource> buffer;

    void release()
    {
        convolver.release();
        buffer.reset();
    }
};

class ConvolveNode final : public GraphNode<double> {
public:
    using GraphNode<double>::GraphNode;

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        SharedResourceMap none;
        return setProperty(key, value, none);
    }

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value, SharedResourceMap& resources) override
    {
        if (key != "path")
            return GraphNode<double>::setProperty(key, value);
        std::string name;
        std::shared_ptr<SharedResource> buffer;
        if (int const rc = readBuffer(value, resources, name, buffer); rc != ReturnCode::Ok)
            return rc;
        if (buffer && buffer->numSamples() == 0)
            return ReturnCode::InvalidPropertyValue;
        auto config = handOff.prepare();
        if (buffer) {
            auto const ir = buffer->getChannelData(0);
            config->convolver.prepare(ir.data(), ir.size());
        } else {
            config->convolver.release();
        }
        config->buffer = std::move(buffer);
        handOff.publish(std::move(config));
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread. A new impulse response starts from silence.
    void process(Context const& context) override
    {
        ConvolverConfig* config = handOff.adopt();
        bool const clear = resetPending.exchange(false, std::memory_order_acq_rel);
        if (config != nullptr && (clear || config != adopted))
            config->convolver.clear();
        adopted = config;
        zeroOutputs(context);
        double const* in = childAt(context, 0);
        if (in == nullptr || config == nullptr || context.numOutputChannels == 0)
            return;
        config->convolver.process(in, context.outputData[0], context.numSamples);
    }

    // Any thread: takes effect at the start of the next block.
    void reset() override { resetPending.store(true, std::memory_order_release); }

    // Control thread.
    void processEvents(EventHandler&) override { handOff.retry(); }

private:
    ConfigHandOff<ConvolverConfig> handOff;
    std::atomic<bool> resetPending{false};
    // Rendering thread only.
    ConvolverConfig* adopted = nullptr;
};

}  // namespace

std::vector<NodeKind> convolutionKinds()
{
    return {
        {"convolve", [](NodeId id, double sr, int bs) { return std::make_shared<ConvolveNode>(id, sr, bs); }},
    };
}

}  // namespace elem::nodes::media
