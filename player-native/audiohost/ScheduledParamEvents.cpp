/*
 * Carries groups of parameter events from a writer thread to the rendering thread and assigns them
 * frames. push checks a group and publishes it in a single-producer, single-consumer ring; slice
 * first pulls the ring into a pending list ordered by time, then places what is due in the block
 * and keeps the rest for later blocks. Generations separate events from before and after a reset,
 * so they must grow from one reset to the next.
 */
#include "audiohost/ScheduledParamEvents.h"

#include <algorithm>

#include "audiohost/SampleTime.h"

namespace tavrin::host {

ScheduledParamEvents::ScheduledParamEvents(std::atomic<std::uint64_t>* refusedEvents)
    : ring(new Record[kRingSlots]()), pending(new Pending[kPendingSlots]()), refused(refusedEvents)
{
}

int ScheduledParamEvents::push(ParamEventToSchedule const* events, std::size_t count, std::uint64_t gen)
{
    // Counts events, not groups, and covers a full ring as well as invalid input.
    auto const refuse = [&](int result) {
        if (refused != nullptr && count != 0)
            refused->fetch_add(count, std::memory_order_relaxed);
        return result;
    };
    if (count == 0 || count > kMaxGroup || events == nullptr)
        return refuse(Refused);
    // The whole group is checked before anything is written, so a refusal leaves the ring
    // unchanged.
    for (std::size_t i = 0; i < count; ++i) {
        auto const& e = events[i];
        if (e.index < 0 || e.index > kMaxIndex || e.sampleTime < -kTimeLimit || e.sampleTime > kTimeLimit ||
            e.sampleTime != events[0].sampleTime)
            return refuse(Refused);
    }
    auto const w = writeIndex.load(std::memory_order_relaxed);
    auto const r = readIndex.load(std::memory_order_acquire);
    // One slot stays empty so that equal indices can only mean an empty ring. With w = 2 and r =
    // 4095, used is (2 + 4097 - 4095) % 4097 = 4.
    auto const used = (w + kRingSlots - r) % kRingSlots;
    if (kCapacity - used < count)
        return refuse(Full);
    auto at = w;
    for (std::size_t i = 0; i < count; ++i) {
        // Only the first record carries the group size; the others hold 0.
        ring[at] = Record{events[i].sampleTime, static_cast<std::int32_t>(events[i].index), events[i].value, gen,
                          i == 0 ? static_cast<std::uint32_t>(count) : 0u};
        at = nextRing(at);
    }
    // A single release store exposes the group, so the reader never finds part of it.
    writeIndex.store(at, std::memory_order_release);
    return Taken;
}

std::size_t ScheduledParamEvents::ringCount() const noexcept
{
    auto const w = writeIndex.load(std::memory_order_acquire);
    auto const r = readIndex.load(std::memory_order_acquire);
    return static_cast<std::size_t>((w + kRingSlots - r) % kRingSlots);
}

// The ring is left alone: the next pull drops older records and begins accepting those of the new
// generation.
void ScheduledParamEvents::resetReader(std::uint64_t newGeneration) noexcept
{
    generation = newGeneration;
    pendingBegin = 0;
    pendingEnd = 0;
}

void ScheduledParamEvents::pull()
{
    auto r = readIndex.load(std::memory_order_relaxed);
    bool outOfOrder = false;
    while (r != writeIndex.load(std::memory_order_acquire)) {
        auto const& rec = ring[r];
        // Records of a newer generation stay in the ring until the reader's own reset arrives.
        if (rec.generation > generation)
            break;
        if (rec.generation == generation) {
            std::uint64_t const g = rec.groupSize == 0 ? 1 : rec.groupSize;
            // The first record of a group waits until there is room for all of it, so the group is
            // not split between ring and pending list.
            if ((pendingEnd - pendingBegin) + g > kPendingSlots)
                break;
            if (pendingEnd == kPendingSlots) {
                std::copy(pending.get() + pendingBegin, pending.get() + pendingEnd, pending.get());
                pendingEnd -= pendingBegin;
                pendingBegin = 0;
            }
            if (pendingEnd > pendingBegin && rec.sampleTime < pending[pendingEnd - 1].sampleTime)
                outOfOrder = true;
            pending[pendingEnd++] =
                Pending{rec.sampleTime, rec.index, rec.value, nextSequence++, rec.groupSize, false, false};
        }
        r = nextRing(r);
        readIndex.store(r, std::memory_order_release);
    }
    if (outOfOrder)
        std::sort(pending.get() + pendingBegin, pending.get() + pendingEnd, [](Pending const& a, Pending const& b) {
            // Sequence breaks ties, which keeps arrival order and holds the records of a group
            // side by side.
            return a.sampleTime != b.sampleTime ? a.sampleTime < b.sampleTime : a.sequence < b.sequence;
        });
}

std::size_t ScheduledParamEvents::slice(std::int64_t blockStart, PlacedParamEvent* out, std::size_t& late,
                                        std::size_t limit)
{
    pull();
    auto const cap = std::min(limit, kMaxPlaced);
    late = 0;
    std::size_t n = 0;
    bool blocked = false;

    auto i = pendingBegin;
    while (i < pendingEnd) {
        auto const first = pending[i].sampleTime;
        // At blockStart 1000, time 1005 gives 5 and time 990 gives -10, which is placed at offset
        // 0.
        auto const ahead = saturatingSub(first, blockStart);
        if (ahead >= kBlockFrames)
            break;
        std::uint64_t g = pending[i].groupSize == 0 ? 1 : pending[i].groupSize;
        g = std::min<std::uint64_t>(g, pendingEnd - i);
        for (auto k = i; k < i + g; ++k)
            if (pending[k].sampleTime < blockStart && !pending[k].seen) {
                ++late;
                // An event is counted late once at most, and not at all if an earlier block
                // already met it and put it off.
                pending[k].seen = true;
            }
        bool place = false;
        std::int64_t offset = 0;
        if (!blocked) {
            offset = std::max<std::int64_t>(0, ahead);
            // The group moves as one to a frame after every placed event sharing an index with it.
            // If index 7 already sits at offset 5, a second group with index 7 due there goes to
            // 6; reaching 128 defers it to a later block.
            for (auto k = i; k < i + g; ++k)
                for (std::size_t p = 0; p < n; ++p)
                    if (out[p].index == pending[k].index)
                        offset = std::max<std::int64_t>(offset, out[p].offset + 1);
            place = offset < kBlockFrames && n + g <= cap;
        }
        if (place) {
            for (auto k = i; k < i + g; ++k) {
                out[n++] = PlacedParamEvent{static_cast<std::int32_t>(offset), pending[k].index, pending[k].value};
                pending[k].placed = true;
            }
        } else {
            for (auto k = i; k < i + g; ++k)
                pending[k].seen = true;
            // A smaller group behind this one might still fit and would overtake it, so nothing
            // more is placed in this block. A single event needs no such stop: a full output or a
            // used-up index holds back its successors too.
            if (g >= 2)
                blocked = true;
        }
        i += g;
    }

    // Placed records leave; the rest of the walked part closes up against the first record not walked.
    auto dest = i;
    // Runs backwards so that no survivor is overwritten before it has moved. If records 0 and 2 of
    // four walked were placed, 3 stays, 1 moves to 2 and the list begins at 2.
    for (auto k = i; k > pendingBegin; --k)
        if (!pending[k - 1].placed)
            pending[--dest] = pending[k - 1];
    pendingBegin = dest;
    if (pendingBegin == pendingEnd)
        pendingBegin = pendingEnd = 0;

    // Stable by offset: groups placed later may sit on earlier frames.
    for (std::size_t a = 1; a < n; ++a) {
        auto const e = out[a];
        auto b = a;
        while (b > 0 && out[b - 1].offset > e.offset) {
            out[b] = out[b - 1];
            --b;
        }
        out[b] = e;
    }
    return n;
}

} // namespace tavrin::host
