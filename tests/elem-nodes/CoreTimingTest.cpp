#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

TEST(CoreTime, OutputsTheEngineClockAcrossBlocks)
{
    auto h = harnessFor("time", {}, 4);
    h.clock = 1000;
    EXPECT_EQ(h.render({}, 6)[0], (Signal{1000, 1001, 1002, 1003, 1004, 1005}));
    // A transport move between blocks is followed at once.
    h.clock = 5;
    EXPECT_EQ(h.render({}, 2)[0], (Signal{5, 6}));
}

TEST(CoreTime, CountsOnItsOwnWithoutAnEngineClock)
{
    auto node = makeCoreNode("time");
    Signal out(3);
    double* outs[] = {out.data()};
    BlockContext<double> ctx;
    ctx.outputData = outs;
    ctx.numOutputChannels = 1;
    ctx.numSamples = 3;
    node->process(ctx);
    node->process(ctx);
    EXPECT_EQ(out, (Signal{3, 4, 5}));
}

// 1 ms at 8 kHz is 8 samples: high for 4, low for 4, in step with the clock.
TEST(CoreMetro, PulsesInStepWithTheClockAndReportsEachTick)
{
    auto h = harnessFor("metro", {{"interval", 1}, {"name", "beat"}}, 5, 8000.0);
    h.clock = 6;
    auto const out = h.render({}, 12)[0];
    EXPECT_EQ(out, (Signal{0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}));
    auto const events = h.drainEvents();
    ASSERT_EQ(events.size(), 2u);
    for (auto const& [type, payload] : events) {
        EXPECT_EQ(type, "metro");
        EXPECT_EQ(payload, js::Value(js::Object{{"source", "beat"}}));
    }
    EXPECT_TRUE(h.drainEvents().empty());
}

TEST(CoreMetro, TwoMetronomesMadeAtDifferentTimesShareTheirEdges)
{
    auto a = harnessFor("metro", {{"interval", 10}}, 128);
    auto b = harnessFor("metro", {{"interval", 20}}, 128);
    a.clock = 0;
    b.clock = 3000;
    a.render({}, 3000);
    auto const fast = a.render({}, 4000)[0];
    auto const slow = b.render({}, 4000)[0];
    for (std::size_t i = 1; i < fast.size(); ++i) {
        if (slow[i] > 0.5 && slow[i - 1] < 0.5) {
            ASSERT_TRUE(fast[i] > 0.5 && fast[i - 1] < 0.5) << "slow edge at " << i << " without a fast edge";
        }
    }
    // 20 ms at 48 kHz: an edge at every multiple of 960 in engine time, the first at 3840 here.
    for (std::size_t i = 1; i < slow.size(); ++i)
        ASSERT_EQ(slow[i] > 0.5 && slow[i - 1] < 0.5, (3000 + i) % 960 == 0) << i;
}

} // namespace
} // namespace elem::testing::core
