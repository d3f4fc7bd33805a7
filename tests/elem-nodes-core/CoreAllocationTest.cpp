/*
 * Drives single nodes through process() with prebuilt buffers and asserts that rendering leaves
 * the heap untouched, then stresses two of the hand-overs between a control thread and a rendering
 * thread. Block owns the signals, the clock and the context that points at them, so a call to
 * run() needs no setup of its own. The allocation cases configure a node outside the counting
 * scope and render inside it, in rounds separated by a property change and a reset. The hand-over
 * tests render on a second thread while the test's own thread sets properties or drains events.
 */
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AllocationCounter.h"
#include "support/CoreFixtures.h"

namespace elem::testing::core {
namespace {

// Pre-made buffers and a context for driving process() directly, so nothing but the node can allocate
// while counting.
struct Block {
    // The context, inPtrs and outPtr hold addresses of this object's own members and buffers, so a
    // copied Block would still point into the original. The vectors must keep their size after
    // construction for the same reason.
    explicit Block(std::size_t numInputs, std::size_t n = 128)
        : inputs(numInputs, Signal(n, 1.0)), output(n), inPtrs(numInputs), numSamples(n)
    {
        for (std::size_t c = 0; c < numInputs; ++c) {
            // Samples 0, 7, 14 and so on are 1.0 and the rest hold a level per channel: 0.25 on
            // channel 0, 0.5 on channel 1.
            for (std::size_t i = 0; i < n; ++i)
                inputs[c][i] = (i % 7 == 0) ? 1.0 : 0.25 * static_cast<double>(c + 1);
            inPtrs[c] = inputs[c].data();
        }
        outPtr = output.data();
        ctx.inputData = inPtrs.data();
        ctx.numInputChannels = numInputs;
        ctx.outputData = &outPtr;
        ctx.numOutputChannels = 1;
        ctx.numSamples = n;
        // The context sees the clock through this pointer, so run() can advance the time without
        // touching ctx again.
        ctx.userData = &clock;
        ctx.active = true;
    }

    void run(GraphNode<double>& node)
    {
        node.process(ctx);
        // Advanced after process(), so during a call the clock holds the time of the block's first
        // sample: 0, then 128, then 256 for the default length.
        clock += static_cast<std::int64_t>(numSamples);
    }

