// "sampleseq", "sampleseq2" and their "mc." forms: a buffer placed on a timeline by a sparse sequence,
// its playhead derived from the time input so that jumps in time move the playhead with them.
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include "elem/nodes/media/ConfigHandOff.h"
#include "elem/nodes/media/NodeSupport.h"
#include "elem/nodes/media/Properties.h"

namespace elem::nodes::media {

namespace {

constexpr double kMaxDuration = 9.0e15;
constexpr double kMaxShift = 48.0;  // semitones either way
constexpr double kMinStretch = 0.25;
constexpr double kMaxStretch = 4.0;

struct SequenceConfig {
    std::shared_ptr<SharedResource> buffer;
    std::vector<SequenceStep> steps;
    double duration = 0.0;
    double pitchRatio = 1.0;
    double stretch = 1.0;

    void release() { buffer.reset(); }
};

class SampleSequenceNode final : public GraphNode<double> {
public:
    SampleSequenceNode(NodeId id, double sr, int bs, bool multichannelIn, bool shiftsIn)
        : GraphNode<double>(id, sr, bs), multichannel(multichannelIn), shifts(shiftsIn),
          grainLength(std::max<std::size_t>(64, 2 * static_cast<std::size_t>(std::lround(sr * 0.02))))
    {
    }

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value) override
    {
        SharedResourceMap none;
        return setProperty(key, value, none);
    }

    // Control thread.
    int setProperty(std::string const& key, js::Value const& value, SharedResourceMap& resources) override
    {
        int rc = ReturnCode::Ok;
        if (key == "path")
            rc = readBuffer(value, resources, path, buffer);
        else if (key == "seq")
            rc = readSequence(value, steps);
        else if (key == "duration")
            rc = readNumber(value, 0.0, kMaxDuration, duration);
        else if (key == "shift" && shifts)
            rc = readNumber(value, -kMaxShift, kMaxShift, shift);
        else if (key == "stretch" && shifts)
            rc = readNumber(value, kMinStretch, kMaxStretch, stretch);
        else if (key == "channels" && multichannel)
            rc = readCount(value, 1, kMaxChannels, channels);
        else
            return GraphNode<double>::setProperty(key, value);
        if (rc != ReturnCode::Ok)
            return rc;
        publish();
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread.
    void process(Context const& context) override
    {
        if (resetPending.exchange(false, std::memory_order_acq_rel)) {
            lastStep = -1;
            grainPhase = 0;
        }
        SequenceConfig const* config = handOff.adopt();
        zeroOutputs(context);
        double const* time = childAt(context, 0);
        if (time == nullptr || config == nullptr || !config->buffer || config->duration <= 0.0)
            return;
        std::size_t const outputs =
            std::min(context.numOutputChannels, multichannel ? config->buffer->numChannels() : std::size_t{1});
        double const length = static_cast<double>(config->buffer->numSamples());
        for (std::size_t i = 0; i < context.numSamples; ++i) {
            double const t = time[i];
            std::ptrdiff_t const step = stepAt(config->steps, t);
            bool const sounding = step >= 0 && isHigh(config->steps[static_cast<std::size_t>(step)].value);
            if (!sounding) {
                lastStep = -1;
                advanceGrains();
                continue;
            }
            double const since = t - config->steps[static_cast<std::size_t>(step)].time;
            double const playhead = since / (config->duration * config->stretch) * length;
            if (shifts)
                renderGrains(*config, context, outputs, i, step, playhead, length);
            else
                for (std::size_t c = 0; c < outputs; ++c)
                    context.outputData[c][i] = readLinear(config->buffer->getChannelData(c), playhead);
            lastStep = step;
            lastPlayhead = playhead;
        }
    }

    // Any thread: takes effect at the start of the next block.
    void reset() override { resetPending.store(true, std::memory_order_release); }

    // Control thread.
    void processEvents(EventHandler&) override { handOff.retry(); }

private:
    // Two overlapping grains under sin^2 windows that sum to one. Each grain starts where the playhead
    // is and reads onward at the pitch ratio, so time follows the playhead while pitch follows the
    // shift. With no shift and no stretch the grains read exactly at the playhead.
    void renderGrains(SequenceConfig const& config, Context const& context, std::size_t outputs, std::size_t i,
                      std::ptrdiff_t step, double playhead, double length) noexcept
    {
        bool const jumped = step != lastStep || !(std::abs(playhead - lastPlayhead) <= static_cast<double>(grainLength));
        std::array<double, 2> positions{};
        std::array<double, 2> weights{};
        for (std::size_t k = 0; k < 2; ++k) {
            std::size_t const phase = (grainPhase + k * grainLength / 2) % grainLength;
            if (jumped)
                anchors[k] = playhead - config.pitchRatio * static_cast<double>(phase);
            else if (phase == 0)
                anchors[k] = playhead;
            positions[k] = anchors[k] + config.pitchRatio * static_cast<double>(phase);
            double const s = std::sin(std::numbers::pi * static_cast<double>(phase) / static_cast<double>(grainLength));
            weights[k] = s * s;
        }
        advanceGrains();
        if (!(playhead >= 0.0) || playhead >= length)
            return;
        for (std::size_t c = 0; c < outputs; ++c) {
            auto const data = config.buffer->getChannelData(c);
            context.outputData[c][i] = weights[0] * readLinear(data, positions[0]) + weights[1] * readLinear(data, positions[1]);
        }
    }

    void advanceGrains() noexcept { grainPhase = (grainPhase + 1) % grainLength; }

    void publish()
    {
        auto config = handOff.prepare();
        config->buffer = buffer;
        config->steps = steps;
        config->duration = duration;
        config->pitchRatio = std::exp2(shift / 12.0);
        config->stretch = stretch;
        handOff.publish(std::move(config));
    }

    bool const multichannel;
    bool const shifts;
    std::size_t const grainLength;

    // Control thread only.
    std::string path;
    std::shared_ptr<SharedResource> buffer;
    std::vector<SequenceStep> steps;
    double duration = 0.0;
    double shift = 0.0;
    double stretch = 1.0;
    std::size_t channels = 1;

    ConfigHandOff<SequenceConfig> handOff;
    std::atomic<bool> resetPending{false};

    // Rendering thread only.
    std::ptrdiff_t lastStep = -1;
    double lastPlayhead = 0.0;
    std::size_t grainPhase = 0;
    std::array<double, 2> anchors{};
};

template <bool Multichannel, bool Shifts>
std::shared_ptr<GraphNode<double>> makeSequence(NodeId id, double sr, int bs)
{
    return std::make_shared<SampleSequenceNode>(id, sr, bs, Multichannel, Shifts);
}

}  // namespace

std::vector<NodeKind> sampleSequenceKinds()
{
    return {
        {"sampleseq", makeSequence<false, false>},
        {"sampleseq2", makeSequence<false, true>},
        {"mc.sampleseq", makeSequence<true, false>},
        {"mc.sampleseq2", makeSequence<true, true>},
    };
}

}  // namespace elem::nodes::media
