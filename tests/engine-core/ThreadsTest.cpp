// The static and changes nodes across two threads: the control thread sets programs and drains events
// while the rendering thread processes blocks. ThreadSanitizer checks the hand-over; the values check that
// nothing arrives torn, out of order or lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "EngineHarness.h"
#include "engine/ChangesNode.h"
#include "engine/StaticNode.h"

namespace tavrin::testing {
namespace {

constexpr int kBlocks = 4000;

TEST(NodeThreads, StaticProgramsArriveWholeAndInOrder)
{
    StaticNode<double> node(1, 48000.0, 128);
    std::atomic<bool> done{false};
    std::atomic<int> outOfOrder{0};
    std::atomic<int> torn{0};

    std::thread rendering([&] {
        NodeDriver driver(node, 0, 1);
        double last = 0.0;
        for (int block = 0; block < kBlocks; ++block) {
            driver.process(128);
            double const v = driver.outputBuffers[0][0];
            // Every program computes k + k: an odd value or a varying block is a program read while filled.
            if (v != driver.outputBuffers[0][127] || v != 2.0 * std::floor(v / 2.0))
                ++torn;
            if (v < last)
                ++outOfOrder;
            last = v;
        }
        done = true;
    });

    double k = 1.0;
    int reports = 0;
    elem::GraphNode<double>::EventHandler count = [&](std::string const&, elem::js::Value payload) {
        reports += payload.isObject() ? 1 : 0;
    };
    while (!done) {
        elem::js::Array program{0.0, k, 0.0, k, 2.0, 2.0};  // k + k
        node.setProperty("program", program);
        node.processEvents(count);
        k += 1.0;
        std::this_thread::yield();
    }
    rendering.join();
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(reports, 0) << "valid programs raise no event";
}

TEST(NodeThreads, ChangeRecordsArriveInOrderWithTheirValues)
{
    ChangesNode<double> node(1, 48000.0, 128);
    std::atomic<bool> done{false};

    std::thread rendering([&] {
        NodeDriver driver(node, 2, 1);
        std::int64_t clock = 0;
        for (int block = 0; block < kBlocks; ++block) {
            for (std::size_t i = 0; i < 128; ++i) {
                // Changes every third sample; the second input always mirrors the first.
                double const v = static_cast<double>((clock + static_cast<std::int64_t>(i)) / 3);
                driver.inputBuffers[0][i] = v;
                driver.inputBuffers[1][i] = -v;
            }
            driver.process(128, &clock);
            clock += 128;
        }
        done = true;
    });

    double lastTime = -1.0;
    int bad = 0;
    std::size_t records = 0;
    elem::GraphNode<double>::EventHandler check = [&](std::string const&, elem::js::Value payload) {
        auto const& o = payload.getObject();
        double const time = o.at("time").getNumber();
        auto const& values = o.at("values").getArray();
        if (!(time > lastTime) || values.size() != 2 || values[0].getNumber() != -values[1].getNumber())
            ++bad;
        lastTime = time;
        ++records;
    };
    while (!done) {
        node.processEvents(check);
        std::this_thread::yield();
    }
    rendering.join();
    node.processEvents(check);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(records, 0u);
}

} // namespace
} // namespace tavrin::testing
