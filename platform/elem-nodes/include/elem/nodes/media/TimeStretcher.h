#pragma once

#include <cstddef>
#include <memory>

namespace elem::nodes::media {

// Changes the tempo of a stream of planar float frames without changing its pitch. Made (and its buffers
// grown) on the control thread; every other call is for the rendering thread and allocates nothing as long
// as each put stays within `maxFrames`.
class TimeStretcher {
public:
    TimeStretcher(std::size_t channels, double sampleRate, std::size_t maxFrames);
    ~TimeStretcher();
    TimeStretcher(TimeStretcher const&) = delete;
    TimeStretcher& operator=(TimeStretcher const&) = delete;

    // Tempo limits: input frames consumed per output frame.
    static constexpr double kMinTempo = 1.0 / 16.0;
    static constexpr double kMaxTempo = 8.0;

    // False when the stretching library could not be loaded: the stretcher then never gives frames.
    bool usable() const noexcept;
    std::size_t channels() const noexcept { return channelCount; }
    std::size_t maxFrames() const noexcept { return frameLimit; }

    // Drops everything buffered, so the next frames put start a new stream.
    void clear() noexcept;
    // Clamped to [kMinTempo, kMaxTempo].
    void setTempo(double tempo) noexcept;
    // frames <= maxFrames(); channel c's frames at in[c].
    void put(float const* const* in, std::size_t frames) noexcept;
    // Frames ready to take.
    std::size_t available() const noexcept;
    // Up to `frames` ready frames into out[c]; returns how many.
    std::size_t take(float* const* out, std::size_t frames) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::size_t channelCount;
    std::size_t frameLimit;
};

}  // namespace elem::nodes::media
