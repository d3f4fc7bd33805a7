#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "EngineRig.h"
#include "audiohost/EngineHost.h"

namespace {

using tavrin::ehosttest::RecorderLog;
using tavrin::host::EngineHost;
using tavrin::host::ParamEventToSchedule;

// The control thread schedules groups of three (indexes 4g, 4g + 1, 4g + 2 for group g, value = the reset
// generation) and resets now and then, while the rendering thread renders blocks whose host time is a
// function of their sample time. The recorder checks every block on the rendering thread.
TEST(EngineHostThreads, GroupsStayWholeAndResetsSeparateGenerations)
{
    constexpr std::uint64_t kBlocks = 100000;
    constexpr std::int64_t kMaxGroups = 1 << 20;
    EngineHost host(0, 48000.0, 0, 1, nullptr);
    RecorderLog log;
    ASSERT_EQ(tavrin::ehosttest::installRecorder(host, log), 0);

    std::vector<std::uint8_t> deliveredMembers(kMaxGroups, 0);
    std::vector<std::uint64_t> deliveredByGeneration(4096, 0);
    std::atomic<std::uint64_t> splitGroups{0}, staleEvents{0}, repeats{0};
    log.onBlock = [&](RecorderLog const& l) {
        // Members of one group must come in one block on one frame.
        for (std::size_t i = 0; i < l.count; ++i) {
            auto const& e = l.events[i];
            auto const g = e.index / 4;
            if (static_cast<std::uint64_t>(e.value) != host.appliedReset())
                staleEvents.fetch_add(1, std::memory_order_relaxed);
            if (++deliveredMembers[static_cast<std::size_t>(g)] > 3)
                repeats.fetch_add(1, std::memory_order_relaxed);
            ++deliveredByGeneration[static_cast<std::size_t>(e.value)];
            std::size_t members = 0;
            for (std::size_t j = 0; j < l.count; ++j)
                if (l.events[j].index / 4 == g) {
                    ++members;
                    if (l.events[j].offset != e.offset)
                        splitGroups.fetch_add(1, std::memory_order_relaxed);
                }
            if (members != 3)
                splitGroups.fetch_add(1, std::memory_order_relaxed);
        }
    };

    std::atomic<bool> rendering{true};
    std::thread audio([&] {
        for (std::uint64_t b = 0; b < kBlocks; ++b) {
            auto const t = host.nextSampleClock();
            host.renderBlock(nullptr, t * 3 + 7);
        }
        rendering = false;
    });

    std::uint64_t attempted = 0, taken = 0, refusedByRing = 0, tornClocks = 0, lastTaken = 0;
    // Times of the events the last generation took; a reset restarts the clock, so they may lie far ahead.
    std::int64_t lastEarliest = std::numeric_limits<std::int64_t>::max(), lastLatest = 0;
    std::int64_t group = 0;
    std::uint64_t round = 0;
    while (rendering.load() && group < kMaxGroups) {
        auto const c = host.clock();
        // The first block after a reset starts at 0 but carries the host time computed before it.
        // Before the first block the clock is all zero.
        bool const restarted = c.sampleTime == 0 && (c.hostTimeNs == 0 || (c.hostTimeNs - 7) % 3 == 0);
        if (c.hostTimeNs != c.sampleTime * 3 + 7 && !restarted)
            ++tornClocks;
        auto const gen = static_cast<double>(host.resetGeneration());
        ParamEventToSchedule const g[3] = {{c.sampleTime + 128 + static_cast<std::int64_t>(round % 300), group * 4, gen},
                                           {c.sampleTime + 128 + static_cast<std::int64_t>(round % 300), group * 4 + 1, gen},
                                           {c.sampleTime + 128 + static_cast<std::int64_t>(round % 300), group * 4 + 2, gen}};
        attempted += 3;
        auto const r = host.scheduleParamGroup(g, 3);
        if (r == 0) {
            taken += 3;
            ++group;
            lastEarliest = std::min(lastEarliest, g[0].sampleTime);
            lastLatest = std::max(lastLatest, g[0].sampleTime);
        } else {
            ASSERT_EQ(r, 2);
            refusedByRing += 3;
            std::this_thread::yield();
        }
        if (++round % 5000 == 0 && host.resetGeneration() + 1 < 4096) {
            host.reset();
            lastTaken = 0;
            lastEarliest = std::numeric_limits<std::int64_t>::max();
            lastLatest = 0;
        } else if (r == 0) {
            lastTaken += 3;
        }
    }
    audio.join();
    // Drain what the last generation still has waiting: this thread is the rendering thread now.
    host.renderBlock(nullptr, 7);
    if (lastTaken > 0 && host.nextSampleClock() < lastEarliest)
        host.moveClock(lastEarliest);
    while (host.nextSampleClock() <= lastLatest + 128)
        host.renderBlock(nullptr, host.nextSampleClock() * 3 + 7);
    // Far-future records can fill the pending list and hold later ones in the ring; those then arrive late,
    // at most 42 groups a block.
    for (std::uint64_t b = 0; b < lastTaken / 64 + 16; ++b)
        host.renderBlock(nullptr, host.nextSampleClock() * 3 + 7);

    EXPECT_EQ(splitGroups.load(), 0u);
    EXPECT_EQ(staleEvents.load(), 0u);
    EXPECT_EQ(repeats.load(), 0u);
    EXPECT_EQ(tornClocks, 0u);
    auto const stats = host.stats();
    EXPECT_EQ(stats.refusedEvents, refusedByRing);
    EXPECT_EQ(taken + refusedByRing, attempted);
    std::uint64_t delivered = 0;
    for (auto d : deliveredByGeneration)
        delivered += d;
    EXPECT_LE(delivered, taken);
    EXPECT_LE(stats.lateEvents, taken);
    // Nothing reset the last generation: every event it took arrived.
    EXPECT_EQ(deliveredByGeneration[host.resetGeneration()], lastTaken);
    EXPECT_GT(host.resetGeneration(), 0u);
}

} // namespace
