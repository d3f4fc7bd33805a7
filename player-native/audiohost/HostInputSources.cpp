/*
 * Carries audio between threads without locks, into the engines and out of them. Producers append
 * stereo frames to a ring; once per mixer piece the audio thread reads each open source into a
 * left and a right piece buffer and notes which engine inputs it feeds. In the other direction,
 * deliver copies an engine's block into the ring of each consumer that follows its slot, and take
 * hands the records out oldest first. Plain data is written before the release store that
 * publishes it, and the other side loads that atomic with acquire.
 */
#include "audiohost/HostInputSources.h"

#include <algorithm>

namespace tavrin::host {

// The state counter is odd while a stream is open and even while it is closed, so open and close
// must alternate, beginning with open.
void NetworkSourceRing::open() noexcept
{
    // Stored before the state changes, so a reader that sees the new state also sees where the
    // stream starts.
    startPosition.store(writePosition.load(std::memory_order_relaxed), std::memory_order_relaxed);
    streamState.fetch_add(1, std::memory_order_release);
}

void NetworkSourceRing::close() noexcept { streamState.fetch_add(1, std::memory_order_release); }

void NetworkSourceRing::write(float const* interleaved, std::uint64_t frames) noexcept
{
    auto const at = writePosition.load(std::memory_order_relaxed);
    // Only the newest 8,192 frames of a larger write can survive.
    auto const skip = frames > StereoFrameRing::kFrames ? frames - StereoFrameRing::kFrames : 0;
    // Of 10,000 frames, 1,808 are skipped, which is 3,616 interleaved floats, and the last 8,192
    // are stored. The position below still moves by 10,000, so the reader can count the loss.
    samples.write(at + skip, interleaved + 2 * skip, frames - skip);
    writePosition.store(at + frames, std::memory_order_release);
}

bool NetworkSourceRing::read(float* const* dst, std::uint64_t frames) noexcept
{
    auto const state = streamState.load(std::memory_order_acquire);
    auto const written = writePosition.load(std::memory_order_acquire);
    // A newly opened stream is read from its first frame, past anything unread from an earlier
    // one.
    if (state != seenState) {
        seenState = state;
        readPosition = std::min(written, std::max(readPosition, startPosition.load(std::memory_order_relaxed)));
    }
    if ((state & 1) == 0) {
        // While closed, the reader follows the writer, so no backlog is heard later.
        readPosition = written;
        return false;
    }
    auto start = readPosition;
    auto available = written - readPosition;
    // With 10,000 frames written and 1,000 read, 9,000 wait: 808 count as overrun and reading
    // resumes at 1,808.
    if (available > StereoFrameRing::kFrames) {
        overrunFrames.fetch_add(available - StereoFrameRing::kFrames, std::memory_order_relaxed);
        start = written - StereoFrameRing::kFrames;
        available = StereoFrameRing::kFrames;
    }
    auto const wanted = std::min(frames, StereoFrameRing::kFrames);
    auto const m = std::min(wanted, available);
    samples.read(start, dst[0], dst[1], m);
    if (m < wanted) {
        std::fill(dst[0] + m, dst[0] + wanted, 0.0f);
        std::fill(dst[1] + m, dst[1] + wanted, 0.0f);
        underrunFrames.fetch_add(wanted - m, std::memory_order_relaxed);
    }
    // Silence filled in for an underrun does not move the position, so frames that arrive late are
    // still played.
    readPosition = start + m;
    return true;
}

bool HostInputSources::openSource(int source, bool isLinkAudio, std::uint32_t sourceSlot,
                                  std::uint64_t firstChannel) noexcept
{
    if (source < 1 || source > kSources || firstChannel > kEngineInputs - 2 || sourceSlot > 15)
        return false;
    auto& e = entry(source);
    // An open entry is refused, because the audio thread may be reading its plain fields.
    if (e.open.load(std::memory_order_relaxed))
        return false;
    e.isLinkAudio = isLinkAudio;
    e.sourceSlot = sourceSlot;
    e.firstChannel = firstChannel;
    e.open.store(true, std::memory_order_release);
    return true;
}

void HostInputSources::closeSource(int source) noexcept
{
    if (source >= 1 && source <= kSources)
        entry(source).open.store(false, std::memory_order_release);
}

bool HostInputSources::isOpen(int source) const noexcept
{
    return source >= 1 && source <= kSources &&
           entries[static_cast<std::size_t>(source - 1)].open.load(std::memory_order_acquire);
}

void HostInputSources::readPiece(std::uint64_t frames) noexcept
{
    auto const n = std::min(frames, kPieceFrames);
    routes.fill(0);
    routeBuffers.fill(nullptr);
    // Ascending order decides overlaps: with source 1 at input 2 and source 2 at input 3, input 3
    // goes to source 2.
    for (int k = 1; k <= kSources; ++k) {
        auto& e = entry(k);
        if (!e.open.load(std::memory_order_acquire))
            continue;
        auto& left = pieceBuffers[static_cast<std::size_t>(2 * (k - 1))];
        auto& right = pieceBuffers[static_cast<std::size_t>(2 * (k - 1) + 1)];
        float* dst[2] = {left.data(), right.data()};
        bool const hasData = e.ring.read(dst, n);
        auto const c = static_cast<std::size_t>(e.firstChannel);
        // The route is set even without data, so the mixer feeds silence there and not the device
        // input.
        routes[c] = routes[c + 1] = static_cast<std::uint32_t>(k);
        routeBuffers[c] = hasData ? left.data() : nullptr;
        routeBuffers[c + 1] = hasData ? right.data() : nullptr;
    }
}

EngineOutputTap::EngineOutputTap()
{
    for (auto& c : consumers)
        c.ring.reset(new TapRecord[kRingSlots]());
}

void EngineOutputTap::follow(int consumer, std::int64_t slotIndex, std::uint64_t tag) noexcept
{
    if (consumer < 0 || consumer >= kConsumers)
        return;
    auto& c = consumers[static_cast<std::size_t>(consumer)];
    // Records already queued for an earlier engine stay in the ring; their tag tells them apart.
    c.tag.store(tag, std::memory_order_relaxed);
    c.engineIndex.store(slotIndex, std::memory_order_release);
}

bool EngineOutputTap::take(int consumer, TapRecord& out) noexcept
{
    if (consumer < 0 || consumer >= kConsumers)
        return false;
    auto& c = consumers[static_cast<std::size_t>(consumer)];
    auto const r = c.readIndex.load(std::memory_order_relaxed);
    if (r == c.writeIndex.load(std::memory_order_acquire))
        return false;
    out = c.ring[r];
    // Advanced only after the copy, since deliver may reuse the slot from then on.
    c.readIndex.store(r + 1 == kRingSlots ? 0 : r + 1, std::memory_order_release);
    return true;
}

std::uint64_t EngineOutputTap::delivered(int consumer) const noexcept
{
    return consumers[static_cast<std::size_t>(consumer)].deliveredCount.load(std::memory_order_relaxed);
}

std::uint64_t EngineOutputTap::dropped(int consumer) const noexcept
{
    return consumers[static_cast<std::size_t>(consumer)].droppedCount.load(std::memory_order_relaxed);
}

void EngineOutputTap::deliver(std::uint32_t slotIndex, double const* const* channels, std::uint64_t count,
                              std::int64_t time) noexcept
{
    for (auto& c : consumers) {
        if (c.engineIndex.load(std::memory_order_acquire) != static_cast<std::int64_t>(slotIndex))
            continue;
        auto& s = c.staging;
        s.tag = c.tag.load(std::memory_order_relaxed);
        s.time = time;
        s.channels = static_cast<std::uint32_t>(count);
        auto const fill = [&](float* dst, std::uint64_t channel) {
            // A missing channel becomes silence, so a mono engine fills left only.
            double const* src = count > channel && channels != nullptr ? channels[channel] : nullptr;
            for (int k = 0; k < 128; ++k)
                dst[k] = src != nullptr ? static_cast<float>(src[k]) : 0.0f;
        };
        fill(s.left, 0);
        fill(s.right, 1);
        auto const w = c.writeIndex.load(std::memory_order_relaxed);
        auto const next = w + 1 == kRingSlots ? 0 : w + 1;
        // One slot stays empty to tell a full ring from an empty one, so 64 records can wait. When
        // full, the new record is dropped and the waiting ones are kept.
        if (next == c.readIndex.load(std::memory_order_acquire)) {
            c.droppedCount.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        c.ring[w] = s;
        c.writeIndex.store(next, std::memory_order_release);
        c.deliveredCount.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace tavrin::host
