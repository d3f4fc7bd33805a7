// "sampleseq", "sampleseq2" and their "mc." forms: a buffer placed on a timeline by a sparse sequence,
// its playhead derived from the time input so that jumps in time move the playhead with them.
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
#include "elem/nodes/media/TimeStretcher.h"
#include "elem/nodes/media/VoiceGain.h"

namespace elem::nodes::media {

namespace {

constexpr double kMaxDuration = 9.0e15;
constexpr double kMaxShift = 48.0;  // semitones either way
constexpr double kMinStretch = 0.25;
constexpr double kMaxStretch = 4.0;

// A playhead that moves more than this many buffer samples away from where its rate would take it has
// jumped: the sounding stretched voice fades out and a new one fades in at the new place.
constexpr double kJumpTolerance = 1.0;

// Direct voices read whole samples at the buffer's own speed from the whole sample below the playhead,
// as the library's do, whatever speed the time input and the duration give; one whose sample is this
// far from the playhead's is restarted there.
constexpr double kDriftLimit = 16.0;

// The "mc." forms fade their voices over 8 ms, the single-channel ones over 50 samples.
constexpr double kMultichannelFadeSeconds = 0.008;

// Frames a stretched voice feeds its stretcher at a time, and frames it takes back at most.
constexpr std::size_t kFeedFrames = 256;
constexpr std::size_t kReadyFrames = 2 * kFeedFrames;

// Stretched voices are heard this late, 5,000 samples at 48 kHz: the latency the library's own
// stretcher gives "sampleseq2", which programs written for it are timed against. Ours is fed ahead
// from the buffer and would sound at once.
constexpr double kStretchLatencySeconds = 5000.0 / 48000.0;

// The library's "sampleseq2" passes its unstretched voices through its stretcher too: they are heard
// this late, 5,760 samples at 48 kHz, and otherwise as "sampleseq" plays them.
constexpr double kDirectLatencySeconds = 5760.0 / 48000.0;

struct SequenceConfig {
    std::shared_ptr<SharedResource> buffer;
    std::vector<SequenceStep> steps;
    double duration = 0.0;
    double pitchRatio = 1.0;
    double stretch = 1.0;
    // Counts the buffers set (the same one again included) and the durations changed: either silences
    // the voices at once, as the library's rebuilt reader does.
    std::uint64_t readerGeneration = 0;
    // Counts the lists set, the same one again included.
    std::uint64_t listGeneration = 0;

    // Without a shift or a stretch, voices read the buffer at the playhead itself.
    bool stretches() const noexcept { return pitchRatio != 1.0 || stretch != 1.0; }

    void release() { buffer.reset(); }
};

// The two voices' stretchers and their staging, made on the control thread for a channel count.
struct StretchSet {
    struct Lane {
        std::unique_ptr<TimeStretcher> stretcher;
        std::vector<std::vector<float>> ready;  // per channel, kReadyFrames
        std::vector<float*> readyPointers;
    };
    std::array<Lane, 2> lanes;
    std::vector<std::vector<float>> feed;  // per channel, kFeedFrames
    std::vector<float const*> feedPointers;
    std::size_t channels = 0;
    // Rendering thread: the stretched voices' sum of the current frame, and the line that delays it
    // by the latency, per channel.
    std::vector<float> frame;
    std::vector<std::vector<float>> latency;
    std::size_t latencyAt = 0;
    // The same for the direct voices, whose line is there with or without the stretching library.
    std::size_t directChannels = 0;
    std::vector<float> directFrame;
    std::vector<std::vector<float>> directLatency;
    std::size_t directAt = 0;

