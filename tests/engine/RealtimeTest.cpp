#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "RenderHarness.h"
#include "engine/Runtime.h"

using namespace tavrin::fixtures;
using tavrin::testing::AllocationCounts;
using tavrin::testing::AllocationScope;
namespace js = elem::js;
using Batch = std::vector<js::Value>;

namespace {

// Two roots over a shared chain with event emitters, so that every block merges events, mixes two
// roots and crosses buffers and lists that the pools recycle.
Batch graphWithEvents()
{
    Batch b{op::create(1, "root"), op::create(2, "root"), op::set(1, "fadeInMs", 0), op::set(2, "fadeOutMs", 1),
            op::set(2, "channel", 1), op::create(10, "fixture.phasor"), op::create(11, "fixture.const"),
            op::set(11, "value", 440), op::append(10, 11)};
    double parent = 10;
    for (double id = 100; id < 140; ++id) {
        b.push_back(op::create(id, "fixture.gain"));
        b.push_back(op::set(id, "value", 0.99));
        b.push_back(op::append(id, parent));
        parent = id;
    }
    js::Array events;
    for (int i = 0; i < 60; ++i)
        events.push_back(js::Array{static_cast<double>((i * 37) % 128), static_cast<double>(i)});
    b.push_back(op::create(20, "fixture.probe"));
    b.push_back(op::set(20, "events", events));
    b.push_back(op::create(21, "fixture.probe"));
    b.push_back(op::set(21, "events", events));
    b.push_back(op::create(22, "fixture.probe"));
    b.push_back(op::append(22, 20));
    b.push_back(op::append(22, 21));
    b.push_back(op::create(30, "fixture.add"));
    b.push_back(op::append(30, parent));
    b.push_back(op::append(30, 22));
    b.push_back(op::append(1, 30));
    b.push_back(op::append(2, 30));
    return b;
}

} // namespace

TEST(EngineRealtime, RenderingAllocatesNothingAcrossHandOversFadesAndReclamation)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(graphWithEvents()), 0);
    // Root 2 is left out of some commits; the test keeps it so that gc cannot take it meanwhile.
    auto const keepRoot = h.node<elem::RootNode<double>>(2);
    AllocationCounts total;
    auto renderCounted = [&] {
        AllocationScope scope;
        for (int k = 0; k < 50; ++k)
            h.inputEvents.push(static_cast<std::uint64_t>(k), elem::ParamValueEvent{static_cast<std::uint64_t>(k), 1.0f});
        h.render();
        auto const c = scope.counts();
        total.allocations += c.allocations;
        total.deallocations += c.deallocations;
    };

    for (int round = 0; round < 40; ++round) {
        // Alternate the active roots, so that roots fade out, fall silent, reset and come back.
        ASSERT_EQ(h.apply({op::activate(round % 3 == 0 ? std::vector<double>{1} : std::vector<double>{1, 2}), op::commit(),
                           op::commit()}), 0);
        renderCounted();
        renderCounted();
        h.runtime.gc();
        elem::GraphNode<double>::EventHandler drain = [](std::string const&, js::Value) {};
        h.runtime.processQueuedEvents(drain);
        renderCounted();
    }
    EXPECT_EQ(total, (AllocationCounts{0, 0}));
    // The pool settled on a handful of sequences instead of one per commit.
    EXPECT_LE(h.runtime.pooledSequences(), 6u);
    // The render did happen: the probe merged both emitters' 60 events every block.
    EXPECT_EQ(h.node<ProbeNode>(22)->seenEvents().size(), 120u);
}

TEST(EngineRealtime, TheCounterSeesAllocationsOnItsOwnThreadOnly)
{
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        std::vector<int> v(100);
        v[3] = 1;
    });
    AllocationScope scope;
    void* p = ::operator new(32);
    ::operator delete(p);
    go.store(true);
    other.join();
    EXPECT_EQ(scope.counts(), (AllocationCounts{1, 1}));
}

TEST(EngineRealtime, ARenderingThreadAllocatesNothingWhileTheControlThreadRebuildsAndCollects)
{
    RenderHarness h;
    ASSERT_EQ(h.apply(graphWithEvents()), 0);
    ASSERT_EQ(h.apply({op::activate({1, 2}), op::commit()}), 0);
    auto const keepRoot = h.node<elem::RootNode<double>>(2);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    AllocationCounts renderCounts;
    std::thread renderer([&] {
        AllocationScope scope;
        while (!stop.load(std::memory_order_acquire)) {
            h.render();
            blocks.fetch_add(1, std::memory_order_release);
        }
        renderCounts = scope.counts();
    });

    elem::GraphNode<double>::EventHandler drain = [](std::string const&, js::Value) {};
    for (int round = 0; round < 300; ++round) {
        double const id = 1000 + round;
        // New nodes under the shared sum each round, old ones left to gc once no sequence holds them.
        ASSERT_EQ(h.apply({op::create(id, "fixture.const"), op::set(id, "value", 0.001), op::append(30, id),
                           op::activate(round % 4 == 0 ? std::vector<double>{1} : std::vector<double>{1, 2}),
                           op::commit()}), 0);
        h.runtime.gc();
        h.runtime.processQueuedEvents(drain);
        if (round % 50 == 0) {
            // Let the rendering thread catch up now and then so that sequences come back.
            auto const seen = blocks.load(std::memory_order_acquire);
            while (blocks.load(std::memory_order_acquire) < seen + 2)
                std::this_thread::yield();
        }
    }
    auto const seen = blocks.load(std::memory_order_acquire);
    while (blocks.load(std::memory_order_acquire) < seen + 3)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    renderer.join();

    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(renderCounts, (AllocationCounts{0, 0}));
}
