#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RenderHarness.h"
#include "engine/LibraryKinds.h"
#include "engine/Runtime.h"

using namespace tavrin::fixtures;
namespace js = elem::js;
using Batch = std::vector<js::Value>;

namespace {

// Root `root` on `channel` takes a probe `probe` that outputs `value`.
Batch rootWithProbe(double root, double probe, double channel, double value)
{
    return {op::create(root, "root"), op::set(root, "fadeInMs", 0), op::set(root, "channel", channel),
            op::create(probe, "fixture.probe"), op::set(probe, "value", value), op::append(root, probe)};
}

// The library's kinds a test graph uses, registered by name as the runtime's constructor would.
void addLibraryKinds(RenderHarness& h, std::vector<char const*> const& kinds)
{
    for (char const* kind : kinds)
        h.runtime.factories.try_emplace(kind, elem::libraryKindFactory(kind));
}

int drainedBlocks(RenderHarness& h)
{
    int n = 0;
    elem::GraphNode<double>::EventHandler handler = [&](std::string const& type, js::Value) {
        if (type == "block")
            ++n;
    };
    h.runtime.processQueuedEvents(handler);
    return n;
}

} // namespace

TEST(EngineRenderSequence, WithoutASequenceTheOutputIsLeftAlone)
{
    RenderHarness h;
    h.render();
    EXPECT_EQ(h.out(0, 0), -1.0);
    EXPECT_EQ(h.out(1, 127), -1.0);
}

// A root that names no channel is left out of the block: its nodes do not run and its fade waits, so
// setting a channel later starts it from silence, as a new root starts.
TEST(EngineRenderSequence, ARootIsRenderedOnlyOnceItNamesAChannel)
{
    RenderHarness h;
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "fadeInMs", 1.0), op::create(2, "fixture.probe"),
                       op::set(2, "value", 1.0), op::append(1, 2), op::activate({1}), op::commit()}), 0);
    for (int block = 0; block < 3; ++block) {
        h.render();
        EXPECT_EQ(h.out(0, 100), 0.0) << "block " << block;
        EXPECT_EQ(h.out(1, 100), 0.0) << "block " << block;
    }
    auto probe = h.node<ProbeNode>(2);
    EXPECT_EQ(probe->processCalls.load(), 0);
    EXPECT_EQ(drainedBlocks(h), 0);

    ASSERT_EQ(h.apply({op::set(1, "channel", 1)}), 0);
    h.render();
    EXPECT_EQ(probe->processCalls.load(), 1);
    EXPECT_DOUBLE_EQ(h.out(1, 0), 0.0) << "the fade starts when the root is first rendered";
    EXPECT_NEAR(h.out(1, 24), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(h.out(1, 100), 1.0);
    EXPECT_EQ(h.out(0, 100), 0.0);
}

// Root 5 would come first (active roots go by descending id), but it names no channel: the probe both
// share must still run, under root 1, every block.
TEST(EngineRenderSequence, ANodeSharedWithARootThatNamesNoChannelRunsUnderTheOther)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(rootWithProbe(1, 2, 0, 0.25)), 0);
    ASSERT_EQ(h.apply({op::create(5, "root"), op::set(5, "fadeInMs", 0), op::create(6, "fixture.gain"),
                       op::append(6, 2), op::append(5, 6), op::activate({5, 1}), op::commit()}), 0);
    auto probe = h.node<ProbeNode>(2);
    for (std::int64_t block = 1; block <= 3; ++block) {
        h.render();
        EXPECT_EQ(probe->processCalls.load(), block);
        EXPECT_DOUBLE_EQ(h.out(0, 64), 0.25) << "block " << block;
        EXPECT_EQ(h.out(1, 64), 0.0) << "block " << block;
    }
}

