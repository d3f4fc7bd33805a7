// "table" and "mc.table": a buffer read at a normalised phase with linear interpolation.
#include <cmath>
#include <memory>
#include <string>

#include "elem/nodes/media/ConfigHandOff.h"
#include "elem/nodes/media/NodeSupport.h"
#include "elem/nodes/media/Properties.h"

namespace elem::nodes::media {

namespace {

// Plays sample data from a shared resource, using the first child's signal as the read position.
// Setting `path` on the control thread resolves a buffer and publishes it in a fresh config
// through `handOff`. `process` adopts a config at the start of a block and uses it for the whole
// block, so the rendering thread never touches the control thread's own `buffer` pointer.
struct TableConfig {
    std::shared_ptr<SharedResource> buffer;

    // Drops this config's share only; the node's own pointer or another config may still hold the
    // samples.
    void release() { buffer.reset(); }
};

class TableNode final : public GraphNode<double> {
public:
    TableNode(NodeId id, double sr, int bs, bool multichannelIn) : GraphNode<double>(id, sr, bs), multichannel(multichannelIn) {}

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        SharedResourceMap none;
        // With no resources supplied, `path` is resolved against an empty map.
        return setProperty(key, value, none);
    }

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value, SharedResourceMap& resources) override
    {
        int rc = ReturnCode::Ok;
        if (key == "path") {
            rc = readBuffer(value, resources, path, buffer);
            if (rc == ReturnCode::Ok) {
                auto config = handOff.prepare();
                config->buffer = buffer;
                handOff.publish(std::move(config));
            }
        } else if (key == "channels" && multichannel) {
            rc = readChannels(value, 1, kMaxChannels, channels);
        }
        // A rejected value returns here, before the base class sees it.
        if (rc != ReturnCode::Ok)
            return rc;
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread. Phase 0 reads the first sample and phase 1 the last; phases outside [0, 1] are
    // held at the ends, and a NaN phase reads that NaN, as the library's arithmetic passes it on.
    void process(Context const& context) override
    {
        TableConfig const* config = handOff.adopt();
        // Clearing first leaves silence on the early return below and on outputs the loop does not
        // reach.
        zeroOutputs(context);
        double const* phase = childAt(context, 0);
        if (phase == nullptr || config == nullptr || !config->buffer || config->buffer->numSamples() == 0)
            return;
        // With a two-channel buffer and four outputs, "mc.table" fills two and "table" one.
        std::size_t const outputs =
            std::min(context.numOutputChannels, multichannel ? config->buffer->numChannels() : std::size_t{1});
        // The empty-buffer return above keeps this subtraction from going below zero.
        double const last = static_cast<double>(config->buffer->numSamples() - 1);
        for (std::size_t c = 0; c < outputs; ++c) {
            auto const data = config->buffer->getChannelData(c);
            double* out = context.outputData[c];
            for (std::size_t i = 0; i < context.numSamples; ++i) {
                // Tested first because a NaN fails the comparison below and would read as phase 0.
                if (std::isnan(phase[i])) {
                    out[i] = phase[i];
                    continue;
                }
                double const p = phase[i] > 0.0 ? std::min(phase[i], 1.0) : 0.0;
                // With five samples `last` is 4, so phase 0.625 reads position 2.5, halfway
                // between samples 2 and 3.
                out[i] = readLinear(data, p * last);
            }
        }
    }

    // Control thread.
    void processEvents(EventHandler&) override { handOff.retry(); }

private:
    bool const multichannel;

    // Control thread only.
    std::string path;
    std::shared_ptr<SharedResource> buffer;
    std::size_t channels = 1;

    ConfigHandOff<TableConfig> handOff;
};

}  // namespace

std::vector<NodeKind> tableKinds()
{
    return {
        {"table", [](NodeId id, double sr, int bs) { return std::make_shared<TableNode>(id, sr, bs, false); }},
        {"mc.table", [](NodeId id, double sr, int bs) { return std::make_shared<TableNode>(id, sr, bs, true); }},
    };
}

}  // namespace elem::nodes::media