    std::vector<Signal> inputs;
    Signal output;
    std::vector<double const*> inPtrs;
    double* outPtr = nullptr;
    std::size_t numSamples;
    std::int64_t clock = 0;
    BlockContext<double> ctx;
};

TEST(CoreAllocation, CounterSeesAllocationsOfThisThread)
{
    tavrin::testing::AllocationScope counting;
    // Two allocations are certain here, the vector object and its buffer of 100 ints, and delete
    // returns both. The checks use "at least" because a standard library may allocate more for its
    // own bookkeeping.
    auto* p = new std::vector<int>(100);
    delete p;
    EXPECT_GE(counting.counts().allocations, 2u) << "the counting allocator is not in effect";
    EXPECT_GE(counting.counts().deallocations, 2u);
}

struct AllocationCase {
    char const* kind;
    std::size_t numInputs;
    Props props;
    // Set between blocks, so the node adopts a new configuration while counted.
    Props changes;
};

class CoreNoAllocation : public ::testing::TestWithParam<AllocationCase> {};

// Round 0 plays the initial props. The changes are set after each round, so rounds 1 and 2 each
// begin with a newly set configuration whose first block is already counted.
TEST_P(CoreNoAllocation, ProcessNeverAllocatesOrFrees)
{
    auto const& c = GetParam();
    auto node = makeCoreNode(c.kind);
    SharedResourceMap resources;
    for (auto const& [key, value] : c.props)
        ASSERT_EQ(node->setProperty(key, value, resources), ReturnCode::Ok) << key;
    // Built before counting starts, because its vectors allocate. The clock runs on across rounds:
    // each one renders 8 blocks of 128, so round 1 starts at sample 1024 even though the node was
    // reset.
    Block block(c.numInputs);
    for (int round = 0; round < 3; ++round) {
        {
            // The inner braces end the count before setProperty() runs, which is free to allocate
            // on the control side.
            tavrin::testing::AllocationScope counting;
            for (int i = 0; i < 8; ++i)
                block.run(*node);
            EXPECT_EQ(counting.counts().allocations, 0u) << c.kind << " round " << round;
            EXPECT_EQ(counting.counts().deallocations, 0u) << c.kind << " round " << round;
        }
        for (auto const& [key, value] : c.changes)
            ASSERT_EQ(node->setProperty(key, value, resources), ReturnCode::Ok) << key;
        node->reset();
    }
}

// Every step carries both tickTime and time, so one list serves sparseq and sparseq2 alike. For n
// = 3 the tick times are 0, 2, 4, the times 0, 10, 20 and the values 0, 1, 2.
js::Value steps(int n)
{
    js::Array a;
    for (int i = 0; i < n; ++i)
        a.emplace_back(js::Object{{"tickTime", i * 2}, {"time", i * 10}, {"value", i}});
    return a;
}

js::Value values(int n)
{
    js::Array a;
    for (int i = 0; i < n; ++i)
        a.emplace_back(i);
    return a;
}

// The kind doubles as the test name, and GoogleTest needs names that are unique and made of
// letters, digits and underscores. A second case of the same kind would need another naming
// scheme.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CoreNoAllocation,
    ::testing::Values(AllocationCase{"delay", 3, {{"size", 1000}}, {{"size", 20000}}},
                      AllocationCase{"sdelay", 1, {{"size", 300}}, {{"size", 7}}},
                      AllocationCase{"seq", 2, {{"seq", values(16)}}, {{"seq", values(300)}, {"offset", 3}}},
                      AllocationCase{"seq2", 2, {{"seq", values(4)}}, {{"seq", values(64)}}},
                      AllocationCase{"sparseq", 2, {{"seq", steps(16)}}, {{"seq", steps(200)}, {"loop", values(2)}}},
                      AllocationCase{"sparseq2", 1, {{"seq", steps(16)}}, {{"seq", steps(100)}, {"interpolate", 1}}},
                      AllocationCase{"tapOut", 1, {{"name", "a"}}, {{"name", "b"}}},
                      AllocationCase{"tapIn", 0, {{"name", "a"}}, {{"name", "c"}}},
                      AllocationCase{"metro", 0, {{"interval", 1}}, {{"interval", 2}}},
                      AllocationCase{"svfshelf", 4, {{"mode", "peak"}}, {{"mode", "highshelf"}}},
                      AllocationCase{"rand", 0, {{"seed", 1}}, {{"seed", 2}}},
                      AllocationCase{"maxhold", 2, {{"hold", 5}}, {{"hold", 50}}}),
    [](auto const& info) { return std::string(info.param.kind); });

// The control thread keeps handing over new tables and lines while the rendering thread plays them.
TEST(CoreHandOver, PropertiesChangeSafelyWhileRendering)
{
    for (char const* kind : {"seq", "sdelay", "sparseq2"}) {
        auto node = makeCoreNode(kind);
        SharedResourceMap resources;
        std::atomic<bool> done{false};
        std::thread renderer([&] {
            // Built on the rendering thread, so the buffers and the clock are never shared; the
            // node is what both threads touch.
            Block block(2);
            while (!done.load())
                block.run(*node);
        });
        // The table, line or step list has a different length on each pass, growing from 1 to 300.
        for (int i = 1; i <= 300; ++i) {
            auto const key = std::string(kind) == "sdelay" ? "size" : "seq";
            auto const value = std::string(kind) == "sdelay" ? js::Value(i)
                               : std::string(kind) == "seq" ? values(i)
                                                            : steps(i);
            ASSERT_EQ(node->setProperty(key, value, resources), ReturnCode::Ok);
        }
        // Must come before join(), since the renderer loops until it sees the flag.
        done.store(true);
        renderer.join();
    }
}

// Ticks are drained on the control thread while the rendering thread keeps producing them.
TEST(CoreHandOver, MetroEventsDrainWhileRendering)
{
    auto node = makeCoreNode("metro");
    SharedResourceMap resources;
    ASSERT_EQ(node->setProperty("interval", 1, resources), ReturnCode::Ok); // 48 samples
    ASSERT_EQ(node->setProperty("name", "m", resources), ReturnCode::Ok);
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        Block block(0);
        for (int i = 0; i < 2000; ++i)
            block.run(*node);
        // The renderer sets the flag after its fixed 2000 blocks, which is what ends the drain
        // loop below.
        done.store(true);
    });
    std::size_t ticks = 0;
    GraphNode<double>::EventHandler collect = [&](std::string const& type, js::Value payload) {
        EXPECT_EQ(type, "metro");
        EXPECT_EQ(payload, js::Value(js::Object{{"source", "m"}}));
        ++ticks;
    };
    while (!done.load())
        node->processEvents(collect);
    renderer.join();
    // Collects what was queued after the last drain in the loop, including the case where the
    // renderer finished before that loop ran at all.
    node->processEvents(collect);
    // One tick at every multiple of 48 in 2000 blocks of 128, less any a slow drain let drop.
    EXPECT_GT(ticks, 0u);
    // 2000 * 128 = 256000 samples, and 256000 / 48 truncates to 5333; the extra one is the tick at
    // sample 0.
    EXPECT_LE(ticks, 2000u * 128u / 48u + 1u);
}

} // namespace
} // namespace elem::testing::core