    void build(std::size_t channelCount, double sampleRate)
    {
        directChannels = channelCount;
        auto const directDelay =
            std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kDirectLatencySeconds * sampleRate)));
        directFrame.assign(channelCount, 0.0f);
        directLatency.assign(channelCount, std::vector<float>(directDelay, 0.0f));
        directAt = 0;
        channels = channelCount;
        auto const delay = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kStretchLatencySeconds * sampleRate)));
        for (Lane& lane : lanes) {
            lane.stretcher = std::make_unique<TimeStretcher>(channels, sampleRate, kFeedFrames);
            // Without the stretching library, voices read the buffer directly.
            if (!lane.stretcher->usable()) {
                releaseStretchers();
                return;
            }
            lane.ready.assign(channels, std::vector<float>(kReadyFrames, 0.0f));
            lane.readyPointers.assign(channels, nullptr);
            for (std::size_t c = 0; c < channels; ++c)
                lane.readyPointers[c] = lane.ready[c].data();
        }
        feed.assign(channels, std::vector<float>(kFeedFrames, 0.0f));
        feedPointers.assign(channels, nullptr);
        for (std::size_t c = 0; c < channels; ++c)
            feedPointers[c] = feed[c].data();
        frame.assign(channels, 0.0f);
        latency.assign(channels, std::vector<float>(delay, 0.0f));
        latencyAt = 0;
    }

    // Rendering thread: adds each channel's frame of a line's length ago to output frame i and takes the
    // channel's current frame in.
    static void delayThrough(Context const& context, std::size_t outputs, std::size_t i, std::size_t count,
                             std::vector<std::vector<float>>& line, std::size_t& at, std::vector<float>& now) noexcept
    {
        for (std::size_t c = 0; c < count; ++c) {
            float& slot = line[c][at];
            if (c < outputs)
                context.outputData[c][i] += static_cast<double>(slot);
            slot = now[c];
            now[c] = 0.0f;
        }
        if (++at == line.front().size())
            at = 0;
    }

    // Rendering thread: the stretched voices' frame through their latency.
    void delayFrame(Context const& context, std::size_t outputs, std::size_t i) noexcept
    {
        delayThrough(context, outputs, i, channels, latency, latencyAt, frame);
    }

    // Rendering thread: the direct voices' frame through theirs.
    void delayDirectFrame(Context const& context, std::size_t outputs, std::size_t i) noexcept
    {
        delayThrough(context, outputs, i, directChannels, directLatency, directAt, directFrame);
    }

    // Rendering thread: forgets what the line holds.
    void silence() noexcept
    {
        for (auto& line : latency)
            std::fill(line.begin(), line.end(), 0.0f);
        std::fill(frame.begin(), frame.end(), 0.0f);
        latencyAt = 0;
        for (auto& line : directLatency)
            std::fill(line.begin(), line.end(), 0.0f);
        std::fill(directFrame.begin(), directFrame.end(), 0.0f);
        directAt = 0;
    }

    void releaseStretchers()
    {
        for (Lane& lane : lanes)
            lane = Lane{};
        feed.clear();
        feedPointers.clear();
        frame.clear();
        latency.clear();
        channels = 0;
    }

    // Control thread: what a free set still holds.
    void release()
    {
        releaseStretchers();
        directFrame.clear();
        directLatency.clear();
        directChannels = 0;
    }
};

struct SequenceVoice {
    SingleVoiceGain level;
    double position = 0.0;  // the buffer sample read next (direct voices: a whole one)
    double rate = 1.0;      // buffer samples per output sample, kept while the voice fades out (1 when direct)
    bool sounding = false;
    bool started = false;  // has played since the voices were last cleared
    bool stretched = false;
    bool rateGuessed = false;  // started before the time input had moved: re-primed once it has
    // Stretched voices: the next buffer position fed to the stretcher, its tempo, and the frames taken
    // back but not yet played.
    double feedPosition = 0.0;
    double tempo = 0.0;
    std::size_t readyAt = 0;
    std::size_t readyCount = 0;
};

class SampleSequenceNode final : public GraphNode<double> {
public:
    SampleSequenceNode(NodeId id, double sr, int bs, bool multichannelIn, bool shiftsIn)
        : GraphNode<double>(id, sr, bs),
          multichannel(multichannelIn),
          shifts(shiftsIn),
          fadeStep(multichannel ? static_cast<float>(1.0 / (kMultichannelFadeSeconds * sr)) : SingleVoiceGain::kStep)
    {
        if (shifts)
            publishStretchers();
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
        std::size_t const channelsBefore = stretchedChannels();
        if (key == "path") {
            rc = readBuffer(value, resources, path, buffer);
            if (rc == ReturnCode::Ok)
                ++readerGeneration;
        }
        else if (key == "seq") {
            // The library's mc. forms refuse an empty list; the single-channel forms take it.
            std::vector<SequenceStep> read;
            rc = readTimedValues(value, TimedValueRules{}, read);
            if (rc == ReturnCode::Ok && multichannel && read.empty())
                rc = ReturnCode::InvalidPropertyValue;
            if (rc == ReturnCode::Ok) {
                steps = std::move(read);
                ++listGeneration;
            }
        }
        else if (key == "duration") {
            // A voice of no length is refused, as the library refuses it; any longer one is taken, and
            // held at a length no voice reaches the end of.
            double wanted = 0.0;
            rc = readFinite(value, wanted);
            if (rc == ReturnCode::Ok && !(wanted > 0.0))
                rc = ReturnCode::InvalidPropertyValue;
            if (rc == ReturnCode::Ok) {
                wanted = std::min(wanted, kMaxDuration);
                readerGeneration += wanted != duration;
                duration = wanted;
            }
        }
        else if (key == "shift" && shifts) {
            // The library takes any shift; ours stretches four octaves either way at most.
            rc = readFinite(value, shift);
            shift = std::clamp(shift, -kMaxShift, kMaxShift);
        }
        else if (key == "stretch" && shifts)
            rc = readNumber(value, kMinStretch, kMaxStretch, stretch);
        else if (key == "channels" && multichannel)
            rc = readChannels(value, 1, kMaxChannels, channels);
        else
            return GraphNode<double>::setProperty(key, value);
        if (rc != ReturnCode::Ok)
            return rc;
        publish();
        if (shifts && stretchedChannels() != channelsBefore)
            publishStretchers();
        return GraphNode<double>::setProperty(key, value);
    }

