/*
 * Drives one engine block by block on the calling thread and copies its output buffers to the
 * caller, as doubles for whole blocks or narrowed to float for a frame count. Both paths check the
 * size limit before touching the engine, then hold a floating-point environment guard while the
 * blocks run.
 */
#include "audiohost/OfflineRender.h"

#include <algorithm>
#include <cstring>

#include "audiohost/FloatEnvironment.h"

namespace tavrin::host {

OfflineRender::OfflineRender(double sampleRate, std::uint64_t outputs)
    : host(0, sampleRate, 0, std::min(outputs, kMaxOutputs), nullptr)
{
}

bool OfflineRender::render(std::uint64_t blocks, double* const* outputs, std::uint64_t outputCount)
{
    if (blocks > kMaxBlocks)
        return false;
    FloatEnvironmentGuard environment;
    // Counted at most once per call, however many blocks follow.
    if (environment.corrected())
        environmentCorrections.fetch_add(1, std::memory_order_relaxed);
    // Null outputs leave no channels to copy, but the blocks are still rendered and the engine
    // moves on.
    auto const channels = outputs == nullptr ? 0 : std::min(outputCount, host.outputs);
    auto const* engineOut = host.outputBuffers();
    for (std::uint64_t b = 0; b < blocks; ++b) {
        host.renderBlock(nullptr, 0);
        for (std::uint64_t j = 0; j < channels; ++j)
            if (outputs[j] != nullptr)
                std::memcpy(outputs[j] + b * EngineHost::kBlockFrames, engineOut[j],
                            EngineHost::kBlockFrames * sizeof(double));
    }
    return true;
}

bool OfflineRender::process(float* const* outputs, std::uint64_t outputCount, std::uint64_t frames)
{
    if (frames > kMaxFrames)
        return false;
    FloatEnvironmentGuard environment;
    if (environment.corrected())
        environmentCorrections.fetch_add(1, std::memory_order_relaxed);
    auto const channels = outputs == nullptr ? 0 : std::min(outputCount, host.outputs);
    auto const* engineOut = host.outputBuffers();
    for (std::uint64_t at = 0; at < frames; at += EngineHost::kBlockFrames) {
        host.renderBlock(nullptr, 0);
        // For 300 frames the copies are 128, 128 and 44. The third block is rendered whole, so the
        // next call starts with a fresh block, not with the 84 samples left over.
        auto const n = std::min<std::uint64_t>(EngineHost::kBlockFrames, frames - at);
        for (std::uint64_t j = 0; j < channels; ++j)
            if (outputs[j] != nullptr)
                std::transform(engineOut[j], engineOut[j] + n, outputs[j] + at,
                               [](double s) { return static_cast<float>(s); });
    }
    return true;
}

EngineStats OfflineRender::stats() const noexcept
{
    EngineStats s;
    s.environmentCorrections = environmentCorrections.load(std::memory_order_relaxed);
    return s;
}

} // namespace tavrin::host
