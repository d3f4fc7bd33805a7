// Audio that reaches engines from outside the device (host input sources 1 to 4, stereo streams written by
// producers into rings) and copies of engine blocks handed to up to two consumers (the output tap).
// Nothing in the player opens a source or follows the tap yet; the formats are whole for when something does.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audiohost/StereoFrameRing.h"

namespace tavrin::host {

class NetworkSourceRing {
public:
    // Producer: opens a stream whose first frame is the next one written.
    void open() noexcept;
    // Producer.
    void close() noexcept;
    // Producer: appends interleaved stereo frames.
    void write(float const* interleaved, std::uint64_t frames) noexcept;

    // Reader (the audio thread): frames into dst[0] (left) and dst[1] (right); false while the stream is
    // closed, leaving dst untouched.
    bool read(float* const* dst, std::uint64_t frames) noexcept;

    // Any thread.
    std::uint64_t overruns() const noexcept { return overrunFrames.load(std::memory_order_relaxed); }
    std::uint64_t underruns() const noexcept { return underrunFrames.load(std::memory_order_relaxed); }
    // Reader thread.
    std::uint64_t readPositionNow() const noexcept { return readPosition; }

private:
    StereoFrameRing samples;
    // Producer stores, reader loads.
    alignas(64) std::atomic<std::uint64_t> writePosition{0};
    alignas(64) std::uint64_t readPosition = 0;
    std::atomic<std::uint64_t> startPosition{0};
    std::atomic<std::uint64_t> streamState{0};
    std::atomic<std::uint64_t> overrunFrames{0};
    std::atomic<std::uint64_t> underrunFrames{0};
    std::uint64_t seenState = 0;
};

class HostInputSources {
public:
    static constexpr int kSources = 4;
    static constexpr std::size_t kEngineInputs = 16;
    static constexpr std::uint64_t kPieceFrames = 128;

    struct Entry {
        std::atomic<bool> open{false};
        bool isLinkAudio = false;
        std::uint32_t sourceSlot = 0;
        std::uint64_t firstChannel = 0;
        NetworkSourceRing ring;
    };

    // Control thread: source 1 to 4 feeds engine inputs firstChannel and firstChannel + 1 (at most 14).
    bool openSource(int source, bool isLinkAudio, std::uint32_t sourceSlot, std::uint64_t firstChannel) noexcept;
    void closeSource(int source) noexcept;
    // Control or audio thread.
    bool isOpen(int source) const noexcept;
    Entry& entry(int source) noexcept { return entries[static_cast<std::size_t>(source - 1)]; }

    // Audio thread, once per mixer piece: fills the route table.
    void readPiece(std::uint64_t frames) noexcept;

    // Audio thread, after readPiece: 0 for the device input, k for source k.
    std::array<std::uint32_t, kEngineInputs> routes{};
    // Audio thread, after readPiece: the source's piece buffer, null when it had no data.
    std::array<float const*, kEngineInputs> routeBuffers{};

private:
    std::array<Entry, kSources> entries;
    std::array<std::array<float, kPieceFrames>, kSources * 2> pieceBuffers{};
};

struct TapRecord {
    std::uint64_t tag = 0;
    std::int64_t time = 0;
    std::uint32_t channels = 0;
    float left[128] = {};
    float right[128] = {};
};

class EngineOutputTap {
public:
    static constexpr int kConsumers = 2;
    static constexpr std::uint32_t kRingSlots = 65;

    EngineOutputTap();

    // Consumer's thread: follow the engine in slotIndex (-1 for none), stamping records with tag.
    void follow(int consumer, std::int64_t slotIndex, std::uint64_t tag) noexcept;
    // Consumer's thread: the oldest waiting record.
    bool take(int consumer, TapRecord& out) noexcept;
    // Any thread.
    std::uint64_t delivered(int consumer) const noexcept;
    std::uint64_t dropped(int consumer) const noexcept;

    // Audio thread, after each block of a slot whose tap is on.
    void deliver(std::uint32_t slotIndex, double const* const* channels, std::uint64_t count, std::int64_t time) noexcept;

private:
    struct Consumer {
        std::unique_ptr<TapRecord[]> ring;
        // Audio thread stores, consumer loads.
        alignas(64) std::atomic<std::uint32_t> writeIndex{0};
        // Consumer stores, audio thread loads.
        alignas(64) std::atomic<std::uint32_t> readIndex{0};
        std::atomic<std::int64_t> engineIndex{-1};
        std::atomic<std::uint64_t> tag{0};
        std::atomic<std::uint64_t> deliveredCount{0};
        std::atomic<std::uint64_t> droppedCount{0};
        TapRecord staging;
    };
    std::array<Consumer, kConsumers> consumers;
};

} // namespace tavrin::host
