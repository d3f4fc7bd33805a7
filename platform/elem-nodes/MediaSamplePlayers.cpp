// "sample" and "mc.sample": play a buffer on the rising edge of a trigger.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "elem/nodes/media/ConfigHandOff.h"
#include "elem/nodes/media/NodeSupport.h"
#include "elem/nodes/media/Properties.h"
#include "elem/nodes/media/VoiceGain.h"
#include "elem/nodes/TriggerEdges.h"

namespace elem::nodes::media {

namespace {

enum class PlayMode { Trigger, Gate, Loop };

int readPlayMode(js::Value const& value, PlayMode& out)
{
    std::string name;
    if (int const rc = readText(value, name); rc != ReturnCode::Ok)
        return rc;
    if (name == "trigger")
        out = PlayMode::Trigger;
    else if (name == "gate")
        out = PlayMode::Gate;
    else if (name == "loop")
        out = PlayMode::Loop;
    // Any other name leaves the mode as it was, as the library does.
    return ReturnCode::Ok;
}

constexpr double kMaxRate = 9.0e15;

// An offset in whole samples, as the library keeps it: in a 32-bit int, the fraction dropped toward 0, so
// that -0.5 is 0 and 2^31 is refused.
int readOffset(js::Value const& value, double& out)
{
    double wanted = 0.0;
    if (int const rc = readFinite(value, wanted); rc != ReturnCode::Ok)
        return rc;
    if (!(wanted > -1.0 && wanted < 2147483648.0))
        return ReturnCode::InvalidPropertyValue;
    out = std::trunc(wanted) + 0.0;
    return ReturnCode::Ok;
}

// Linear interpolation as the library's "sample" reads: the fraction and the arithmetic in single
// precision, the position itself in double, and the buffer read around from its end to its start (so the
// last sample leads toward the first, and a position past the end reads the buffer again). Negative
// positions read silence.
float readAround(std::span<float const> data, double position) noexcept
{
    if (!(position >= 0.0) || data.empty())
        return 0.0f;
    auto const i = static_cast<std::size_t>(position);
    float const frac = static_cast<float>(position - static_cast<double>(i));
    float const a = data[i % data.size()];
    if (frac == 0.0f)
        return a;
    float const b = data[(i + 1) % data.size()];
    float const rise = (b - a) * frac;
    return a + rise;
}

struct ChannelVoice {
    static constexpr double kStep = 1.0 / 192.0;

    double base = 0.0;      // the position at the block's start
    std::size_t read = 0;   // samples read in this block
    double start = 0.0;     // the region and whether it loops, as they were when the voice started
    double end = 0.0;
    bool loop = false;
    double gain = 0.0;
    double target = 0.0;
    bool sounding = false;

    void step() noexcept { gain = target > gain ? std::min(gain + kStep, target) : std::max(gain - kStep, target); }
};

struct SampleVoice {
    double position = 0.0;
    VoiceGain level;
    bool sounding = false;
};

// What the rendering thread plays; made on the control thread, never changed while published.
struct PlayerConfig {
    std::shared_ptr<SharedResource> buffer;
    PlayMode mode = PlayMode::Trigger;
    double start = 0.0;  // first sample of the region
    double end = 0.0;    // one past its last sample
    double rate = 1.0;
    std::uint64_t bufferChanges = 0;  // how often "path" has named another buffer

