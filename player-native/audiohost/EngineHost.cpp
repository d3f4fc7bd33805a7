/*
 * Runs one engine core block by block and carries state between a control thread and a rendering
 * thread. Control calls change the graph, queue parameter events and raise a reset count;
 * renderBlock picks up the reset and the events at the start of a block, processes it and
 * publishes the clock. Notices go back through a ring with one writer and one reader, which
 * takeNotice empties. moveClock and setMusicalTime run on the rendering thread between blocks and
 * shape the next one.
 */
#include "audiohost/EngineHost.h"

#include <algorithm>
#include <cstring>

#include "audiohost/SampleTime.h"

namespace tavrin::host {

EngineStats EngineCounters::snapshot() const noexcept
{
    auto const get = [](std::atomic<std::uint64_t> const& c) { return c.load(std::memory_order_relaxed); };
    // The values are matched to EngineStats by position, so this order must follow its fields. The
    // loads are relaxed and separate, so the counters may come from slightly different moments.
    return {get(underruns),          get(lateEvents),   get(refusedEvents),    get(noticeOverflows),
            get(environmentCorrections), get(renderFrames), get(renderNanoseconds)};
}

char const* noticeKindName(std::uint32_t kind) noexcept
{
    switch (static_cast<NoticeKind>(kind)) {
    case NoticeKind::TransportMove: return "transportMove";
    case NoticeKind::ClockRestart: return "clockRestart";
    case NoticeKind::LateEvents: return "lateEvents";
    }
    // The kind arrives as a plain integer, so a value outside the enum is possible and gives an
    // empty string, not null.
    return "";
}

EngineHost::EngineHost(std::uint32_t slot, double rate, std::uint64_t inputCount, std::uint64_t outputCount,
                       RenderGate const* renderGate)
    : slotIndex(slot), sampleRate(rate), inputs(inputCount), outputs(outputCount),
      events(&counters.refusedEvents), gate(renderGate)
{
    core.numInputChannels = inputs;
    core.numOutputChannels = outputs;
    core.prepare(sampleRate, kBlockFrames);
    outputChannels.reserve(outputs);
    // Inputs come first in channelPointers: with two inputs, output 0 is entry 2.
    for (std::uint64_t j = 0; j < outputs; ++j)
        outputChannels.push_back(core.channelPointers[inputs + j]);
    lastClock = EngineClock{0, 0, sampleRate};
}

int EngineHost::applyInstructions(std::vector<elem::js::Value> const& batch)
{
    // The runtime must not be changed while a block is being rendered, hence the wait here, in
    // pruneSharedResources and in gc. An engine without a gate goes straight on.
    if (gate != nullptr)
        gate->awaitRender();
    return core.runtime->applyInstructions(batch);
}

SharedResourceResult EngineHost::addSharedResource(std::string const& name,
                                                   std::vector<std::vector<float>> const& channels)
{
    return core.addSharedResource(name, channels);
}

SharedResourceResult EngineHost::addSharedResource(std::string const& name, std::vector<float> const& samples)
{
    return core.addSharedResource(name, samples);
}

void EngineHost::pruneSharedResources()
{
    if (gate != nullptr)
        gate->awaitRender();
    core.runtime->resources.prune();
}

std::vector<std::string> EngineHost::listSharedResources() const { return core.listSharedResources(); }

std::set<std::int64_t> EngineHost::gc()
{
    if (gate != nullptr)
        gate->awaitRender();
    return core.runtime->gc();
}

void EngineHost::reset()
{
    // Every node kind takes reset as a request honoured at its next block, so this is safe while the
    // rendering thread runs the same nodes.
    for (auto& [id, entry] : core.runtime->nodes)
        if (entry.node)
            entry.node->reset();
    // Events scheduled from here on carry the new count, which sets them apart from those queued
    // before the reset. The release store pairs with the acquire load in renderBlock; several
    // resets between two blocks lead to one clock restart.
    ++resetCount;
    resetRequested.store(resetCount, std::memory_order_release);
}

bool EngineHost::scheduleParamEvent(std::int64_t sampleTime, std::int64_t index, double value)
{
    ParamEventToSchedule const e{sampleTime, index, value};
    // A single event is a group of one; whatever reason push has for not taking it becomes false,
    // whereas scheduleParamGroup returns the code itself.
    return events.push(&e, 1, resetCount) == ScheduledParamEvents::Taken;
}

int EngineHost::scheduleParamGroup(ParamEventToSchedule const* group, std::size_t count)
{
    return events.push(group, count, resetCount);
}

void EngineHost::pushParamValueEvent(std::int32_t offset, std::int32_t index, double value)
{
    core.pushParamValueEvent(offset, index, value);
}

void EngineHost::drainEvents(elem::GraphNode<double>::EventHandler& handler)
{
    core.runtime->processQueuedEvents(handler);
}

bool EngineHost::takeNotice(EngineNotice& out) noexcept
{
    auto const r = noticeRead.load(std::memory_order_relaxed);
    if (r == noticeWrite.load(std::memory_order_acquire))
        return false;
    // The slot is copied before noticeRead moves on, since the writer may reuse it from that
    // moment.
    out = notices[r];
    noticeRead.store(r + 1 == kNoticeSlots ? 0 : r + 1, std::memory_order_release);
    return true;
}

void EngineHost::pushNotice(NoticeKind kind, std::int64_t sampleTime, double value) noexcept
{
    auto const w = noticeWrite.load(std::memory_order_relaxed);
    auto const next = w + 1 == kNoticeSlots ? 0 : w + 1;
    // One slot stays empty to tell a full ring from an empty one, so 257 slots hold 256 notices.
    // When full, the new notice is dropped and counted, and the waiting ones are kept.
    if (next == noticeRead.load(std::memory_order_acquire)) {
        counters.noticeOverflows.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    notices[w] = EngineNotice{static_cast<std::uint32_t>(kind), slotIndex, sampleTime, value};
    noticeWrite.store(next, std::memory_order_release);
}

// An odd sequence, or one that changed during the reads, means the pair may be torn, so the read
// is tried again. After 64 attempts the last consistent clock is returned, which may be older.
// lastClock is a plain member, so two threads must not call this at once.
EngineClock EngineHost::clock()
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        auto const before = clockSequence.load(std::memory_order_acquire);
        if (before & 1)
            continue;
        EngineClock c{publishedSampleTime.load(std::memory_order_relaxed),
                      publishedHostTimeNs.load(std::memory_order_relaxed), sampleRate};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (clockSequence.load(std::memory_order_relaxed) == before) {
            lastClock = c;
            return c;
        }
    }
    return lastClock;
}

