/*
 * Cuts a device callback into chunks that fit the preallocated buffers and has the mixer render
 * them one after another through renderOne. The three render calls differ in where the samples
 * land: renderInterleaved lets the mixer fill the internal planar buffer and then weaves it
 * together, while renderPlanar and renderChunk pass pointers into the caller's own buffers. They
 * share the scratch buffers and pointer arrays, so calls on one object must not overlap.
 */
#include "audiohost/DeviceRender.h"

#include <algorithm>
#include <cmath>

namespace tavrin::host {

DeviceRender::DeviceRender(std::shared_ptr<HostMixer> m, std::uint64_t channelCount, double rate)
    : mixer(std::move(m)), channels(channelCount), sampleRate(rate), planar(channelCount * kChunkFrames, 0.0f),
      outputPointers(channelCount, nullptr), liveScratch(2 * kChunkFrames, 0.0f)
{
    // These pointers go into planar's storage, so planar must not be resized after this.
    for (std::uint64_t c = 0; c < channels; ++c)
        planarChannels.push_back(planar.data() + c * kChunkFrames);
    liveScratchChannels = {liveScratch.data(), liveScratch.data() + kChunkFrames};
}

std::int64_t DeviceRender::chunkTime(std::int64_t deviceTimeNs, std::uint64_t offset) const noexcept
{
    // Written as a negation so that a NaN rate is caught along with zero and negative ones.
    if (!(sampleRate > 0.0))
        return deviceTimeNs;
    // Counting from the callback's start keeps rounding errors from adding up: offset 1,024 at
    // 48,000 Hz adds 21,333,333 ns.
    return deviceTimeNs + static_cast<std::int64_t>(static_cast<double>(offset) * 1e9 / sampleRate + 0.5);
}

void DeviceRender::renderOne(float* const* outputs, std::uint64_t outputCount, std::uint64_t n,
                             std::int64_t timeNs) noexcept
{
    // The read comes first because it fills the scratch and pointers that render takes; when it
    // yields no inputs, the mixer gets null.
    auto const k = mixer->liveInput.read(liveScratchChannels.data(), n, liveInputs.data());
    mixer->setPresentationTime(timeNs);
    mixer->render(k > 0 ? liveInputs.data() : nullptr, k, outputs, outputCount, n);
}

void DeviceRender::renderInterleaved(float* buffer, std::uint64_t frames, std::int64_t deviceTimeNs) noexcept
{
    for (std::uint64_t offset = 0; offset < frames; offset += kChunkFrames) {
        auto const n = std::min(kChunkFrames, frames - offset);
        renderOne(planarChannels.data(), channels, n, chunkTime(deviceTimeNs, offset));
        // Without a buffer the chunk has still been rendered and its live input read; just the
        // copy is left out.
        if (buffer == nullptr)
            continue;
        // With two channels, frame 1,024 of channel 1 goes to buffer[2049] and comes from
        // planar[1024], the second chunk's first frame.
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t c = 0; c < channels; ++c)
                buffer[(offset + i) * channels + c] = planar[c * kChunkFrames + i];
    }
}

void DeviceRender::renderPlanar(float* const* outputs, std::uint64_t outputCount, std::uint64_t frames,
                                std::int64_t deviceTimeNs) noexcept
{
    if (frames == 0)
        return;
    // outputPointers has one entry per device channel, so further caller outputs are left
    // untouched.
    auto const b = outputs == nullptr ? 0 : std::min(channels, outputCount);
    for (std::uint64_t offset = 0; offset < frames; offset += kChunkFrames) {
        auto const n = std::min(kChunkFrames, frames - offset);
        for (std::uint64_t c = 0; c < b; ++c)
            outputPointers[c] = outputs[c] != nullptr ? outputs[c] + offset : nullptr;
        renderOne(b > 0 ? outputPointers.data() : nullptr, b, n, chunkTime(deviceTimeNs, offset));
    }
}

void DeviceRender::renderChunk(float* const* outputs, std::uint64_t outputCount, std::uint64_t frames,
                               std::int64_t timeNs) noexcept
{
    // The live scratch holds 1,024 frames; a longer chunk goes as several, each timed from the first.
    if (frames <= kChunkFrames) {
        renderOne(outputs, outputs == nullptr ? 0 : outputCount, frames, timeNs);
        return;
    }
    if (outputs == nullptr)
        outputCount = 0;
    // The caller's pointer array may be longer than what this device has room to advance.
    auto const b = std::min<std::uint64_t>(outputCount, outputPointers.size());
    for (std::uint64_t offset = 0; offset < frames; offset += kChunkFrames) {
        auto const n = std::min(kChunkFrames, frames - offset);
        for (std::uint64_t c = 0; c < b; ++c)
            outputPointers[c] = outputs[c] != nullptr ? outputs[c] + offset : nullptr;
        renderOne(b > 0 ? outputPointers.data() : nullptr, b, n, chunkTime(timeNs, offset));
    }
}

void DeviceRender::reportUnderruns(std::uint64_t count) noexcept
{
    for (std::uint64_t i = 0; i < count; ++i)
        mixer->reportUnderrun();
}

} // namespace tavrin::host