// A root's fade takes, at sample i of a block, the block's first gain plus i steps. The values are the
// reference library's own for a 20 ms fade at 48 kHz; a running sum drifts from them in the last bits
// and reached 1 a sample early.
TEST(EngineRenderSequence, AFadeInGainsAreTheLibrarysToTheLastBit)
{
    RenderHarness h;
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "channel", 0), op::create(2, "fixture.probe"),
                       op::set(2, "value", 1.0), op::append(1, 2), op::activate({1}), op::commit()}), 0);
    struct Expected {
        int block;
        std::size_t frame;
        double gain;
    };
    Expected const expected[] = {{0, 1, 0.0010416666666666667}, {1, 0, 0.13333333333333333},
                                 {5, 59, 0.72812499999999991}, {7, 64, 0.99999999999999989}, {7, 65, 1.0}};
    int block = -1;
    for (auto const& e : expected) {
        while (block < e.block) {
            h.render();
            ++block;
        }
        EXPECT_EQ(h.out(0, e.frame), e.gain) << "block " << e.block << ", frame " << e.frame;
    }
}

TEST(EngineRenderSequence, ARootFadesOutThenItsNodesAreResetOnce)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(rootWithProbe(1, 2, 0, 1.0)), 0);
    ASSERT_EQ(h.apply({op::set(1, "fadeOutMs", 1.0), op::activate({1}), op::commit()}), 0);
    h.render();
    EXPECT_DOUBLE_EQ(h.out(0, 0), 0.0) << "a new root's first frame is silent";
    EXPECT_DOUBLE_EQ(h.out(0, 1), 1.0);
    auto probe = h.node<ProbeNode>(2);
    EXPECT_TRUE(probe->lastActive.load());

    // Dropped from activateRoots: it keeps rendering while it fades (48 samples at 48 kHz).
    ASSERT_EQ(h.apply({op::activate({}), op::commit()}), 0);
    EXPECT_EQ(h.runtime.rootIds, (std::set<elem::NodeId>{1}));
    h.render();
    EXPECT_FALSE(probe->lastActive.load());
    // The fade starts at full level and ends silent 48 samples later.
    EXPECT_EQ(h.out(0, 0), 1.0);
    for (std::size_t i = 1; i <= 48; ++i)
        EXPECT_LT(h.out(0, i), h.out(0, i - 1)) << i;
    EXPECT_NEAR(h.out(0, 47), 1.0 / 48.0, 1e-12);
    EXPECT_EQ(h.out(0, 48), 0.0);
    EXPECT_EQ(h.out(0, 127), 0.0);
    EXPECT_EQ(probe->processCalls.load(), 2);
    EXPECT_EQ(probe->resetCalls.load(), 0);

    // Silent now: no processing, and one reset however many blocks follow.
    for (int i = 0; i < 5; ++i)
        h.render();
    EXPECT_EQ(probe->processCalls.load(), 2);
    EXPECT_EQ(probe->resetCalls.load(), 1);
    EXPECT_EQ(h.out(0, 0), 0.0);

    // The next activateRoots lets the silent root go.
    ASSERT_EQ(h.apply({op::activate({}), op::commit()}), 0);
    EXPECT_TRUE(h.runtime.rootIds.empty());
}

TEST(EngineRenderSequence, FadesFollowTheRootsFadeTimes)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(rootWithProbe(1, 2, 0, 1.0)), 0);
    ASSERT_EQ(h.apply({op::set(1, "fadeInMs", 2.0), op::activate({1}), op::commit()}), 0);
    h.render();
    // 96 samples of fade-in at 48 kHz, from silence at the first.
    EXPECT_EQ(h.out(0, 0), 0.0);
    EXPECT_NEAR(h.out(0, 1), 1.0 / 96.0, 1e-12);
    EXPECT_NEAR(h.out(0, 48), 48.0 / 96.0, 1e-12);
    EXPECT_NEAR(h.out(0, 95), 95.0 / 96.0, 1e-12);
    EXPECT_NEAR(h.out(0, 96), 1.0, 1e-12);
    EXPECT_EQ(h.out(0, 127), 1.0);
}

TEST(EngineRenderSequence, RootsAreMixedIntoTheirChannels)
{
    RenderHarness h(2);
    Batch batch;
    struct Root {
        double id, probe, channel, value;
    };
    Root const roots[] = {{1, 11, 0, 0.25}, {2, 12, 0, 0.5}, {3, 13, 1, 2.0}, {4, 14, -1, 8.0}, {5, 15, 2, 16.0}};
    for (auto const& r : roots)
        for (auto& e : rootWithProbe(r.id, r.probe, r.channel, r.value))
            batch.push_back(e);
    batch.push_back(op::activate({1, 2, 3, 4, 5}));
    batch.push_back(op::commit());
    ASSERT_EQ(h.apply(batch), 0);
    h.render();
    EXPECT_DOUBLE_EQ(h.out(0, 64), 0.75);
    EXPECT_DOUBLE_EQ(h.out(1, 64), 2.0);
    // Channels outside the engine's outputs are rendered but not heard.
    EXPECT_EQ(h.node<ProbeNode>(14)->processCalls.load(), 1);
    EXPECT_EQ(h.node<ProbeNode>(15)->processCalls.load(), 1);
}

