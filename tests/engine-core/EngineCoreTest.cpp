// The engine core: blocks, the sample clock, parameter events, shared resources and preparation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "engine/EngineCore.h"

namespace tavrin::testing {
namespace {

// Checks the engine core by setting up its state from the control side, rendering blocks and
// reading its public fields and output buffers. The harness sets the channel counts and prepares
// the core at 48 kHz with blocks of 128, since buffers, runtime and state registry depend on
// preparation. Graphs go in as instruction batches, parameter events are pushed before the block
// they belong to, and each rendered block consumes those events and moves the sample clock on. One
// test skips the harness to see a core that was never prepared.
TEST(EngineCore, PrepareMakesOneZeroedBufferPerChannelInputsFirst)
{
    // The harness takes outputs before inputs, while the buffers hold inputs first: here 0 and 1
    // are inputs and 2 to 4 are outputs.
    EngineHarness engine(3, 2);
    ASSERT_EQ(engine.core.channelBuffers.size(), 5u);
    ASSERT_EQ(engine.core.channelPointers.size(), 5u);
    for (std::size_t c = 0; c < 5; ++c) {
        EXPECT_EQ(engine.core.channelBuffers[c].size(), 128u);
        EXPECT_EQ(engine.core.channelPointers[c], engine.core.channelBuffers[c].data());
        EXPECT_EQ(engine.core.channelBuffers[c], std::vector<double>(128, 0.0));
    }
    EXPECT_EQ(engine.core.sampleRate, 48000.0);
    EXPECT_EQ(engine.core.blockSize, 128u);
}

TEST(EngineCore, ABlockWithoutAGraphOutputsZeros)
{
    EngineHarness engine(2);
    // Stale values are planted so that zeros afterwards prove the block was overwritten, not
    // merely left as prepared.
    for (auto* p : engine.core.channelPointers)
        std::fill_n(p, 128, 7.0);
    engine.render();
    EXPECT_EQ(engine.output(0), std::vector<double>(128, 0.0));
    EXPECT_EQ(engine.output(1), std::vector<double>(128, 0.0));
}

TEST(EngineCore, SampleClockAdvancesByTheBlockAndTheTimeKindOutputsIt)
{
    EngineHarness engine;
    ASSERT_EQ(engine.play({op::create(2, "time")}, 2), 0);
    engine.render();
    EXPECT_EQ(engine.core.sampleClock, 128);
    // The node sees the clock as it stood at the start of the block. A new root is silent on its
    // first frame, which does not show here because the expected value is 0 anyway.
    EXPECT_EQ(engine.out(0, 0), 0.0);
    EXPECT_EQ(engine.out(0, 127), 127.0);
    // A short block moves the clock by its own length: 128 + 64 = 192, with 191 on its last frame.
    engine.render(64);
    EXPECT_EQ(engine.core.sampleClock, 192);
    EXPECT_EQ(engine.out(0, 0), 128.0);
    EXPECT_EQ(engine.out(0, 63), 191.0);

    engine.core.sampleClock = 48000;  // a transport move between blocks
    engine.render();
    EXPECT_EQ(engine.out(0, 0), 48000.0);
    EXPECT_EQ(engine.core.sampleClock, 48128);
}

TEST(EngineCore, BlockEpochAdvancesOncePerBlock)
{
    EngineHarness engine;
    auto const before = engine.core.stateRegistry->blockEpoch();
    engine.render();
    engine.render();
    // A block of one frame counts as much as a full one, so three renders add 3.
    engine.render(1);
    EXPECT_EQ(engine.core.stateRegistry->blockEpoch(), before + 3);
}

// Frames 0 to 9 keep the initial 0, 10 to 39 hold 0.5 and 40 onwards hold 0.25; the event at 20
// has another index and must leave no trace.
TEST(EngineCore, ParamEventsBecomeSignalsOnTheirExactFrames)
{
    EngineHarness engine;
    ASSERT_EQ(engine.play({op::create(2, "param"), op::set(2, "index", 3.0)}, 2), 0);
    engine.core.pushParamValueEvent(10, 3, 0.5);
    engine.core.pushParamValueEvent(20, 4, 9.0);  // another parameter
    engine.core.pushParamValueEvent(40, 3, 0.25);
    engine.render();
    for (std::size_t i = 0; i < 128; ++i) {
        double const expected = i < 10 ? 0.0 : i < 40 ? 0.5 : 0.25;
        ASSERT_EQ(engine.out(0, i), expected) << "frame " << i;
    }
    // The value holds into later blocks until the next event.
    engine.render();
    EXPECT_EQ(engine.output(), std::vector<double>(128, 0.25));
    // Offset 127 is the last one a block of 128 accepts, and it changes that single frame.
    engine.core.pushParamValueEvent(127, 3, 1.0);
    engine.render();
    EXPECT_EQ(engine.out(0, 126), 0.25);
    EXPECT_EQ(engine.out(0, 127), 1.0);
}

TEST(EngineCore, ParamValuesAreStoredAsTheNearestFloat)
{
    EngineHarness engine;
    // Frame 0 is read below, so the root has to be at full gain beforehand; with play its first
    // frame would be silent.
    ASSERT_EQ(engine.playSounding({op::create(2, "param"), op::set(2, "index", 3.0)}, 2), 0);
    engine.core.pushParamValueEvent(0, 3, 0.1);
    engine.render();
    // 0.1 has no exact binary form, and this is the double value of the float nearest to it.
    EXPECT_EQ(engine.out(0, 0), 0.10000000149011612);
}

TEST(EngineCore, DropsParamEventsOutsideTheBlockOrBeyondItsCount)
{
    struct Case {
        char const* name;
        int offset;
        int index;
    };
    // Valid offsets run from 0 to 127, so 128 is the first one rejected. A dropped event is not
    // counted in pushedEvents either.
    for (auto const& c : {Case{"offset at the block size", 128, 0}, Case{"negative offset", -1, 0},
                          Case{"negative index", 5, -1}}) {
        SCOPED_TRACE(c.name);
        EngineHarness engine;
        engine.core.pushParamValueEvent(c.offset, c.index, 1.0);
        EXPECT_EQ(engine.core.inputEvents.size(), 0u);
        EXPECT_EQ(engine.core.pushedEvents, 0u);
    }

    EngineHarness engine;
    // The modulo keeps each offset valid: the last event, i = 128, lands on offset 0, so only the
    // count can be what rejects it.
    for (int i = 0; i < 129; ++i)
        engine.core.pushParamValueEvent(i % 128, 0, i);
    EXPECT_EQ(engine.core.inputEvents.size(), 128u) << "the 129th event of a block is dropped";
    EXPECT_FALSE(engine.core.inputEvents.isOnHeap());
    engine.render();
    EXPECT_EQ(engine.core.inputEvents.size(), 0u);
    EXPECT_EQ(engine.core.pushedEvents, 0u);
    engine.core.pushParamValueEvent(0, 0, 1.0);
    EXPECT_EQ(engine.core.inputEvents.size(), 1u) << "the count starts again with every block";
}

TEST(EngineCore, SharedResourcesAreCheckedAndNeverReplaced)
{
    struct Case {
        char const* name;
        std::vector<std::vector<float>> channels;
        bool ok;
        char const* message;
    };
    std::vector<Case> const cases = {
        {"two equal channels", {{1, 2, 3, 4}, {5, 6, 7, 8}}, true, "Ok"},
        {"unequal channels", {{1, 2, 3, 4}, {1, 2, 3, 4, 5}}, false,
         "every channel of a buffer must have the same length"},
        {"no channels", {}, false, "buffer must hold at least one channel"},
        {"one empty channel", {{}}, true, "Ok"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, because the name "a" can be taken only once per runtime.
        EngineHarness engine;
        auto const result = engine.core.addSharedResource("a", c.channels);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.message, c.message);
        // A refused buffer must leave no entry behind.
        EXPECT_EQ(engine.core.listSharedResources().size(), c.ok ? 1u : 0u);
    }

    EngineHarness engine;
    ASSERT_TRUE(engine.core.addSharedResource("a", std::vector<float>{1, 2, 3}).ok);
    // The second buffer is well formed, so the name already in use is the only ground for refusal.
    // The checks below find the first one unchanged, with one channel of three samples.
    auto const second = engine.core.addSharedResource("a", std::vector<std::vector<float>>{{9, 9}, {9, 9}});
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.message, "cannot overwrite existing shared resource");
    auto const kept = engine.core.runtime->resources.get("a");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->numChannels(), 1u);
    EXPECT_EQ(kept->numSamples(), 3u);
    EXPECT_EQ(kept->getChannelData(0)[2], 3.0f);