void EngineHost::moveClock(std::int64_t sampleTime) noexcept
{
    auto const to = clampSampleTime(sampleTime);
    // The notice must be pushed before sampleClock is overwritten, because its value is the time
    // the clock is leaving.
    pushNotice(NoticeKind::TransportMove, to, static_cast<double>(sampleClock));
    sampleClock = to;
    core.sampleClock = to;
    musicalOffset = 0;
}

void EngineHost::setMusicalTime(std::int64_t musicalSampleTime) noexcept
{
    // Kept as an absolute time and turned into an offset in renderBlock, so it holds whether
    // moveClock is called before or after it.
    musicalTime = clampSampleTime(musicalSampleTime);
    musicalPending = true;
}

void EngineHost::renderBlock(double const* const* inputPointers, std::int64_t hostTimeNs) noexcept
{
    // The reset is handled before the musical time, so that a pending one is measured from the
    // restarted clock.
    auto const requested = resetRequested.load(std::memory_order_acquire);
    if (requested != resetApplied) {
        resetApplied = requested;
        sampleClock = 0;
        core.sampleClock = 0;
        events.resetReader(requested);
        pushNotice(NoticeKind::ClockRestart, 0, 0.0);
        musicalOffset = 0;
    }
    if (musicalPending) {
        // A musical time of 96,000 at sample clock 48,000 gives an offset of 48,000.
        musicalOffset = std::clamp(saturatingSub(musicalTime, sampleClock), -kMusicalOffsetLimit, kMusicalOffsetLimit);
        musicalPending = false;
    }

    for (std::uint64_t i = 0; i < inputs; ++i) {
        double* dst = core.channelPointers[i];
        double const* src = inputPointers != nullptr ? inputPointers[i] : nullptr;
        if (src != nullptr)
            std::memcpy(dst, src, kBlockFrames * sizeof(double));
        else
            std::fill_n(dst, kBlockFrames, 0.0);
    }

    // The offset is sent with each block while it is not zero, and once more when it returns to
    // zero so that the graph doesn't keep the old one. Two event places are held back for its two
    // parts.
    bool const musical = musicalOffset != 0 || musicalSent;
    std::size_t late = 0;
    auto const n = events.slice(sampleClock, placed.data(), late, musical ? ScheduledParamEvents::kMaxPlaced - 2
                                                                          : ScheduledParamEvents::kMaxPlaced);
    for (std::size_t k = 0; k < n; ++k)
        core.pushParamValueEvent(placed[k].offset, placed[k].index, placed[k].value);
    if (musical) {
        // The low 24 bits cleared, rounding toward minus infinity; the rest lies in 0 to 2^24 - 1.
        auto const high = static_cast<std::int64_t>(static_cast<std::uint64_t>(musicalOffset) & ~std::uint64_t{0xFFFFFF});
        // An offset of -1 is sent as -16,777,216 and 16,777,215, which add up to -1 again.
        core.pushParamValueEvent(0, kMusicalHighIndex, static_cast<double>(high));
        core.pushParamValueEvent(0, kMusicalLowIndex, static_cast<double>(musicalOffset - high));
        musicalSent = musicalOffset != 0;
    }
    if (late > 0) {
        counters.lateEvents.fetch_add(late, std::memory_order_relaxed);
        pushNotice(NoticeKind::LateEvents, sampleClock, static_cast<double>(late));
    }

    core.process(static_cast<int>(kBlockFrames));
    // process advanced the core's own clock; the host's clock is the one that saturates.
    core.sampleClock = advanceSampleTime(sampleClock, kBlockFrames);

    // The odd value is stored before the clock and the even one after it, which is what clock()
    // relies on. The published pair is the first frame of the block just rendered and its host
    // time, so this has to come before sampleClock advances.
    auto const seq = clockSequence.load(std::memory_order_relaxed);
    clockSequence.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    publishedSampleTime.store(sampleClock, std::memory_order_relaxed);
    publishedHostTimeNs.store(hostTimeNs, std::memory_order_relaxed);
    clockSequence.store(seq + 2, std::memory_order_release);

    sampleClock = advanceSampleTime(sampleClock, kBlockFrames);
}

} // namespace tavrin::host
