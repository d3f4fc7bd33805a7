// One engine rendered without a device or mixer, as fast as the caller asks: whole blocks as f64, or any
// number of frames as f32. Each call continues from where the engine's clock stopped.
#pragma once

#include <atomic>
#include <cstdint>

#include "audiohost/EngineHost.h"

namespace tavrin::host {

class OfflineRender {
public:
    static constexpr std::uint64_t kMaxOutputs = 64;
    static constexpr std::uint64_t kMaxBlocks = 4096;
    static constexpr std::uint64_t kMaxFrames = kMaxBlocks * EngineHost::kBlockFrames;

    // Outputs above 64 become 64.
    OfflineRender(double sampleRate, std::uint64_t outputs);

    // Calling thread: blocks × 128 samples to each pointer below the engine's outputs (null pointers are
    // skipped). False, with nothing rendered, above 4,096 blocks.
    bool render(std::uint64_t blocks, double* const* outputs, std::uint64_t outputCount);
    // Calling thread: frames samples as f32; the last block's surplus is dropped. False above 524,288 frames.
    bool process(float* const* outputs, std::uint64_t outputCount, std::uint64_t frames);

    // Any thread: only "environmentCorrections" is counted here.
    EngineStats stats() const noexcept;

    EngineHost host;

private:
    std::atomic<std::uint64_t> environmentCorrections{0};
};

} // namespace tavrin::host
