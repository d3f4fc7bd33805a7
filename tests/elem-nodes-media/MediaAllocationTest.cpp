/*
 * Renders 120 blocks through each media node kind and sums the heap allocations and frees that
 * happen during the render calls, expecting none. Each case names its node, channel counts,
 * starting properties, one later property change and the type of signal that drives the first
 * input. fill() writes the inputs before a block, the driver then runs the node under a counting
 * scope, and everything else happens between those scopes. Along the way the node meets a new
 * configuration, a reset and regular event drains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/MediaBlockDriver.h"
#include "AllocationCounter.h"
#include "support/MediaFixtures.h"

namespace elem::testing::media {
namespace {

// What drives the first child; further children get a slow sine.
enum class Drive { Gate, Clock, Phase, Frequency, Signal };

struct AllocationCase {
    std::string kind;
    std::size_t inputs;
    std::size_t outputs;
    std::vector<std::pair<std::string, js::Value>> props;
    // Set between two blocks halfway through, so that the rendering thread adopts a new configuration.
    std::pair<std::string, js::Value> change;
    // Chosen to suit what the kind does with its first input; fill() turns it into samples.
    Drive drive;
};

// Steps lie 700 apart, from 0 to 13300, and their values repeat 1, 1, 0, so every third step is a
// zero.
js::Value sequence()
{
    js::Array steps;
    for (int i = 0; i < 20; ++i)
        steps.emplace_back(js::Object{{"time", i * 700.0}, {"value", i % 3 == 2 ? 0.0 : 1.0}});
    return steps;
}

void fill(MediaBlockDriver& driver, Drive drive, std::size_t block)
{
    // Zero for a node without inputs, where the loops below then do nothing.
    std::size_t const n = driver.inputs.empty() ? 0 : driver.inputs[0].size();
    for (std::size_t c = 0; c < driver.inputs.size(); ++c) {
        for (std::size_t i = 0; i < n; ++i) {
            // Counts samples from the start of the test, so signals built from it run on smoothly
            // from one block to the next.
            double const t = static_cast<double>(block * n + i);
            double v = std::sin(t * 0.01 + static_cast<double>(c));
            if (c == 0) {
                switch (drive) {
                // Blocks 0 to 2 are high from sample 11 on and blocks 3 to 5 stay low, then the
                // pattern repeats. The low first samples make the rising edge fall inside a block
                // and recur in each high block.
                case Drive::Gate: v = (block / 3) % 2 == 0 && i > 10 ? 1.0 : 0.0; break;
                case Drive::Clock: v = t; break;
                // Ramps from 0 towards 1 every 300 samples; t = 450 gives 0.5.
                case Drive::Phase: v = std::fmod(t / 300.0, 1.0); break;
                // Constant within a block and 1 higher in the next, so it runs from 440 to 559
                // over the test.
                case Drive::Frequency: v = 440.0 + static_cast<double>(block); break;
                case Drive::Signal: break;
                }
            }
            driver.inputs[c][i] = v;
        }
    }
}

TEST(MediaAllocationCounter, SeesAnAllocationAndItsFree)
{
    tavrin::testing::AllocationScope scope;
    // Calls the allocation function directly, because a compiler may drop a matching new and
    // delete expression but not these calls. That makes an exact count of one possible.
    void* p = ::operator new(16);
    ::operator delete(p);
    EXPECT_EQ(scope.counts().allocations, 1u);
    EXPECT_EQ(scope.counts().deallocations, 1u);
}

class MediaAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(MediaAllocation, ProcessNeitherAllocatesNorFrees)
{
    auto const& c = GetParam();
    auto node = makeMediaNode(c.kind);
    SharedResourceMap resources;
    // A sine whose envelope decays to about 0.37 by the last sample. Switching from "a" to "b"
    // therefore goes from 10000 samples per channel to just 4.
    std::vector<float> longBuffer(10000);
    for (std::size_t i = 0; i < longBuffer.size(); ++i)
        longBuffer[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.05) * std::exp(-1e-4 * static_cast<double>(i)));
    resources.add("a", std::make_shared<AudioBufferResource>(std::vector<std::vector<float>>{longBuffer, longBuffer}));
    resources.add("b", std::make_shared<AudioBufferResource>(std::vector<std::vector<float>>{{1, 2, 3, 4}, {5, 6, 7, 8}}));
    for (auto const& [key, value] : c.props)
        ASSERT_EQ(node->setProperty(key, value, resources), ReturnCode::Ok) << key;

    MediaBlockDriver driver(c.inputs, c.outputs, kBlockSize);
    GraphNode<double>::EventHandler drain = [](std::string const&, js::Value) {};
    // Totals are gathered over all blocks and checked once at the end, which keeps GoogleTest's
    // own work out of the counted scopes.
    std::size_t allocations = 0;
    std::size_t frees = 0;
    for (std::size_t block = 0; block < 120; ++block) {
        fill(driver, c.drive, block);
        if (block == 60) {
            // Runs outside the scope, so preparing the new configuration may allocate; block 60,
            // rendered right after it, is counted. The blep kinds are given a key named unused,
            // for which Ok is expected too.
            ASSERT_EQ(node->setProperty(c.change.first, c.change.second, resources), ReturnCode::Ok);
        }
        // By now the changed configuration has played for 30 blocks, and 30 more follow the reset.
        if (block == 90)
            node->reset();
        {
            tavrin::testing::AllocationScope scope;
            driver.run(*node);
            allocations += scope.counts().allocations;
            frees += scope.counts().deallocations;
        }
        // Drains after blocks 9, 19 and so on up to 119, so a node goes ten blocks between drains
        // while it is being counted.
        if (block % 10 == 9)
            node->processEvents(drain);
    }
    EXPECT_EQ(allocations, 0u) << c.kind;
    EXPECT_EQ(frees, 0u) << c.kind;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MediaAllocation,
    ::testing::Values(
        AllocationCase{"sample", 2, 1, {{"path", "a"}, {"mode", "loop"}}, {"path", "b"}, Drive::Gate},
        AllocationCase{"mc.sample", 1, 2, {{"path", "a"}, {"channels", 2}}, {"mode", "gate"}, Drive::Gate},
        AllocationCase{"sampleseq", 1, 1, {{"path", "a"}, {"seq", sequence()}, {"duration", 9000}}, {"path", "b"}, Drive::Clock},
        AllocationCase{"sampleseq2", 1, 1, {{"path", "a"}, {"seq", sequence()}, {"duration", 9000}, {"shift", 5}}, {"stretch", 2}, Drive::Clock},
        AllocationCase{"mc.sampleseq", 1, 2, {{"path", "a"}, {"seq", sequence()}, {"duration", 9000}}, {"duration", 100}, Drive::Clock},
        AllocationCase{"mc.sampleseq2", 1, 2, {{"path", "a"}, {"seq", sequence()}, {"duration", 9000}}, {"shift", -3}, Drive::Clock},
        AllocationCase{"table", 1, 1, {{"path", "a"}}, {"path", "b"}, Drive::Phase},
        AllocationCase{"mc.table", 1, 2, {{"path", "a"}}, {"path", "b"}, Drive::Phase},
        AllocationCase{"blepsaw", 1, 1, {}, {"unused", 1}, Drive::Frequency},
        AllocationCase{"blepsquare", 1, 1, {}, {"unused", 1}, Drive::Frequency},
        AllocationCase{"bleptriangle", 1, 1, {}, {"unused", 1}, Drive::Frequency},
        AllocationCase{"meter", 1, 1, {{"name", "m"}}, {"name", "n"}, Drive::Signal},
        AllocationCase{"scope", 2, 1, {{"size", 256}, {"channels", 2}}, {"size", 300}, Drive::Signal},
        AllocationCase{"snapshot", 2, 1, {{"name", "s"}}, {"name", "t"}, Drive::Gate},
        AllocationCase{"capture", 2, 1, {{"name", "c"}}, {"name", "d"}, Drive::Gate},
        AllocationCase{"mc.capture", 3, 2, {{"channels", 2}}, {"name", "d"}, Drive::Gate},
        AllocationCase{"convolve", 1, 1, {{"path", "a"}}, {"path", "b"}, Drive::Signal},
        AllocationCase{"fft", 1, 1, {{"size", 256}}, {"size", 1024}, Drive::Signal}),
    [](auto const& info) {
        // Test names may not contain dots, so "mc.sample" becomes "mc_sample".
        std::string name = info.param.kind;
        for (auto& ch : name)
            if (ch == '.')
                ch = '_';
        return name;
    });

}  // namespace
}  // namespace elem::testing::media