    void release() { buffer.reset(); }
};

class SamplePlayerNode final : public GraphNode<double> {
public:
    SamplePlayerNode(NodeId id, double sr, int bs, bool multichannelIn)
        : GraphNode<double>(id, sr, bs), multichannel(multichannelIn)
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
        if (key == "path") {
            // Any path set, even the buffer already played, silences the voices, as in the library.
            rc = readBuffer(value, resources, path, buffer);
            if (rc == ReturnCode::Ok)
                ++bufferChanges;
        } else if (key == "mode")
            rc = readPlayMode(value, mode);
        else if (key == "startOffset")
            rc = readOffset(value, startOffset);
        else if (key == "stopOffset")
            rc = readOffset(value, stopOffset);
        else if (key == "playbackRate") {
            // The library's "sample" takes a rate of any type (one that is not a number leaves the rate
            // as it was); its "mc.sample" refuses one that is not a number. Any number is taken, and one
            // past what a voice can step through held there.
            if (multichannel || value.isNumber()) {
                rc = readFinite(value, playbackRate);
                playbackRate = std::clamp(playbackRate, -kMaxRate, kMaxRate);
            }
        }
        else if (key == "channels" && multichannel) {
            // No channels is taken as one, as the library takes it.
            rc = readChannels(value, 0, kMaxChannels, channels);
            channels = std::max<std::size_t>(channels, 1);
        }
        else
            return GraphNode<double>::setProperty(key, value);
        if (rc != ReturnCode::Ok)
            return rc;
        publish();
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread. Two voices: a rising edge fades the sounding one out while a new one fades in
    // from the region's start, and a gate-off (gate and loop modes) fades the sounding one out, so the
    // output never steps.
    void process(Context const& context) override
    {
        if (resetPending.exchange(false, std::memory_order_acq_rel)) {
            voices = {};
            channelVoices = {};
            edges = {};
        }
        PlayerConfig const* config = handOff.adopt();
        // A new buffer silences what played the old one until the next rising edge, even with the
        // gate held.
        if (config != nullptr && config->bufferChanges != playedChanges) {
            playedChanges = config->bufferChanges;
            voices = {};
            channelVoices = {};
        }
        zeroOutputs(context);
        double const* trigger = childAt(context, 0);
        // Without a buffer the trigger is not read at all: a gate held high when the buffer comes
        // rises then, as in the library.
        if (trigger == nullptr || config == nullptr || !config->buffer)
            return;
        if (multichannel) {
            bool const playable = config != nullptr && config->buffer && config->end != config->start;
            processChannels(context, trigger, playable ? config : nullptr);
            return;
        }
        bool const ready = config != nullptr && config->buffer && config->buffer->numSamples() > 0;
        double const* rateIn = childAt(context, 1);
        for (std::size_t i = 0; i < context.numSamples; ++i) {
            double const previous = edges.last;
            bool const rose = edges.rose(trigger[i]);
            if (rose) {
                voices[current].level.target = 0.0f;
                current ^= 1u;
                // The new voice keeps the gain it had, so a voice cut short mid-fade does not jump.
                voices[current].level.target = 1.0f;
                voices[current].sounding = true;
                voices[current].position = ready ? config->start : 0.0;
            }
            if (trigger[i] < previous && (!ready || config->mode != PlayMode::Trigger))
                voices[current].level.target = 0.0f;
            if (!ready)
                continue;
            double const rate = rateIn != nullptr ? rateIn[i] : config->rate;
            // The voices are summed in single precision, as the library's are: where they cross, the
            // last bits are another node's edges.
            float sum = 0.0f;
            for (SampleVoice& voice : voices) {
                if (!voice.sounding)
                    continue;
                // "sample" reads the whole buffer around its position, below the region's start too
                // (a negative rate), and a loop starts again from the region's start once the
                // position passes its end. Outside the buffer's start and the region's end a voice
                // waits where it is, keeping its gain: a later rise starts it from that gain, and a
                // region moved past it plays on from there, as the library's does. Below the start
                // it waits for good, even if the rate turns back.
                if (voice.position < 0.0)
                    continue;
                if (voice.position >= config->end) {
                    if (config->mode != PlayMode::Loop)
                        continue;
                    voice.position = config->start;
                }
                sum += readAround(config->buffer->getChannelData(0), voice.position) * voice.level.gain;
                // The library steps by the rate in single precision. A rate that is not a number holds
                // the voice where it is: the library's position turns NaN and stays so.
                if (!std::isnan(rate))
                    voice.position += static_cast<float>(rate);
                // A fading voice ends after the sample it played below single precision's epsilon.
                if (voice.level.faded()) {
                    voice.sounding = false;
                    continue;
                }
                voice.level.advance(fadeStep);
            }
            context.outputData[0][i] = static_cast<double>(sum);
        }
    }

    // Any thread: takes effect at the start of the next block.
    void reset() override { resetPending.store(true, std::memory_order_release); }