TEST(EngineRenderSequence, ANodeSharedByTwoRootsIsProcessedOncePerBlockUnderTheFirstActiveRoot)
{
    RenderHarness h;
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "channel", 0), op::create(2, "root"),
                       op::set(2, "channel", 0), op::set(1, "fadeInMs", 0), op::set(2, "fadeInMs", 0),
                       op::create(3, "fixture.probe"), op::set(3, "value", 1.0), op::append(1, 3), op::append(2, 3),
                       op::activate({1, 2}), op::commit()}), 0);
    for (int i = 0; i < 3; ++i)
        h.render();
    EXPECT_EQ(h.node<ProbeNode>(3)->processCalls.load(), 3);
    EXPECT_DOUBLE_EQ(h.out(0, 10), 2.0);

    auto* sequence = h.runtime.getPublishedSequence();
    ASSERT_NE(sequence, nullptr);
    ASSERT_EQ(sequence->rootSequences.size(), 2u);
    // Active roots in descending id order; the shared node sits with the first.
    EXPECT_EQ(sequence->rootSequences[0].root->getId(), 2);
    EXPECT_EQ(sequence->rootSequences[0].nodeList.size(), 2u);
    EXPECT_EQ(sequence->rootSequences[1].nodeList.size(), 1u);
}

TEST(EngineRenderSequence, AChildConnectedTwiceIsReadTwice)
{
    RenderHarness h;
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "channel", 0), op::set(1, "fadeInMs", 0),
                       op::create(5, "fixture.add"),
                       op::create(2, "fixture.const"), op::set(2, "value", 0.5), op::append(1, 5), op::append(5, 2),
                       op::append(5, 2), op::activate({1}), op::commit()}), 0);
    h.render();
    EXPECT_DOUBLE_EQ(h.out(0, 1), 1.0);
}

TEST(EngineRenderSequence, FadingRootsKeepTheirNodesEventsQueued)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(rootWithProbe(1, 2, 0, 1.0)), 0);
    ASSERT_EQ(h.apply({op::set(1, "fadeOutMs", 1000), op::activate({1}), op::commit()}), 0);
    h.render();
    h.render();
    EXPECT_EQ(drainedBlocks(h), 2);
    EXPECT_EQ(drainedBlocks(h), 0);

    ASSERT_EQ(h.apply({op::activate({}), op::commit()}), 0);
    h.render();
    h.render();
    EXPECT_EQ(drainedBlocks(h), 0);

    ASSERT_EQ(h.apply({op::activate({1}), op::commit()}), 0);
    h.render();
    EXPECT_EQ(drainedBlocks(h), 3);
}

TEST(EngineRenderSequence, ABlockLongerThanTheBuffersRendersOnlyBlockSizeSamples)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(rootWithProbe(1, 2, 0, 1.0)), 0);
    ASSERT_EQ(h.apply({op::activate({1}), op::commit()}), 0);
    h.buffers[0].resize(256, -1.0);
    h.pointers[0] = h.buffers[0].data();
    h.buffers[1].resize(256, -1.0);
    h.pointers[1] = h.buffers[1].data();
    h.render(256);
    EXPECT_EQ(h.out(0, 127), 1.0);
    EXPECT_EQ(h.out(0, 128), -1.0);
}

