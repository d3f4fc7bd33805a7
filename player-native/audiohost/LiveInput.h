// The mixer's ring of captured device input: a capture thread writes stereo frames, the device thread reads
// them once per chunk and hands them to the engines as input channels. Off until configured.
#pragma once

#include <atomic>
#include <cstdint>

#include "audiohost/StereoFrameRing.h"

namespace tavrin::host {

class LiveInput {
public:
    static constexpr std::uint64_t kFrames = StereoFrameRing::kFrames;
    static constexpr std::uint64_t kInputPointers = 16;

    // Control thread, before a producer starts: channels 1 or 2 from engine input firstChannel on.
    void configure(std::uint32_t channels, std::uint32_t firstChannel) noexcept;
    // Control thread, after the producer stopped (or failed to start).
    void turnOff() noexcept;

    // Producer (capture thread).
    void write(float const* interleaved, std::uint64_t frames) noexcept;
    void setLatencyFrames(std::uint64_t frames) noexcept { latencyFrames.store(frames, std::memory_order_relaxed); }
    void addCapturedFrames(std::uint64_t frames) noexcept { capturedFrames.fetch_add(frames, std::memory_order_relaxed); }
    void markLost() noexcept { lost.store(true, std::memory_order_relaxed); }

    // Device thread: fills scratch[0] and scratch[1] with frames (at most 8,192) of input and the 16 engine
    // input pointers; returns the channel count to hand to the mixer (0 when off).
    std::uint64_t read(float* const* scratch, std::uint64_t frames, float const** inputs) noexcept;

    // Any thread.
    std::uint64_t captured() const noexcept { return capturedFrames.load(std::memory_order_relaxed); }
    std::uint64_t overruns() const noexcept { return overrunFrames.load(std::memory_order_relaxed); }
    std::uint64_t underruns() const noexcept { return underrunFrames.load(std::memory_order_relaxed); }
    bool isLost() const noexcept { return lost.load(std::memory_order_relaxed); }
    // Device thread.
    bool isPriming() const noexcept { return priming; }

private:
    StereoFrameRing samples;
    // Producer stores, device thread loads.
    alignas(64) std::atomic<std::uint64_t> writePosition{0};
    // Device thread.
    alignas(64) std::uint64_t readPosition = 0;
    // Control thread stores last (release), device thread loads (acquire).
    std::atomic<std::uint64_t> config{0};
    std::atomic<std::uint64_t> startPosition{0};
    std::atomic<std::uint64_t> capturedFrames{0};
    std::atomic<std::uint64_t> latencyFrames{0};
    std::atomic<std::uint64_t> overrunFrames{0};
    std::atomic<std::uint64_t> underrunFrames{0};
    std::atomic<bool> lost{false};
    // Control thread.
    std::uint64_t configGeneration = 0;
    // Device thread.
    std::uint64_t seenGeneration = 0;
    bool priming = false;
};

} // namespace tavrin::host