    // Rendering thread. The voice that follows the playhead reads where the time input puts it; a new
    // step, a jump in time, or the playhead leaving the buffer fades it out (it plays on at its rate
    // meanwhile) and, where something should sound, fades a new voice in.
    void process(Context const& context) override
    {
        bool const resetting = resetPending.exchange(false, std::memory_order_acq_rel);
        if (resetting) {
            voices = {};
            following = -1;
            previousTime = std::numeric_limits<double>::quiet_NaN();
            rateKnown = false;
        }
        SequenceConfig const* config = handOff.adopt();
        if (config != nullptr && config->readerGeneration != adoptedGeneration) {
            // The first configuration with a buffer and a duration builds the reader; a later one
            // rebuilds it.
            readerRebuilt = readerBuilt;
            readerBuilt = readerBuilt || (config->buffer && config->duration > 0.0);
            adoptedGeneration = config->readerGeneration;
            for (SequenceVoice& voice : voices)
                voice = SequenceVoice{};
            following = -1;
        }
        if (shifts) {
            bool changed = false;
            StretchSet* const adopted = stretchHandOff.adopt(&changed);
            if (changed) {
                // Voices cannot carry their streams over to stretchers of another channel count.
                for (SequenceVoice& voice : voices)
                    if (voice.stretched)
                        voice = SequenceVoice{};
                stretchers = adopted;
                lineHolds = false;
            }
        }
        if (config != nullptr && config->listGeneration != adoptedList) {
            adoptedList = config->listGeneration;
            // It restarts the voice that follows a step, and ends the silence of a rebuilt reader's.
            listChanged = listChanged || following >= 0;
            silencedStep = kNoStep;
        }
        zeroOutputs(context);
        double const* time = childAt(context, 0);
        bool const silent = time == nullptr || config == nullptr || !config->buffer || config->duration <= 0.0;
        if ((resetting || silent) && lineHolds) {
            stretchers->silence();
            lineHolds = false;
        }
        if (silent) {
            following = -1;
            for (SequenceVoice& voice : voices)
                voice = SequenceVoice{};
            return;
        }
        // An empty list (which only the single-channel kinds take) silences the output and holds the
        // voices where they are, as the library's does: a list set again later goes on from there.
        if (!shifts && config->steps.empty())
            return;
        std::size_t const outputs =
            std::min(context.numOutputChannels, multichannel ? config->buffer->numChannels() : std::size_t{1});
        double const length = static_cast<double>(config->buffer->numSamples());
        // The duration spans the buffer from its first sample to its last.
        double const scale = (length - 1.0) / (config->duration * config->stretch);
        bool const stretchedMode =
            shifts && config->stretches() && stretchers != nullptr && stretchers->channels > 0;
        // Direct voices read the time at the block's first frame only: a step starts or ends at the
        // first block that begins at or after its time, and the voices play on within the block.
        // Stretched ones read it at every frame.
        bool const oncePerBlock = !stretchedMode;
        bool const delaying = stretchers != nullptr && stretchers->channels > 0;
        bool const delayingDirect = stretchers != nullptr && stretchers->directChannels > 0;
        lineHolds = lineHolds || delaying || delayingDirect;
        for (std::size_t i = 0; i < context.numSamples; ++i) {
            if (i == 0 || !oncePerBlock)
                readTime(*config, time[i], scale, length, stretchedMode);
            for (std::size_t v = 0; v < voices.size(); ++v)
                renderVoice(*config, context, outputs, i, v, delayingDirect);
            if (delaying)
                stretchers->delayFrame(context, outputs, i);
            if (delayingDirect)
                stretchers->delayDirectFrame(context, outputs, i);
        }
        framesSinceTime = oncePerBlock ? static_cast<double>(context.numSamples) : 1.0;
    }