TEST(EngineRenderSequence, LeavesReadTheEngineInputsAndTheSampleClock)
{
    struct ClockNode : elem::GraphNode<double> {
        using GraphNode::GraphNode;
        void process(elem::BlockContext<double> const& ctx) override
        {
            auto const t = *static_cast<std::int64_t*>(ctx.userData);
            for (std::size_t i = 0; i < ctx.numSamples; ++i)
                ctx.outputData[0][i] = static_cast<double>(t + static_cast<std::int64_t>(i)) + ctx.inputData[0][i];
        }
    };
    RenderHarness h;
    h.runtime.factories.try_emplace("clock", [](elem::NodeId id, double sr, int bs) {
        return std::make_shared<ClockNode>(id, sr, bs);
    });
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "channel", 0), op::set(1, "fadeInMs", 0),
                       op::create(2, "clock"), op::append(1, 2),
                       op::activate({1}), op::commit()}), 0);
    std::vector<double> input(128, 0.5);
    double const* inputs[] = {input.data()};
    elem::BlockContext<double> ctx;
    ctx.inputData = inputs;
    ctx.numInputChannels = 1;
    ctx.outputData = h.pointers.data();
    ctx.numOutputChannels = 2;
    ctx.numSamples = 128;
    std::int64_t clock = 1000;
    ctx.userData = &clock;
    ctx.inputEvents = &h.inputEvents;
    ctx.outputEvents = &h.outputEvents;
    h.runtime.process(ctx);
    EXPECT_DOUBLE_EQ(h.out(0, 3), 1003.5);
}

// The library's tap kinds through a render sequence: root 1 hears, through "tapIn", what root 2 fed
// "tapOut" one block earlier. Once root 2 is dropped its tap-out no longer publishes: while it fades out
// the reader hears the last block it published, and nothing once it has stopped.
TEST(EngineRenderSequence, TapInHearsTheTapOutOfAnotherRootOneBlockLate)
{
    RenderHarness h;
    addLibraryKinds(h, {"tapIn", "tapOut", "const"});
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "fadeInMs", 0), op::set(1, "channel", 0),
                       op::create(3, "tapIn"), op::set(3, "name", "bus"), op::append(1, 3),
                       op::create(2, "root"), op::set(2, "fadeInMs", 0), op::set(2, "fadeOutMs", 5),
                       op::set(2, "channel", -1), op::create(4, "tapOut"), op::set(4, "name", "bus"),
                       op::create(5, "const"), op::set(5, "value", 0.25), op::append(4, 5), op::append(2, 4),
                       op::activate({1, 2}), op::commit()}),
              0);
    h.render();
    EXPECT_EQ(h.out(0, 0), 0.0);
    h.render();
    EXPECT_EQ(h.out(0, 0), 0.25);
    EXPECT_EQ(h.out(0, 127), 0.25);
    ASSERT_EQ(h.apply({op::activate({1}), op::commit()}), 0);
    h.render();  // root 2 still renders while it fades, but its tap-out no longer publishes
    EXPECT_EQ(h.out(0, 0), 0.25);
    h.render();
    EXPECT_EQ(h.out(0, 0), 0.25);
    EXPECT_EQ(h.out(0, 127), 0.25);
    for (int block = 0; block < 8; ++block)
        h.render();
    EXPECT_EQ(h.out(0, 0), 0.0);
    EXPECT_EQ(h.out(0, 127), 0.0);
}

// x -> tapOut -> root sounds like x -> root from the first frame: channel 0 hears the tap-out, channel
// 1 the same kind of source without it.
TEST(EngineRenderSequence, TapOutPassesItsInputOnInTheSameBlock)
{
    struct SourceCase {
        char const* what;
        Batch (*make)(double id);  // x as node `id`, with its children after it
    };
    auto const counter = [](double id) {
        return Batch{op::create(id, "counter"), op::create(id + 1, "const"), op::set(id + 1, "value", 1),
                     op::append(id, id + 1)};
    };
    auto const constant = [](double id) { return Batch{op::create(id, "const"), op::set(id, "value", -0.375)}; };
    for (auto const& c : {SourceCase{"counter", +counter}, SourceCase{"constant", +constant}}) {
        RenderHarness h;
        addLibraryKinds(h, {"tapOut", "const", "counter"});
        Batch batch = c.make(10);
        auto const twin = c.make(20);
        batch.insert(batch.end(), twin.begin(), twin.end());
        Batch const graph = {op::create(1, "root"), op::set(1, "fadeInMs", 0), op::set(1, "channel", 0),
                             op::create(2, "tapOut"), op::set(2, "name", "fb"), op::append(2, 10), op::append(1, 2),
                             op::create(3, "root"), op::set(3, "fadeInMs", 0), op::set(3, "channel", 1),
                             op::append(3, 20), op::activate({1, 3}), op::commit()};
        batch.insert(batch.end(), graph.begin(), graph.end());
        ASSERT_EQ(h.apply(batch), 0) << c.what;
        for (int block = 0; block < 3; ++block) {
            h.render();
            for (std::size_t i = 0; i < 128; ++i)
                ASSERT_EQ(h.out(0, i), h.out(1, i)) << c.what << ", block " << block << ", frame " << i;
        }
        EXPECT_NE(h.out(0, 0), 0.0) << c.what;
    }
}

