/*
 * Moves captured stereo frames from the capture thread to the device thread. The producer copies
 * frames into the ring and then publishes writePosition; the reader compares that with its own
 * readPosition and answers with silence, a skip forward or zero padding when the two sides drift
 * apart. A new configuration reaches the reader through the packed config word, whose generation
 * tells it to resynchronise.
 */
#include "audiohost/LiveInput.h"

#include <algorithm>

namespace tavrin::host {

void LiveInput::configure(std::uint32_t channels, std::uint32_t firstChannel) noexcept
{
    capturedFrames.store(0, std::memory_order_relaxed);
    // The latency starts again from zero here, so a producer has to report it after this call.
    latencyFrames.store(0, std::memory_order_relaxed);
    overrunFrames.store(0, std::memory_order_relaxed);
    underrunFrames.store(0, std::memory_order_relaxed);
    lost.store(false, std::memory_order_relaxed);
    startPosition.store(writePosition.load(std::memory_order_acquire), std::memory_order_relaxed);
    ++configGeneration;
    // Stored last with release, so a reader that sees this generation also sees the start
    // position. Generation 3, first channel 2 and 2 channels pack to 196608 + 512 + 2 = 197122.
    config.store(configGeneration * 65536 + (firstChannel & 0xFF) * 256 + (channels & 0xFF), std::memory_order_release);
}

void LiveInput::turnOff() noexcept
{
    ++configGeneration;
    config.store(configGeneration * 65536, std::memory_order_release);
}

void LiveInput::write(float const* interleaved, std::uint64_t frames) noexcept
{
    auto const at = writePosition.load(std::memory_order_relaxed);
    // An oversized write keeps only its newest kFrames, yet the position still advances by all of
    // them.
    auto const skip = frames > kFrames ? frames - kFrames : 0;
    samples.write(at + skip, interleaved + 2 * skip, frames - skip);
    writePosition.store(at + frames, std::memory_order_release);
}

std::uint64_t LiveInput::read(float* const* scratch, std::uint64_t frames, float const** inputs) noexcept
{
    auto const cfg = config.load(std::memory_order_acquire);
    auto const written = writePosition.load(std::memory_order_acquire);
    auto const generation = cfg >> 16;
    if (generation != seenGeneration) {
        seenGeneration = generation;
        // Skips frames from before the configuration; the cap at written keeps the unsigned
        // subtraction below from wrapping.
        readPosition = std::min(written, std::max(readPosition, startPosition.load(std::memory_order_relaxed)));
        priming = true;
    }
    auto const count = cfg & 0xFF;
    if (count == 0)
        return 0;

    auto const n = std::min(frames, kFrames);
    auto const available = written - readPosition;
    bool zeros = false;
    if (priming) {
        if (available >= n)
            priming = false;
        else
            zeros = true;
    }
    if (zeros) {
        std::fill(scratch[0], scratch[0] + n, 0.0f);
        std::fill(scratch[1], scratch[1] + n, 0.0f);
    } else {
        // With latency 100 and n 480 the cushion is 480, so more than 1440 waiting frames trigger
        // a jump to the newest 480.
        auto const cushion = std::max(latencyFrames.load(std::memory_order_relaxed), n);
        // More than the ring holds means the producer has lapped the reader: what lies at readPosition is
        // already overwritten, whatever the cushion says.
        if (available > n + 2 * cushion || available > kFrames) {
            overrunFrames.fetch_add(available - n, std::memory_order_relaxed);
            samples.read(written - n, scratch[0], scratch[1], n);
            readPosition = written;
        } else {
            auto const m = std::min(n, available);
            samples.read(readPosition, scratch[0], scratch[1], m);
            std::fill(scratch[0] + m, scratch[0] + n, 0.0f);
            std::fill(scratch[1] + m, scratch[1] + n, 0.0f);
            readPosition += m;
            if (m < n) {
                underrunFrames.fetch_add(n - m, std::memory_order_relaxed);
                // After a shortfall, silence follows until a whole chunk is waiting again.
                priming = true;
            }
        }
    }

    // A configuration naming channels past the 16 engine inputs is cut at the last one.
    auto const first = std::min<std::uint64_t>((cfg >> 8) & 0xFF, kInputPointers);
    // First channel 2 with count 2 gives 4: inputs 0 and 1 stay null, 2 and 3 point at scratch.
    auto const end = std::min<std::uint64_t>(first + count, kInputPointers);
    for (std::uint64_t c = 0; c < kInputPointers; ++c)
        inputs[c] = c >= first && c < end && c - first < 2 ? scratch[c - first] : nullptr;
    return end;
}

} // namespace tavrin::host