    // Any thread: takes effect at the start of the next block.
    void reset() override { resetPending.store(true, std::memory_order_release); }

    // Control thread.
    void processEvents(EventHandler&) override
    {
        handOff.retry();
        if (shifts)
            stretchHandOff.retry();
    }

private:
    // The time input at one frame: starts, follows or ends the voice the sequence calls for there.
    void readTime(SequenceConfig const& config, double t, double scale, double length, bool stretchedMode) noexcept
    {
        bool const jumped = trackRate((t - previousTime) * scale / framesSinceTime);
        bool const stood = t == previousTime;
        previousTime = t;
        std::ptrdiff_t const step = stepAt(config.steps, t);
        // Direct voices place the playhead as the library does, through the fraction of the duration gone,
        // which rounds apart from the product with the scale at whole samples.
        double const since = step >= 0 ? t - config.steps[static_cast<std::size_t>(step)].time : 0.0;
        double playhead = stretchedMode ? since * scale : since / config.duration * (length - 1.0);
        // The library's direct voices read an infinite playhead (an infinite time's) at the buffer's first
        // sample, and start there again at every block.
        bool const endless = !stretchedMode && playhead == std::numeric_limits<double>::infinity();
        if (endless)
            playhead = 0.0;
        // A direct voice's step sounds on past the buffer's end: its voice, restarted there, reads nothing.
        bool const audible = step >= 0 && isHigh(config.steps[static_cast<std::size_t>(step)].value) &&
                             playhead >= 0.0 && (!stretchedMode || playhead < length - 1.0);
        // After the reader was rebuilt, the step it finds, if the time was in it before, stays silent
        // until another one comes, or until the time is at the step's own start again; a step the time
        // has just come into starts as any new step does.
        if (readerRebuilt) {
            readerRebuilt = false;
            silencedStep = step == lastStep ? step : kNoStep;
        }
        lastStep = step;
        if (step != silencedStep || (audible && playhead == 0.0))
            silencedStep = kNoStep;
        if (audible && step == silencedStep)
            return;
        if (audible) {
            SequenceVoice const& now = voices[current];
            // Also a jump: the playhead moving away from where the voice was heading, as when the
            // duration or the stretch changes under it, or a direct voice drifting from the playhead.
            bool const strayed = stretchedMode
                                     ? jumped || !(std::fabs(playhead - now.position) <= kJumpTolerance)
                                     : endless || !(std::fabs(std::trunc(playhead) - now.position) < kDriftLimit);
            // A new list restarts the voice as a new step does, at the first reading that sounds.
            if (step != following || strayed || now.stretched != stretchedMode || listChanged)
                startVoice(config, playhead, stretchedMode);
            else
                follow(config, voices[current], playhead);
            listChanged = false;
            following = step;
        } else if (following >= 0) {
            voices[current].level.target = 0.0f;
            following = -1;
            // Time before the first step leaves the voice to fade out on its own: a later step starts
            // in the other one.
            if (step < 0 && !stretchedMode)
                current ^= 1u;
        } else if (stood && step >= 0 && !stretchedMode &&
                   (voices[current ^ 1u].started || stillSounding(config, voices[current]))) {
            // While the time stands still in a silent step, the library fades its voice out again at
            // every reading and takes the other one as the voice to start next, once both have played or
            // while this one still fades: the voice a later step starts in, and the gain it starts from
            // (one stopped at the buffer's end holds its gain), alternate with those readings.
            current ^= 1u;
        }
    }

    // A direct voice still heard: sounding, and not stopped at the buffer's end.
    static bool stillSounding(SequenceConfig const& config, SequenceVoice const& voice) noexcept
    {
        return voice.sounding && voice.position < static_cast<double>(config.buffer->numSamples());
    }