    // A flat vector becomes a single channel even when it is empty: one channel of zero samples,
    // not zero channels.
    auto const empty = engine.core.addSharedResource("b", std::vector<float>{});
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(engine.core.runtime->resources.get("b")->numChannels(), 1u);
    EXPECT_EQ(engine.core.runtime->resources.get("b")->numSamples(), 0u);

    auto names = engine.core.listSharedResources();
    // Sorted first so that the test does not depend on the order of the listing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(EngineCore, ResourcesAreCopiedFromTheCaller)
{
    EngineHarness engine;
    std::vector<std::vector<float>> channels = {{1, 2}, {3, 4}};
    ASSERT_TRUE(engine.core.addSharedResource("copy", channels).ok);
    // Changes the caller's 3 to 99 after the call; the stored sample must still read 3.
    channels[1][0] = 99.0f;
    EXPECT_EQ(engine.core.runtime->resources.get("copy")->getChannelData(1)[0], 3.0f);
}

TEST(EngineCore, PrepareAgainReplacesRuntimeResourcesAndStateRegistry)
{
    EngineHarness engine;
    ASSERT_TRUE(engine.core.addSharedResource("a", std::vector<float>{1}).ok);
    ASSERT_EQ(engine.play({op::create(2, "param")}, 2), 0);
    // A weak pointer watches the registry without owning it; a shared one would keep it alive and
    // the expiry check below would fail.
    std::weak_ptr<StateRegistry> const oldRegistry = engine.core.stateRegistry;
    auto const slot = engine.core.stateRegistry->acquire(5, 0);
    auto const* oldRuntime = engine.core.runtime.get();
    engine.render();
    // Pushed after the render, since a block empties the pending events and this one has to be
    // still waiting when prepare runs.
    engine.core.pushParamValueEvent(3, 0, 1.0);

    engine.core.prepare(44100.0, 128);
    EXPECT_NE(engine.core.runtime.get(), oldRuntime);
    EXPECT_TRUE(engine.core.listSharedResources().empty());
    EXPECT_TRUE(engine.core.runtime->nodes.empty());
    EXPECT_TRUE(oldRegistry.expired()) << "nothing but the old runtime's nodes could keep it";
    // The same key must lead to a different slot, so state does not carry over from the old
    // registry.
    EXPECT_NE(engine.core.stateRegistry->acquire(5, 0), slot);
    EXPECT_EQ(engine.core.sampleClock, 128) << "the clock is the owner's to move";
    EXPECT_EQ(engine.core.inputEvents.size(), 1u) << "pending events stay for the next block";
    EXPECT_EQ(engine.core.sampleRate, 44100.0);
}

TEST(EngineCore, ProcessClampsToTheBlockSize)
{
    EngineHarness engine;
    ASSERT_EQ(engine.play({op::create(2, "time")}, 2), 0);
    // Requests are limited to 0 to 128 frames: 1000 advances the clock by 128, and -5 leaves it
    // where it is.
    engine.render(1000);
    EXPECT_EQ(engine.core.sampleClock, 128);
    engine.render(-5);
    EXPECT_EQ(engine.core.sampleClock, 128);
}

TEST(EngineCore, AnUnpreparedEngineRefusesResourcesAndRendersNothing)
{
    EngineCore<double> core;
    // One output is asked for, so the lack of preparation, not a lack of channels, is what keeps
    // the core idle.
    core.numOutputChannels = 1;
    core.process(128);
    core.pushParamValueEvent(0, 0, 1.0);
    EXPECT_EQ(core.inputEvents.size(), 0u);
    auto const result = core.addSharedResource("a", std::vector<float>{1.0f});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "engine is not prepared");
    EXPECT_TRUE(core.listSharedResources().empty());
    EXPECT_EQ(core.sampleClock, 0);
}

TEST(EngineCore, ChannelCountsRaisedAfterPrepareStayWithinTheBuffers)
{
    EngineHarness engine(1, 1);
    ASSERT_EQ(engine.play({op::create(2, "time")}, 2), 0);
    // Prepare made two buffers, one input and one output, while the counts now claim 13.
    // Processing must stay within the two that exist.
    engine.core.numInputChannels = 4;
    engine.core.numOutputChannels = 9;
    engine.render();
    // Only the clock is checked: the harness finds an output at the input count plus the channel,
    // which would now be index 4, past the two pointers.
    EXPECT_EQ(engine.core.sampleClock, 128);
}

TEST(EngineCore, LeafNodesReadTheEngineInputs)
{
    EngineHarness engine(1, 2);
    ASSERT_EQ(engine.playSounding({op::create(2, "in"), op::set(2, "channel", 1.0)}, 2), 0);
    // Inputs come first among the pointers, so index 1 is the second input, the one the node's
    // channel 1 selects; the output is index 2.
    std::fill_n(engine.core.channelPointers[1], 128, 0.75);
    engine.render();
    EXPECT_EQ(engine.output(), std::vector<double>(128, 0.75));
}

} // namespace
} // namespace tavrin::testing
