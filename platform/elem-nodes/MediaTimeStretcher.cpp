// TimeStretcher on SoundTouch: channels go in groups of at most 16, one SoundTouch instance each, all fed
// the same frame counts and tempo so their outputs stay frame-aligned.
#include "elem/nodes/media/TimeStretcher.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace elem::nodes::media {

namespace {

// SoundTouch takes up to 16 channels, but its anti-alias filter only fewer than 16.
constexpr std::size_t kGroupChannels = 8;

}  // namespace

struct TimeStretcher::Impl {
    struct Group {
        soundtouch::SoundTouch stretch;
        std::size_t first = 0;
        std::size_t count = 0;
    };
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<float> interleaved;  // maxFrames * 16, reused by put and take
};

TimeStretcher::TimeStretcher(std::size_t channels, double sampleRate, std::size_t maxFramesIn)
    : impl(std::make_unique<Impl>()), channelCount(std::max<std::size_t>(1, channels)),
      frameLimit(std::max<std::size_t>(1, maxFramesIn))
{
    auto const rate = static_cast<unsigned>(std::clamp(std::lround(sampleRate), 1000L, 384000L));
    for (std::size_t first = 0; first < channelCount; first += kGroupChannels) {
        auto group = std::make_unique<Impl::Group>();
        group->first = first;
        group->count = std::min(kGroupChannels, channelCount - first);
        group->stretch.setSampleRate(rate);
        group->stretch.setChannels(static_cast<unsigned>(group->count));
        impl->groups.push_back(std::move(group));
    }
    // Input frames per put, times the most output frames a put can make at the slowest tempo.
    impl->interleaved.resize(frameLimit * kGroupChannels * 2);
    // Grow every internal buffer here, at both ends of the tempo range and between, feeding as a player
    // does (a put whenever nothing is ready, then take what is), so the rendering thread never has to.
    std::vector<float> silence(frameLimit, 0.0f);
    std::vector<float const*> in(channelCount, silence.data());
    std::vector<float> sink(2 * frameLimit);
    std::vector<float*> out(channelCount, sink.data());
    for (double tempo : {kMaxTempo, kMinTempo, 4.0, 1.0, 0.25}) {
        setTempo(tempo);
        std::size_t produced = 0;
        for (int puts = 0; puts < 4096 && produced < 64 * frameLimit; ++puts) {
            put(in.data(), frameLimit);
            while (std::size_t const got = take(out.data(), 2 * frameLimit))
                produced += got;
        }
        clear();
    }
}

TimeStretcher::~TimeStretcher() = default;

void TimeStretcher::clear() noexcept
{
    for (auto& group : impl->groups)
        group->stretch.clear();
}

void TimeStretcher::setTempo(double tempo) noexcept
{
    double const clamped = std::isfinite(tempo) ? std::clamp(tempo, kMinTempo, kMaxTempo) : 1.0;
    for (auto& group : impl->groups)
        group->stretch.setTempo(clamped);
}

void TimeStretcher::put(float const* const* in, std::size_t frames) noexcept
{
    frames = std::min(frames, frameLimit);
    float* buffer = impl->interleaved.data();
    for (auto& group : impl->groups) {
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t c = 0; c < group->count; ++c)
                buffer[f * group->count + c] = in[group->first + c][f];
        group->stretch.putSamples(buffer, static_cast<unsigned>(frames));
    }
}

std::size_t TimeStretcher::available() const noexcept
{
    std::size_t ready = static_cast<std::size_t>(-1);
    for (auto const& group : impl->groups)
        ready = std::min<std::size_t>(ready, group->stretch.numSamples());
    return ready;
}

std::size_t TimeStretcher::take(float* const* out, std::size_t frames) noexcept
{
    frames = std::min({frames, available(), impl->interleaved.size() / kGroupChannels});
    float* buffer = impl->interleaved.data();
    for (auto& group : impl->groups) {
        auto const got = group->stretch.receiveSamples(buffer, static_cast<unsigned>(frames));
        for (std::size_t f = 0; f < got; ++f)
            for (std::size_t c = 0; c < group->count; ++c)
                out[group->first + c][f] = buffer[f * group->count + c];
    }
    return frames;
}

}  // namespace elem::nodes::media
