// One engine core wrapped for the host: whole blocks of 128 frames, the engine's sample clock, scheduled
// parameter events placed on their frames, the host's musical time carried into the graph, a clock other
// threads read without locks, and notices from the rendering thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audiohost/RenderGate.h"
#include "audiohost/ScheduledParamEvents.h"
#include "elem/GraphNode.h"
#include "elem/Value.h"
#include "engine/EngineCore.h"

namespace tavrin::host {

struct EngineStats {
    std::uint64_t underruns = 0;
    std::uint64_t lateEvents = 0;
    std::uint64_t refusedEvents = 0;
    std::uint64_t noticeOverflows = 0;
    std::uint64_t environmentCorrections = 0;
    std::uint64_t renderFrames = 0;
    std::uint64_t renderNanoseconds = 0;
    bool operator==(EngineStats const&) const = default;
};

// The seven counters as they are kept while threads share them.
struct EngineCounters {
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> lateEvents{0};
    std::atomic<std::uint64_t> refusedEvents{0};
    std::atomic<std::uint64_t> noticeOverflows{0};
    std::atomic<std::uint64_t> environmentCorrections{0};
    std::atomic<std::uint64_t> renderFrames{0};
    std::atomic<std::uint64_t> renderNanoseconds{0};

    EngineStats snapshot() const noexcept;
};

struct EngineClock {
    std::int64_t sampleTime = 0;
    std::int64_t hostTimeNs = 0;
    double sampleRate = 0.0;
    bool operator==(EngineClock const&) const = default;
};

enum class NoticeKind : std::uint32_t { TransportMove = 0, ClockRestart = 1, LateEvents = 2 };

// The name the binding reports for a notice kind.
char const* noticeKindName(std::uint32_t kind) noexcept;

struct EngineNotice {
    std::uint32_t kind = 0;
    std::uint32_t slotIndex = 0;
    std::int64_t sampleTime = 0;
    double value = 0.0;
};

struct alignas(64) EngineHost {
    static constexpr std::uint32_t kBlockFrames = 128;
    static constexpr std::size_t kNoticeSlots = 257;
    static constexpr std::int32_t kMusicalHighIndex = 1073741824;
    static constexpr std::int32_t kMusicalLowIndex = 1073741825;
    // The musical offset stays below 2^48 in magnitude so both of its parts are exact as f32.
    static constexpr std::int64_t kMusicalOffsetLimit = (std::int64_t{1} << 48) - 1;

    // Control thread. gate is the owning mixer's render counter; null for an offline engine.
    EngineHost(std::uint32_t slotIndex, double sampleRate, std::uint64_t inputs, std::uint64_t outputs,
               RenderGate const* gate);
    EngineHost(EngineHost const&) = delete;
    EngineHost& operator=(EngineHost const&) = delete;

    // Control thread: waits until the audio thread is outside its render, then applies the batch.
    int applyInstructions(std::vector<elem::js::Value> const& batch);
    // Control thread.
    SharedResourceResult addSharedResource(std::string const& name, std::vector<std::vector<float>> const& channels);
    SharedResourceResult addSharedResource(std::string const& name, std::vector<float> const& samples);
    void pruneSharedResources();
    std::vector<std::string> listSharedResources() const;
    std::set<std::int64_t> gc();
    // Control thread: resets every node now and restarts the clock at the next block.
    void reset();
    // Control thread.
    bool scheduleParamEvent(std::int64_t sampleTime, std::int64_t index, double value);
    int scheduleParamGroup(ParamEventToSchedule const* events, std::size_t count);
    // Control thread, offline engines between blocks.
    void pushParamValueEvent(std::int32_t offset, std::int32_t index, double value);
    // Control thread.
    void drainEvents(elem::GraphNode<double>::EventHandler& handler);
    // Control thread: pops the oldest waiting notice.
    bool takeNotice(EngineNotice& out) noexcept;
    // Control thread.
    EngineClock clock();
    // Any thread.
    EngineStats stats() const noexcept { return counters.snapshot(); }

    // Rendering thread.
    void moveClock(std::int64_t sampleTime) noexcept;
    void setMusicalTime(std::int64_t musicalSampleTime) noexcept;
    // Rendering thread: inputs holds one pointer per input channel (128 frames each) or is null.
    void renderBlock(double const* const* inputs, std::int64_t hostTimeNs) noexcept;

    // Rendering thread: engine sample time of the next block's first frame.
    std::int64_t nextSampleClock() const noexcept { return sampleClock; }
    // Rendering thread: the reset generation the last block applied.
    std::uint64_t appliedReset() const noexcept { return resetApplied; }
    // Control thread: the generation events scheduled now carry.
    std::uint64_t resetGeneration() const noexcept { return resetCount; }
    std::uint64_t inputCount() const noexcept { return inputs; }
    std::uint64_t outputCount() const noexcept { return outputs; }
    double const* const* outputBuffers() const noexcept { return outputChannels.data(); }

    std::uint32_t const slotIndex;
    double const sampleRate;
    std::uint64_t const inputs;
    std::uint64_t const outputs;
    EngineCore<double> core;
    EngineCounters counters;

private:
    void pushNotice(NoticeKind kind, std::int64_t sampleTime, double value) noexcept;

    std::array<EngineNotice, kNoticeSlots> notices{};
    // Rendering thread stores, control thread loads.
    alignas(64) std::atomic<std::uint32_t> noticeWrite{0};
    // Control thread stores, rendering thread loads.
    alignas(64) std::atomic<std::uint32_t> noticeRead{0};
    ScheduledParamEvents events;
    // Sequence lock over the published clock: odd while it is written.
    alignas(64) std::atomic<std::uint64_t> clockSequence{0};
    std::atomic<std::int64_t> publishedSampleTime{0};
    std::atomic<std::int64_t> publishedHostTimeNs{0};
    // Control thread.
    EngineClock lastClock;
    RenderGate const* gate;
    std::vector<double*> outputChannels;
    // Rendering thread.
    std::array<PlacedParamEvent, ScheduledParamEvents::kMaxPlaced> placed{};
    // Control thread.
    std::uint64_t resetCount = 0;
    // Control thread stores (release), rendering thread loads (acquire).
    std::atomic<std::uint64_t> resetRequested{0};
    // Rendering thread, from here on.
    std::uint64_t resetApplied = 0;
    std::int64_t sampleClock = 0;
    std::int64_t musicalTime = 0;
    bool musicalPending = false;
    std::int64_t musicalOffset = 0;
    bool musicalSent = false;
};

} // namespace tavrin::host
