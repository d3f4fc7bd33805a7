/*
 * Drives the audio engine host one block at a time and checks its clock, parameter events,
 * notices, graph changes and shared resources. Most tests install a recorder in the host's graph
 * and read from its log where the last block began and which events it received. Clock moves,
 * musical times and events are set between blocks and show up in the next one rendered. Notices
 * pile up in a queue until taken, so tests drain it before the action whose notices they count.
 * Blocks are 128 samples long, which most expected positions build on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "EngineRig.h"
#include "audiohost/EngineHost.h"

namespace {

using tavrin::ehosttest::RecordedEvent;
using tavrin::ehosttest::RecorderLog;
using tavrin::host::EngineClock;
using tavrin::host::EngineHost;
using tavrin::host::EngineNotice;
using tavrin::host::NoticeKind;

constexpr std::int64_t kHigh = EngineHost::kMusicalHighIndex;
constexpr std::int64_t kLow = EngineHost::kMusicalLowIndex;

// Empties the queue, oldest notice first, so a second call returns only what was added since.
std::vector<EngineNotice> drainNotices(EngineHost& host)
{
    std::vector<EngineNotice> out;
    EngineNotice n;
    while (host.takeNotice(n))
        out.push_back(n);
    return out;
}

// The constructor body runs after both members are built, although they are declared below it. The
// host's first argument, 2, is the slot index its notices carry.
struct HostWithRecorder {
    HostWithRecorder() { EXPECT_EQ(tavrin::ehosttest::installRecorder(host, log), 0); }
    void blocks(int count)
    {
        for (int i = 0; i < count; ++i)
            host.renderBlock(nullptr, 0);
    }
    EngineHost host{2, 48000.0, 0, 1, nullptr};
    RecorderLog log;
};

TEST(EngineHost, NewEngineClockIsZeroAtItsRate)
{
    EngineHost host(0, 44100.0, 0, 2, nullptr);
    EXPECT_EQ(host.clock(), (EngineClock{0, 0, 44100.0}));
    EXPECT_EQ(host.stats(), tavrin::host::EngineStats{});
}

TEST(EngineHost, ResetRestartsTheClockAtZeroWithOneNotice)
{
    HostWithRecorder rig;
    rig.blocks(3);
    // Three blocks start at 0, 128 and 256: the clock shows the start of the last block, not the
    // position after it.
    EXPECT_EQ(rig.host.clock().sampleTime, 256);
    drainNotices(rig.host);
    rig.host.reset();
    // The 77 passed here comes back as the second field of the clock, beside the restarted sample
    // time.
    rig.host.renderBlock(nullptr, 77);
    EXPECT_EQ(rig.log.blockStart, 0);
    EXPECT_EQ(rig.host.clock(), (EngineClock{0, 77, 48000.0}));
    auto const notices = drainNotices(rig.host);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, static_cast<std::uint32_t>(NoticeKind::ClockRestart));
    EXPECT_EQ(notices[0].slotIndex, 2u);
    EXPECT_EQ(notices[0].sampleTime, 0);
    rig.blocks(1);
    EXPECT_EQ(rig.log.blockStart, 128);
    EXPECT_TRUE(drainNotices(rig.host).empty());
}

// The offset is split at 2^24: the high part is a multiple of 16777216 and the low part lies from
// 0 to 16777215. So -5 becomes -16777216 + 16777211, with the low part still positive. Each part
// fits a 32-bit float exactly, which a large offset as a whole might not.
TEST(EngineHost, MusicalOffsetReachesTheGraphInTwoExactParts)
{
    struct Case {
        std::int64_t offset;
        double high;
        double low;
    };
    Case const cases[] = {
        {100, 0.0, 100.0},
        {16777316, 16777216.0, 100.0},
        {-5, -16777216.0, 16777211.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset);
        HostWithRecorder rig;
        rig.blocks(2);
        // The call takes a position, and the host keeps its distance from the next sample. That
        // distance stays the same as blocks pass, so each of the three blocks gets the same pair.
        rig.host.setMusicalTime(rig.host.nextSampleClock() + c.offset);
        for (int b = 0; b < 3; ++b) {
            rig.blocks(1);
            EXPECT_EQ(rig.log.list(), (std::vector<RecordedEvent>{{0, kHigh, c.high}, {0, kLow, c.low}}));
        }
        // Going back to an offset of zero sends one pair of zeros to clear the old values, and
        // after that nothing is sent.
        rig.host.setMusicalTime(rig.host.nextSampleClock());
        rig.blocks(1);
        EXPECT_EQ(rig.log.list(), (std::vector<RecordedEvent>{{0, kHigh, 0.0}, {0, kLow, 0.0}}));
        rig.blocks(1);
        EXPECT_TRUE(rig.log.list().empty());
    }
}

// A block delivers at most 128 events, and the musical pair takes two places: 126 of the 130 go
// first, then the pair. The next block has the remaining 4 and a new pair, 6 in all.
TEST(EngineHost, MusicalTimeLeavesRoomForTwoEventsOnly)
{
    HostWithRecorder rig;
    rig.host.setMusicalTime(1000);
    for (std::int64_t i = 0; i < 130; ++i)
        ASSERT_TRUE(rig.host.scheduleParamEvent(5, i, 1.0));
    rig.blocks(1);
    auto const first = rig.log.list();
    ASSERT_EQ(first.size(), 128u);
    for (std::size_t i = 0; i < 126; ++i)
        EXPECT_EQ(first[i], (RecordedEvent{5, static_cast<std::int64_t>(i), 1.0}));
    EXPECT_EQ(first[126], (RecordedEvent{0, kHigh, 0.0}));
    EXPECT_EQ(first[127], (RecordedEvent{0, kLow, 1000.0}));
    rig.blocks(1);
    EXPECT_EQ(rig.log.count, 6u);
    // The four events held back for lack of room are delivered a block after their time, yet they
    // don't count as late.
    EXPECT_EQ(rig.host.stats().lateEvents, 0u);
}

// After eight blocks the next sample is 8 * 128 = 1024. The notice is queued by the move itself,
// before any block runs, with the new position as its time and the position left behind as its
// value.
TEST(EngineHost, MoveClockQueuesATransportMoveAndTheNextBlockStartsThere)
{
    HostWithRecorder rig;
    rig.blocks(8);
    drainNotices(rig.host);
    rig.host.moveClock(48000);
    auto const notices = drainNotices(rig.host);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, static_cast<std::uint32_t>(NoticeKind::TransportMove));
    EXPECT_EQ(notices[0].sampleTime, 48000);
    EXPECT_EQ(notices[0].value, 1024.0);
    EXPECT_STREQ(tavrin::host::noticeKindName(notices[0].kind), "transportMove");
    rig.blocks(1);
    EXPECT_EQ(rig.log.blockStart, 48000);
    EXPECT_EQ(rig.host.clock().sampleTime, 48000);
}

// Four blocks put the next start at 512, so times 10 and 20 have passed. Both events are still
// delivered, at offset 0 of the block, and share one notice holding their number and the block's
// start.
TEST(EngineHost, LateEventsAreCountedAndNoticed)
{
    HostWithRecorder rig;
    rig.blocks(4);
    drainNotices(rig.host);
    ASSERT_TRUE(rig.host.scheduleParamEvent(10, 3, 0.5));
    ASSERT_TRUE(rig.host.scheduleParamEvent(20, 4, 0.5));
    rig.blocks(1);
    EXPECT_EQ(rig.log.list(), (std::vector<RecordedEvent>{{0, 3, 0.5}, {0, 4, 0.5}}));
    EXPECT_EQ(rig.host.stats().lateEvents, 2u);
    auto const notices = drainNotices(rig.host);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, static_cast<std::uint32_t>(NoticeKind::LateEvents));
    EXPECT_EQ(notices[0].sampleTime, 512);
    EXPECT_EQ(notices[0].value, 2.0);
}

// When the queue is full the newest notice is dropped, so positions 0 to 255 remain and 256 is
// lost. Draining makes room again, but the overflow count is not reset.
TEST(EngineHost, TheNoticeAfter256WaitingIsLostAndCounted)
{
    EngineHost host(1, 48000.0, 0, 1, nullptr);
    for (int i = 0; i < 257; ++i)
        host.moveClock(i);
    EXPECT_EQ(host.stats().noticeOverflows, 1u);
    auto const notices = drainNotices(host);
    ASSERT_EQ(notices.size(), 256u);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(notices[static_cast<std::size_t>(i)].sampleTime, i);
    host.moveClock(1000);
    EXPECT_EQ(drainNotices(host).size(), 1u);
    EXPECT_EQ(host.stats().noticeOverflows, 1u);
}

// The last accepted values are an index of 2^31 - 1 and a time of 2^62; one more of either is
// refused and counted.
TEST(EngineHost, SchedulingRefusesOutOfRangeIndexAndTime)
{
    EngineHost host(0, 48000.0, 0, 1, nullptr);
    EXPECT_FALSE(host.scheduleParamEvent(0, 2147483648, 1.0));
    EXPECT_FALSE(host.scheduleParamEvent((std::int64_t{1} << 62) + 1, 1, 1.0));
    EXPECT_TRUE(host.scheduleParamEvent(std::int64_t{1} << 62, 2147483647, 1.0));
    EXPECT_EQ(host.stats().refusedEvents, 2u);
    tavrin::host::ParamEventToSchedule const group[] = {{5, 1, 1.0}, {6, 2, 1.0}};
    // The entries differ in their first field, 5 and 6. The call returns 1 and the count rises
    // from 2 to 4, so a refused group counts once for each entry.
    EXPECT_EQ(host.scheduleParamGroup(group, 2), 1);
    EXPECT_EQ(host.stats().refusedEvents, 4u);
}

TEST(EngineHost, HostPositionsAtTheInt64LimitsAreClamped)
{
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t k62 = std::int64_t{1} << 62;
    constexpr double k48 = 281474976710656.0;  // 2^48
    HostWithRecorder rig;

    rig.host.moveClock(kMax);
    EXPECT_EQ(drainNotices(rig.host).at(0).sampleTime, k62);
    rig.host.setMusicalTime(kMin);
    // A second block would begin at 2^62 + 128, but the clock stays at the limit.
    rig.blocks(2);
    EXPECT_EQ(rig.host.clock().sampleTime, k62);
    EXPECT_EQ(rig.log.blockStart, k62);
    // Offset clamped to -(2^48 - 1): high -2^48, low 1.
    EXPECT_EQ(rig.log.list(), (std::vector<RecordedEvent>{{0, kHigh, -k48}, {0, kLow, 1.0}}));

    rig.host.moveClock(kMin);
    rig.host.setMusicalTime(kMax);
    rig.blocks(1);
    EXPECT_EQ(rig.log.blockStart, -k62);
    // The offset is held to 2^48 - 1, which splits into 2^48 - 2^24 and 2^24 - 1.
    EXPECT_EQ(rig.log.list(), (std::vector<RecordedEvent>{{0, kHigh, k48 - 16777216.0}, {0, kLow, 16777215.0}}));
}

TEST(EngineHost, GraphChangesWaitForTheRenderToEnd)
{
    // Declared before the host, which gets its address, so that the gate outlives it.
    tavrin::host::RenderGate gate;
    EngineHost host(0, 48000.0, 0, 1, &gate);
    std::atomic<bool> applied{false};
    gate.enter();
    std::thread control([&] {
        host.applyInstructions({tavrin::ehosttest::batch::create(1, "root")});
        applied = true;
    });
    // Gives the control thread time to get past the gate if it wrongly could. A slow start of that
    // thread can't make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(applied.load());
    gate.leave();
    control.join();
    EXPECT_TRUE(applied.load());
    EXPECT_EQ(host.core.runtime->nodes.size(), 1u);

    // From inside the render itself the wait would never end, so it does not wait.
    gate.enter();
    // This runs on the thread that entered the gate, the only one that could leave it.
    EXPECT_EQ(host.gc().size(), 1u);
    gate.leave();
}

TEST(EngineHost, SharedResourcesPassThroughAndUnusedOnesArePruned)
{
    EngineHost host(0, 48000.0, 0, 1, nullptr);
    EXPECT_TRUE(host.addSharedResource("a", std::vector<float>{1.0f, 2.0f}).ok);
    // The name alone decides: channels of another shape can't replace it either, and neither
    // failed call leaves an entry in the list.
    auto const refused = host.addSharedResource("a", std::vector<std::vector<float>>{{1.0f}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "cannot overwrite existing shared resource");
    EXPECT_EQ(host.addSharedResource("b", std::vector<std::vector<float>>{}).message,
              "buffer must hold at least one channel");
    EXPECT_EQ(host.listSharedResources(), std::vector<std::string>{"a"});
    // Held elsewhere: kept; held by the table alone: erased.
    auto held = host.core.runtime->resources.get("a");
    host.pruneSharedResources();
    EXPECT_EQ(host.listSharedResources().size(), 1u);
    held.reset();
    host.pruneSharedResources();
    EXPECT_TRUE(host.listSharedResources().empty());
}

TEST(EngineHost, RenderBlockAllocatesNothing)
{
    HostWithRecorder rig;
    // These blocks run before the counting starts, so whatever they allocate is not counted.
    rig.blocks(2);
    tavrin::host::ParamEventToSchedule const group[] = {{0, 1, 1.0}, {0, 2, 2.0}, {0, 3, 3.0}};
    // Queues 200 single events and 200 groups of three, 800 entries. The groups' time of 0 has
    // already passed, so the measured blocks handle late events as well as timed ones.
    for (int i = 0; i < 200; ++i) {
        rig.host.scheduleParamEvent(300 + i, i, 0.5);
        rig.host.scheduleParamGroup(group, 3);
    }
    rig.host.setMusicalTime(99999);
    tavrin::testing::AllocationScope scope;
    for (int b = 0; b < 20; ++b) {
        // Moving the clock halfway falls inside the counted scope, so the move and its notice must
        // not allocate either.
        if (b == 10)
            rig.host.moveClock(5);
        rig.host.renderBlock(nullptr, b);
    }
    EXPECT_EQ(scope.counts(), tavrin::testing::AllocationCounts{});
}

} // namespace