    // Control thread.
    void processEvents(EventHandler&) override { handOff.retry(); }

private:
    // "mc.sample": each voice reads at its block's base position plus the samples it has read in the
    // block times the rate, the base moving on by those samples times the rate at the block's end, as
    // the library's does; its gain is a straight line in double precision, 1/192 a sample, in both
    // directions.
    void processChannels(Context const& context, double const* trigger, PlayerConfig const* config)
    {
        std::size_t const outputs =
            config != nullptr ? std::min(context.numOutputChannels, config->buffer->numChannels()) : 0;
        double const rate = config != nullptr ? config->rate : 0.0;
        for (ChannelVoice& voice : channelVoices)
            voice.read = 0;
        for (std::size_t i = 0; i < context.numSamples; ++i) {
            double const previous = edges.last;
            bool const rose = edges.rose(trigger[i]);
            bool const fell = trigger[i] < previous;
            if (rose) {
                channelVoices[current].target = 0.0;
                current ^= 1u;
                ChannelVoice& voice = channelVoices[current];
                voice.target = 1.0;
                voice.sounding = true;
                voice.base = config != nullptr ? config->start : 0.0;
                voice.read = 0;
                voice.start = voice.base;
                voice.end = config != nullptr ? config->end : 0.0;
                voice.loop = config != nullptr && config->mode == PlayMode::Loop;
            }
            if (fell && (config == nullptr || config->mode != PlayMode::Trigger))
                channelVoices[current].target = 0.0;
            if (config == nullptr)
                continue;
            for (ChannelVoice& voice : channelVoices) {
                if (!voice.sounding)
                    continue;
                // Past the end a loop reads at the start plus the remainder of the way from it over the
                // region's span, as the library's does: a region ending before it starts (a start
                // offset past the end's) loops over that span read forward from the start. A voice
                // keeps the region and the looping it started with, whatever the properties say
                // later; only a gate's fall follows the mode of the moment.
                // Past its end a voice that does not loop runs on in silence, its gain held: a negative
                // rate brings it back into its region.
                // A fade ends before the sample its gain would play below single precision's epsilon,
                // keeping what rounding left of its steps for the voice's next rise, as the library's
                // does: another node may read the voice as a trigger, where the last bit is an edge.
                if (voice.target == 0.0 && voice.gain < static_cast<double>(std::numeric_limits<float>::epsilon())) {
                    voice.sounding = false;
                    continue;
                }
                double position = voice.base + static_cast<double>(voice.read) * rate;
                if (position >= voice.end) {
                    if (!voice.loop) {
                        ++voice.read;
                        continue;
                    }
                    position = voice.start + std::fmod(position - voice.start, voice.end - voice.start);
                }
                ++voice.read;
                for (std::size_t c = 0; c < outputs; ++c)
                    context.outputData[c][i] +=
                        static_cast<double>(readClamped(config->buffer->getChannelData(c), position)) * voice.gain;
                voice.step();
            }
        }
        // A loop's base is brought back into its region at the block's end only.
        for (ChannelVoice& voice : channelVoices) {
            voice.base += static_cast<double>(voice.read) * rate;
            if (voice.loop && voice.base >= voice.end)
                voice.base = voice.start + std::fmod(voice.base - voice.start, voice.end - voice.start);
        }
    }

    // What "mc.sample" reads: the index truncated toward zero, so a position just below zero still
    // reads toward the second sample, and the last sample held past the buffer's end.
    static float readClamped(std::span<float const> data, double position) noexcept
    {
        if (!(position > -1.0) || position >= static_cast<double>(data.size()))
            return 0.0f;
        auto const i = static_cast<std::size_t>(static_cast<long long>(position));
        float const frac = static_cast<float>(position - static_cast<double>(i));
        float const a = data[i];
        float const b = data[std::min(i + 1, data.size() - 1)];
        float const rise = (b - a) * frac;
        return a + rise;
    }

    void publish()
    {
        auto config = handOff.prepare();
        config->buffer = buffer;
        config->mode = mode;
        std::size_t const length = buffer ? buffer->numSamples() : 0;
        config->start = std::floor(startOffset);
        config->end = std::max(0.0, static_cast<double>(length) - std::floor(stopOffset));
        // "mc.sample" lets a stop offset past its buffer's length put the end before the buffer's start:
        // silent in trigger and gate modes, and a loop reads forward from its start over that span.
        if (multichannel)
            config->end = static_cast<double>(length) - std::floor(stopOffset);
        config->rate = playbackRate;
        config->bufferChanges = bufferChanges;
        handOff.publish(std::move(config));
    }

    bool const multichannel;

    // Control thread only: the settings as the properties gave them.
    std::string path;
    std::shared_ptr<SharedResource> buffer;
    std::uint64_t bufferChanges = 0;
    PlayMode mode = PlayMode::Trigger;
    double startOffset = 0.0;
    double stopOffset = 0.0;
    double playbackRate = 1.0;
    std::size_t channels = 1;

    ConfigHandOff<PlayerConfig> handOff;
    std::atomic<bool> resetPending{false};

    float const fadeStep = VoiceGain::stepFor(sampleRate);

    // Rendering thread only.
    std::array<SampleVoice, 2> voices{};
    std::array<ChannelVoice, 2> channelVoices{};
    unsigned current = 0;
    TriggerRises edges;
    std::uint64_t playedChanges = 0;
};

}  // namespace

std::vector<NodeKind> samplePlayerKinds()
{
    return {
        {"sample", [](NodeId id, double sr, int bs) { return std::make_shared<SamplePlayerNode>(id, sr, bs, false); }},
        {"mc.sample", [](NodeId id, double sr, int bs) { return std::make_shared<SamplePlayerNode>(id, sr, bs, true); }},
    };
}

}  // namespace elem::nodes::media