// y = x + 0.5 * tapIn("fb"), tapOut("fb") on y, rendered to the root: the loop closes one block later,
// so the second block is 1.5 x while x plays, and the decay starts in the block x stops.
TEST(EngineRenderSequence, FeedbackThroughATapReachesTheRootOneBlockLater)
{
    struct LoopCase {
        double x;
        std::vector<double> blocks;  // every frame of each block; x stops after the fourth
    };
    for (auto const& c : {LoopCase{0.25, {0.25, 0.375, 0.4375, 0.46875, 0.234375, 0.1171875}},
                          LoopCase{-2.0, {-2.0, -3.0, -3.5, -3.75, -1.875, -0.9375}}}) {
        RenderHarness h;
        addLibraryKinds(h, {"tapIn", "tapOut", "const", "add", "mul"});
        ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "fadeInMs", 0), op::set(1, "channel", 0),
                           op::create(2, "tapOut"), op::set(2, "name", "fb"), op::create(3, "add"),
                           op::create(4, "const"), op::set(4, "value", c.x), op::create(5, "mul"),
                           op::create(6, "const"), op::set(6, "value", 0.5), op::create(7, "tapIn"),
                           op::set(7, "name", "fb"), op::append(5, 6), op::append(5, 7), op::append(3, 4),
                           op::append(3, 5), op::append(2, 3), op::append(1, 2), op::activate({1}), op::commit()}),
                  0);
        for (std::size_t b = 0; b < c.blocks.size(); ++b) {
            if (b == 4) {
                ASSERT_EQ(h.apply({op::set(4, "value", 0), op::commit()}), 0);
            }
            h.render();
            // The new root's first frame is silent; the loop itself runs before the root's gain.
            for (std::size_t i = 0; i < 128; ++i)
                ASSERT_EQ(h.out(0, i), b == 0 && i == 0 ? 0.0 : c.blocks[b])
                    << "x " << c.x << ", block " << b << ", frame " << i;
        }
    }
}

// Events drained through the runtime after every block: 40 blocks of 128 through a scope of size 512
// make 9 events, the first after the fifth block, each the next 512 samples in order.
TEST(EngineRenderSequence, ScopeEventsOverFortyBlocks)
{
    RenderHarness h;
    addLibraryKinds(h, {"scope", "counter", "const"});
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "fadeInMs", 0), op::set(1, "channel", 0),
                       op::create(2, "scope"), op::set(2, "name", "sc"), op::set(2, "size", 512),
                       op::create(3, "counter"), op::create(4, "const"), op::set(4, "value", 1), op::append(3, 4),
                       op::append(2, 3), op::append(1, 2), op::activate({1}), op::commit()}),
              0);
    std::vector<int> eventBlocks;
    std::vector<js::Float32Array> chunks;
    elem::GraphNode<double>::EventHandler handler = [&](std::string const& type, js::Value payload) {
        if (type != "scope")
            return;
        eventBlocks.push_back(static_cast<int>(h.sampleClock / 128));
        chunks.push_back(payload.getObject().at("data").getArray().at(0).getFloat32Array());
    };
    for (int block = 0; block < 40; ++block) {
        h.render();
        EXPECT_EQ(h.out(0, 127), 128.0 * block + 127.0);  // the scope passes its input on
        h.runtime.processQueuedEvents(handler);
    }
    EXPECT_EQ(eventBlocks, (std::vector<int>{5, 9, 13, 17, 21, 25, 29, 33, 37}));
    for (std::size_t e = 0; e < chunks.size(); ++e) {
        ASSERT_EQ(chunks[e].size(), 512u);
        EXPECT_EQ(chunks[e].front(), 512.0f * static_cast<float>(e)) << e;
        EXPECT_EQ(chunks[e].back(), 512.0f * static_cast<float>(e) + 511.0f) << e;
    }
}

