// 8,192 interleaved stereo frames shared by one producer and one reader that keep their own positions
// (frame position p lives at index p mod 8,192). Samples are relaxed atomics: a reader that the producer
// laps copies stale audio, never undefined data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrin::host {

class StereoFrameRing {
public:
    static constexpr std::uint64_t kFrames = 8192;

    StereoFrameRing() : samples(new std::atomic<float>[kFrames * 2]())
    {
        for (std::uint64_t i = 0; i < kFrames * 2; ++i)
            samples[i].store(0.0f, std::memory_order_relaxed);
    }

    // Producer: frames interleaved frames written from position at.
    void write(std::uint64_t at, float const* interleaved, std::uint64_t frames) noexcept
    {
        for (std::uint64_t k = 0; k < frames; ++k) {
            auto const i = ((at + k) % kFrames) * 2;
            samples[i].store(interleaved[2 * k], std::memory_order_relaxed);
            samples[i + 1].store(interleaved[2 * k + 1], std::memory_order_relaxed);
        }
    }

    // Reader: frames from position at, left into left and right into right.
    void read(std::uint64_t at, float* left, float* right, std::uint64_t frames) const noexcept
    {
        for (std::uint64_t k = 0; k < frames; ++k) {
            auto const i = ((at + k) % kFrames) * 2;
            left[k] = samples[i].load(std::memory_order_relaxed);
            right[k] = samples[i + 1].load(std::memory_order_relaxed);
        }
    }

private:
    std::unique_ptr<std::atomic<float>[]> samples;
};

} // namespace tavrin::host