    // Follows the playhead's per-sample movement; true when it jumped. A delta more than the tolerance
    // away from the last steady one is a jump and leaves that rate as it was.
    bool trackRate(double delta) noexcept
    {
        if (!std::isfinite(delta))
            return false;
        if (!rateKnown) {
            if (delta < 0.0)
                return true;
            rate = delta;
            rateKnown = true;
            return false;
        }
        if (std::fabs(delta - rate) > kJumpTolerance)
            return true;
        rate = delta;
        return false;
    }

    void startVoice(SequenceConfig const& config, double playhead, bool stretchedMode) noexcept
    {
        // A new step or a restart while a step sounds fades this voice out and starts the other; a step
        // after silence starts again in the voice last started, from the gain it kept.
        if (following >= 0) {
            voices[current].level.target = 0.0f;
            current ^= 1u;
        } else if (stretchedMode)
            current ^= 1u;
        SequenceVoice& voice = voices[current];
        // The gain carries on from where it was, so a voice cut short mid-fade does not jump.
        voice.level.target = 1.0f;
        voice.sounding = true;
        voice.started = true;
        voice.stretched = stretchedMode;
        if (!stretchedMode) {
            // Started past the buffer's end, it starts at the end, where the playhead coming back is
            // measured from.
            voice.position = std::min(std::trunc(playhead), static_cast<double>(config.buffer->numSamples()));
            voice.rate = 1.0;
            voice.rateGuessed = false;
            return;
        }
        voice.position = playhead;
        // Before the time input has moved, guess the buffer's own speed under the stretch.
        voice.rate = rateKnown ? rate : 1.0 / config.stretch;
        voice.rateGuessed = !rateKnown;
        prime(config, voice, playhead);
    }

    // Starts the voice's stretcher afresh at the playhead.
    void prime(SequenceConfig const& config, SequenceVoice& voice, double playhead) noexcept
    {
        TimeStretcher& stretcher = *stretchers->lanes[current].stretcher;
        stretcher.clear();
        voice.feedPosition = playhead;
        voice.readyAt = 0;
        voice.readyCount = 0;
        voice.tempo = voice.rate / config.pitchRatio;
        stretcher.setTempo(voice.tempo);
    }

    void follow(SequenceConfig const& config, SequenceVoice& voice, double playhead) noexcept
    {
        // A direct voice keeps its own count of whole samples.
        if (!voice.stretched)
            return;
        voice.position = playhead;
        bool const guessWasWrong = voice.rateGuessed && rateKnown && rate != voice.rate;
        if (rateKnown) {
            voice.rate = rate;
            voice.rateGuessed = false;
        }
        // A stretcher started at a guessed tempo has already consumed its first sequence at that tempo;
        // one sample in, the voice is still silent, so starting over costs nothing audible.
        if (guessWasWrong) {
            prime(config, voice, playhead);
            return;
        }
        double const tempo = voice.rate / config.pitchRatio;
        if (std::fabs(tempo - voice.tempo) > 1e-6 * std::fabs(voice.tempo)) {
            voice.tempo = tempo;
            stretchers->lanes[current].stretcher->setTempo(tempo);
        }
    }

    void renderVoice(SequenceConfig const& config, Context const& context, std::size_t outputs, std::size_t i,
                     std::size_t v, bool delayingDirect) noexcept
    {
        SequenceVoice& voice = voices[v];
        if (!voice.sounding)
            return;
        // A direct voice that has read the buffer's last sample is silent from there and keeps its gain,
        // which a voice started later in its place starts from. The "mc." forms' voice counts on in
        // silence, so the playhead is measured against where it would be; the single-channel one stops.
        if (!voice.stretched && !(voice.position < static_cast<double>(config.buffer->numSamples()))) {
            if (multichannel)
                voice.position += voice.rate;
            else
                voice.sounding = false;
            return;
        }
        float const gain = voice.level.gain;
        if (voice.stretched) {
            StretchSet::Lane& lane = stretchers->lanes[v];
            if (voice.readyAt == voice.readyCount)
                refill(config, voice, lane);
            if (voice.readyAt < voice.readyCount) {
                for (std::size_t c = 0; c < stretchers->channels; ++c)
                    stretchers->frame[c] += lane.ready[c][voice.readyAt] * gain;
                ++voice.readyAt;
            }
        } else if (delayingDirect) {
            std::size_t const channels =
                std::min(stretchers->directChannels, multichannel ? config.buffer->numChannels() : std::size_t{1});
            for (std::size_t c = 0; c < channels; ++c)
                stretchers->directFrame[c] +=
                    static_cast<float>(readLinear(config.buffer->getChannelData(c), voice.position)) * gain;
        } else {
            for (std::size_t c = 0; c < outputs; ++c)
                context.outputData[c][i] +=
                    static_cast<float>(readLinear(config.buffer->getChannelData(c), voice.position)) * gain;
        }
        voice.position += voice.rate;
        voice.level.advance(fadeStep);
        if (voice.level.faded())
            voice.sounding = false;
    }