// A step due at frame 10 of the first block starts with the second block: gain 0 on the voice's first
// sample, k / fade on the k-th after it, full after the fade's end; the buffer is all ones, so the root
// hears the gain itself. The "mc." kinds fade over 8 ms, the others over 50 samples; the "2" kinds are
// heard 5,760 samples late.
TEST(EngineRenderSequence, SampleSequenceVoicesFadeInByAFixedStep)
{
    struct Case {
        char const* kind;
        std::size_t starts;
        std::size_t fade;
    };
    for (auto const& c : {Case{"sampleseq2", 128 + 5760, 50}, Case{"mc.sampleseq2", 128 + 5760, 384},
                          Case{"sampleseq", 128, 50}, Case{"mc.sampleseq", 128, 384}}) {
        RenderHarness h;
        addLibraryKinds(h, {c.kind, "counter", "const"});
        ASSERT_TRUE(h.runtime.addSharedResource(
            "ones", std::make_unique<elem::AudioBufferResource>(std::vector<std::vector<float>>{std::vector<float>(48000, 1.0f)})));
        js::Array seq{js::Value(js::Object{{"time", 10.0}, {"value", 1.0}})};
        ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "fadeInMs", 0), op::set(1, "channel", 0),
                           op::create(2, c.kind), op::set(2, "path", "ones"), op::set(2, "duration", 48000),
                           op::set(2, "seq", seq), op::create(3, "counter"), op::create(4, "const"),
                           op::set(4, "value", 1), op::append(3, 4), op::append(2, 3), op::append(1, 2),
                           op::activate({1}), op::commit()}),
                  0)
            << c.kind;
        std::vector<double> out;
        for (std::size_t block = 0; block < (c.starts + c.fade) / 128 + 2; ++block) {
            h.render();
            for (std::size_t i = 0; i < 128; ++i)
                out.push_back(h.out(0, i));
        }
        double const step = 1.0 / static_cast<double>(c.fade);
        for (std::size_t i = 0; i < c.starts; ++i)
            ASSERT_EQ(out[i], 0.0) << c.kind << " " << i;
        for (std::size_t k = 0; k <= c.fade; ++k)
            ASSERT_NEAR(out[c.starts + k], step * static_cast<double>(k), 1e-5) << c.kind << " k " << k;
        // The gain steps in single precision: 384 steps gather 1e-6, and fifty of 0.02 fall 4e-7 short of
        // 1, so full from the sample after the fade.
        for (std::size_t i = c.starts + c.fade + 1; i < out.size(); ++i)
            ASSERT_EQ(out[i], 1.0) << c.kind << " " << i;
    }
}

TEST(EngineRenderSequence, TapsPublishOnlyUnderRootsThatAreActive)
{
    struct Tap : elem::GraphNode<double>, elem::TapOutPublisher {
        using GraphNode::GraphNode;
        void process(elem::BlockContext<double> const& ctx) override
        {
            for (std::size_t i = 0; i < ctx.numSamples; ++i)
                ctx.outputData[0][i] = 0.0;
            lastBlock = ctx.numSamples;
        }
        void publishTap(std::size_t numSamples) noexcept override
        {
            ++published;
            publishedSamples = numSamples;
        }
        int published = 0;
        std::size_t publishedSamples = 0;
        std::size_t lastBlock = 0;
    };
    RenderHarness h;
    h.runtime.factories.try_emplace("tap", [](elem::NodeId id, double sr, int bs) { return std::make_shared<Tap>(id, sr, bs); });
    ASSERT_EQ(h.apply({op::create(1, "root"), op::set(1, "channel", 0), op::set(1, "fadeOutMs", 1000),
                       op::create(2, "tap"), op::append(1, 2),
                       op::activate({1}), op::commit()}), 0);
    h.render(64);
    auto tap = h.node<Tap>(2);
    EXPECT_EQ(tap->published, 1);
    EXPECT_EQ(tap->publishedSamples, 64u);
    ASSERT_EQ(h.apply({op::activate({}), op::commit()}), 0);
    h.render();
    // Still rendered while it fades, but no longer published.
    EXPECT_EQ(tap->lastBlock, 128u);
    EXPECT_EQ(tap->published, 1);
}
