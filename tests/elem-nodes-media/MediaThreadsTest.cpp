/*
 * Renders a media node on one thread while the test's thread keeps changing one of its properties
 * and draining its events. Each case alternates two values of a single key for 300 rounds. The
 * test then waits for a minimum number of rendered blocks, stops and joins the renderer, and
 * drains once more. The pass criteria are the return codes and a clean finish, since the number of
 * events depends on timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/MediaBlockDriver.h"
#include "support/MediaFixtures.h"

namespace elem::testing::media {
namespace {

struct ThreadCase {
    std::string kind;
    std::size_t inputs;
    std::size_t outputs;
    std::vector<js::Value> pathsOrSizes;  // alternated on the control thread while rendering runs
    // The one property that receives the values above.
    std::string key;
};

class MediaThreads : public ::testing::TestWithParam<ThreadCase> {};

// The control thread changes properties and drains events while the rendering thread processes: the
// hand-over must keep both sides consistent (ThreadSanitizer checks the rest).
TEST_P(MediaThreads, PropertiesAndEventsCrossWhileRendering)
{
    auto const& c = GetParam();
    auto node = makeMediaNode(c.kind);
    SharedResourceMap resources;
    // The two resources differ in length and level, 5000 samples of 0.25 against 300 of -0.5, so
    // each switch changes both.
    resources.add("a", std::make_shared<AudioBufferResource>(std::vector<std::vector<float>>{std::vector<float>(5000, 0.25f)}));
    resources.add("b", std::make_shared<AudioBufferResource>(std::vector<std::vector<float>>{std::vector<float>(300, -0.5f)}));
    // Set before the renderer starts, so its first block already has a configuration.
    ASSERT_EQ(node->setProperty(c.key, c.pathsOrSizes.front(), resources), ReturnCode::Ok);

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> blocks{0};
    std::thread renderer([&] {
        MediaBlockDriver driver(c.inputs, c.outputs, kBlockSize);
        // Bounded, so a recording node's events stay small however fast this thread runs.
        for (std::size_t block = 0; !stop.load(std::memory_order_relaxed) && block < 4000; ++block) {
            // All inputs get the same signal: blocks 0 and 1 are constant 1.0, blocks 2 and 3 a
            // sine, and so on. An input read as a gate thus sees repeated edges.
            for (auto& in : driver.inputs)
                for (std::size_t i = 0; i < in.size(); ++i)
                    in[i] = (block / 2) % 2 == 0 ? 1.0 : std::sin(static_cast<double>(i));
            driver.run(*node);
            // Relaxed order is enough because the counter just measures progress and hands over no
            // data.
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::size_t events = 0;
    GraphNode<double>::EventHandler count = [&](std::string const&, js::Value) { ++events; };
    for (std::size_t round = 0; round < 300; ++round) {
        // Even rounds set the first value and odd rounds the second.
        EXPECT_EQ(node->setProperty(c.key, c.pathsOrSizes[round % c.pathsOrSizes.size()], resources), ReturnCode::Ok);
        node->processEvents(count);
        std::this_thread::yield();
    }
    // The rounds above may finish before the renderer has done much, so this guarantees 200
    // blocks. The number must stay below the renderer's limit of 4000, or the wait would never
    // end.
    while (blocks.load() < 200)
        std::this_thread::yield();
    stop = true;
    renderer.join();
    // After the join nothing produces events any more, so this drain picks up the remainder.
    node->processEvents(count);
    SUCCEED() << events << " events";
}

// Kinds serve as test names unchanged, so one with a dot, such as "mc.table", would need its dot
// replaced first.
INSTANTIATE_TEST_SUITE_P(Kinds, MediaThreads,
                         ::testing::Values(ThreadCase{"sample", 1, 1, {"a", "b"}, "path"},
                                           ThreadCase{"table", 1, 1, {"a", "b"}, "path"},
                                           ThreadCase{"convolve", 1, 1, {"a", "b"}, "path"},
                                           ThreadCase{"scope", 1, 1, {256, 300}, "size"},
                                           ThreadCase{"fft", 1, 1, {256, 512}, "size"},
                                           ThreadCase{"capture", 2, 1, {"x", "y"}, "name"},
                                           ThreadCase{"meter", 1, 1, {"x", "y"}, "name"}),
                         [](auto const& info) { return info.param.kind; });

}  // namespace
}  // namespace elem::testing::media