    // Feeds the stretcher from the buffer, read at the pitch ratio so that the stretch brings the pitch
    // back to the shift asked for, until it has frames to give.
    void refill(SequenceConfig const& config, SequenceVoice& voice, StretchSet::Lane& lane) noexcept
    {
        TimeStretcher& stretcher = *lane.stretcher;
        std::size_t const channels = stretchers->channels;
        std::size_t const bufferChannels = config.buffer->numChannels();
        // Enough feeds for the slowest tempo's first output, bounded so a stalled stretcher cannot hang.
        for (int attempt = 0; attempt < 1024 && stretcher.available() == 0; ++attempt) {
            for (std::size_t c = 0; c < channels; ++c) {
                float* feed = stretchers->feed[c].data();
                if (c >= bufferChannels) {
                    std::fill(feed, feed + kFeedFrames, 0.0f);
                    continue;
                }
                auto const data = config.buffer->getChannelData(c);
                double position = voice.feedPosition;
                for (std::size_t f = 0; f < kFeedFrames; ++f, position += config.pitchRatio)
                    feed[f] = static_cast<float>(readLinear(data, position));
            }
            voice.feedPosition += config.pitchRatio * static_cast<double>(kFeedFrames);
            stretcher.put(stretchers->feedPointers.data(), kFeedFrames);
        }
        voice.readyCount = stretcher.take(lane.readyPointers.data(), kReadyFrames);
        voice.readyAt = 0;
    }

    void publish()
    {
        auto config = handOff.prepare();
        config->buffer = buffer;
        config->steps = steps;
        config->duration = duration;
        config->pitchRatio = std::exp2(shift / 12.0);
        config->stretch = stretch;
        config->readerGeneration = readerGeneration;
        config->listGeneration = listGeneration;
        handOff.publish(std::move(config));
    }

    // Control thread: stretchers for the channel count, made (and warmed up) here rather than on the
    // rendering thread.
    // "mc.sampleseq2" stretches every channel of its buffer, as the library's does, and more when
    // "channels" asks for more.
    std::size_t stretchedChannels() const noexcept
    {
        if (!multichannel)
            return 1;
        return std::max(channels, buffer ? buffer->numChannels() : std::size_t{1});
    }

    void publishStretchers()
    {
        std::size_t const count = stretchedChannels();
        auto set = stretchHandOff.prepare();
        set->build(count, sampleRate);
        stretchHandOff.publish(std::move(set));
    }

    bool const multichannel;
    bool const shifts;
    float const fadeStep;  // the voices' gain step per sample

    // Control thread only.
    std::string path;
    std::shared_ptr<SharedResource> buffer;
    std::vector<SequenceStep> steps;
    double duration = 0.0;
    double shift = 0.0;
    double stretch = 1.0;
    std::size_t channels = 1;
    std::uint64_t readerGeneration = 0;
    std::uint64_t listGeneration = 0;

    ConfigHandOff<SequenceConfig> handOff;
    ConfigHandOff<StretchSet> stretchHandOff;
    std::atomic<bool> resetPending{false};

    // Rendering thread only.
    std::array<SequenceVoice, 2> voices{};
    unsigned current = 0;
    std::uint64_t adoptedGeneration = 0;
    std::uint64_t adoptedList = 0;
    bool listChanged = false;  // a list was set under a following voice since the last reading that sounded
    bool readerBuilt = false;
    bool readerRebuilt = false;
    static constexpr std::ptrdiff_t kNoStep = -2;
    std::ptrdiff_t silencedStep = kNoStep;  // a step (or -1, none) that starts no voice
    std::ptrdiff_t lastStep = kNoStep;  // the step (or -1, none) the time was in at the last reading
    std::ptrdiff_t following = -1;  // the step the current voice follows, or -1
    double previousTime = std::numeric_limits<double>::quiet_NaN();
    double framesSinceTime = 1.0;  // output frames between the last two readings of the time input
    double rate = 1.0;
    bool rateKnown = false;
    StretchSet* stretchers = nullptr;
    bool lineHolds = false;  // the stretchers' latency line may hold sound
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
