// Adapts an audio device callback of any length to the mixer: chunks of at most 1,024 frames, each with its
// own presentation time and the captured live input, rendered planar and interleaved when the device wants it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiohost/HostMixer.h"

namespace tavrin::host {

class DeviceRender {
public:
    static constexpr std::uint64_t kChunkFrames = 1024;

    // Control thread: allocates every buffer the device thread will use.
    DeviceRender(std::shared_ptr<HostMixer> mixer, std::uint64_t channels, double sampleRate);

    // Device thread: frames × channels interleaved samples starting at device time deviceTimeNs.
    void renderInterleaved(float* buffer, std::uint64_t frames, std::int64_t deviceTimeNs) noexcept;
    // Device thread: one pointer per device channel (null ones skipped).
    void renderPlanar(float* const* outputs, std::uint64_t outputCount, std::uint64_t frames,
                      std::int64_t deviceTimeNs) noexcept;
    // Device thread: straight into the caller's buffers; more than 1,024 frames go as several chunks.
    void renderChunk(float* const* outputs, std::uint64_t outputCount, std::uint64_t frames,
                     std::int64_t timeNs) noexcept;
    // Device thread.
    void reportUnderruns(std::uint64_t count) noexcept;

    HostMixer& hostMixer() noexcept { return *mixer; }

private:
    std::int64_t chunkTime(std::int64_t deviceTimeNs, std::uint64_t offset) const noexcept;
    void renderOne(float* const* outputs, std::uint64_t outputCount, std::uint64_t n, std::int64_t timeNs) noexcept;

    std::shared_ptr<HostMixer> mixer;
    std::uint64_t channels;
    double sampleRate;
    std::vector<float> planar;
    std::vector<float*> planarChannels;
    std::vector<float*> outputPointers;
    std::vector<float> liveScratch;
    std::array<float*, 2> liveScratchChannels{};
    std::array<float const*, LiveInput::kInputPointers> liveInputs{};
};

} // namespace tavrin::host
