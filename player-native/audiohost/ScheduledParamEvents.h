// Parameter-value events scheduled at frames of one engine's sample clock, carried from the control
// thread to the thread that renders the engine, and placed on their frames block by block.
// The events of one group land together or not yet; two groups never put the same index on one frame;
// events from before a reset never reach the engine after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrin::host {

struct ParamEventToSchedule {
    std::int64_t sampleTime = 0;
    std::int64_t index = 0;
    double value = 0.0;
};

struct PlacedParamEvent {
    std::int32_t offset = 0;
    std::int32_t index = 0;
    double value = 0.0;
};

class ScheduledParamEvents {
public:
    static constexpr std::size_t kRingSlots = 4097;
    static constexpr std::size_t kCapacity = kRingSlots - 1;
    static constexpr std::size_t kPendingSlots = 4096;
    static constexpr std::size_t kMaxGroup = 126;
    static constexpr std::size_t kMaxPlaced = 128;
    static constexpr std::int64_t kBlockFrames = 128;
    static constexpr std::int64_t kMaxIndex = 2147483647;
    static constexpr std::int64_t kTimeLimit = std::int64_t{1} << 62;

    enum PushResult : int { Taken = 0, Refused = 1, Full = 2 };

    struct Record {
        std::int64_t sampleTime;
        std::int32_t index;
        double value;
        std::uint64_t generation;
        std::uint32_t groupSize;
    };

    struct Pending {
        std::int64_t sampleTime;
        std::int32_t index;
        double value;
        std::uint64_t sequence;
        std::uint32_t groupSize;
        bool seen;
        bool placed;
    };

    // refusedEvents: the owner's counter; refusals add to it atomically.
    explicit ScheduledParamEvents(std::atomic<std::uint64_t>* refusedEvents);
    ScheduledParamEvents(ScheduledParamEvents const&) = delete;
    ScheduledParamEvents& operator=(ScheduledParamEvents const&) = delete;

    // Writer thread: one group (1 to 126 events sharing one sampleTime), published at once.
    int push(ParamEventToSchedule const* events, std::size_t count, std::uint64_t generation);

    // Reader thread, once per block starting at blockStart: writes the block's events to out (room for
    // 128), ascending by offset, and returns their number; late gets the events first met past their time.
    std::size_t slice(std::int64_t blockStart, PlacedParamEvent* out, std::size_t& late, std::size_t limit);

    // Reader thread, when the owner applies a reset: accept only the new generation, forget what waits.
    void resetReader(std::uint64_t newGeneration) noexcept;

    // Any thread (approximate while the other side runs): records waiting in the ring.
    std::size_t ringCount() const noexcept;
    // Reader thread: records waiting in the pending list.
    std::size_t pendingCount() const noexcept { return static_cast<std::size_t>(pendingEnd - pendingBegin); }

private:
    void pull();
    static std::uint64_t nextRing(std::uint64_t i) noexcept { return i + 1 == kRingSlots ? 0 : i + 1; }

    std::unique_ptr<Record[]> ring;
    // Writer stores, reader loads.
    alignas(64) std::atomic<std::uint64_t> writeIndex{0};
    // Reader stores, writer loads.
    alignas(64) std::atomic<std::uint64_t> readIndex{0};
    // Reader thread only, from here on.
    alignas(64) std::unique_ptr<Pending[]> pending;
    std::uint64_t pendingBegin = 0;
    std::uint64_t pendingEnd = 0;
    std::uint64_t generation = 0;
    std::uint64_t nextSequence = 0;
    std::atomic<std::uint64_t>* refused;
};

} // namespace tavrin::host
