// An engine core renders sample, table, window and delay nodes on a real rendering thread while the
// control thread gives them new resources by key, removes those resources from the engine at once,
// resizes the delay line and drains events: the rendering thread allocates and frees nothing, and
// every resource it let go of is freed on the control thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "EngineHarness.h"
#include "NodeRig.h"

namespace tavrin::testing {
namespace {

TEST(KernelResourceSwap, RenderingThreadAllocatesNothingWhileResourcesAreSwapped) {
  EngineHarness engine(1, 2);
  ASSERT_TRUE(engine.core.addSharedResource("r", std::vector<float>(64, 0.5f)).ok);
  // Input 0 is a trigger (and phase, position, delay input); input 1 the rate (and fallback).
  std::vector<js::Value> batch = {
      op::create(101, "in"), op::set(101, "channel", 0.0), op::create(102, "in"), op::set(102, "channel", 1.0),
      op::create(2, "tavrin.sample"), op::set(2, "layout", numbers({0, 1})), op::set(2, "mode", "loop"),
      op::set(2, "path", "r"), op::append(2, 101), op::append(2, 102),
      op::create(3, "tavrin.table"), op::set(3, "layout", numbers({0})), op::set(3, "path", "r"),
      op::append(3, 101),
      op::create(4, "tavrin.window"), op::set(4, "window", "r"), op::append(4, 101), op::append(4, 102),
      op::create(5, "tavrin.delay"), op::set(5, "size", 64.0), op::set(5, "layout", numbers({-1, -1, 0})),
      op::set(5, "length", numbers({0, 10})), op::set(5, "feedback", numbers({0, 0.5})), op::append(5, 101)};
  std::vector<double> roots;
  for (double node : {2, 3, 4, 5}) {
    const double root = 10 + node;
    for (auto& entry : EngineHarness::rootOf(root, node)) batch.push_back(std::move(entry));
    roots.push_back(root);
  }
  batch.insert(batch.end(), {op::activate(roots), op::commit()});
  ASSERT_EQ(engine.apply(batch), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  AllocationCounts counts;
  std::thread audio([&] {
    AllocationScope scope;
    double* trigger = engine.core.channelPointers[0];
    double* rate = engine.core.channelPointers[1];
    while (!stop.load(std::memory_order_acquire)) {
      const int b = blocks.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < EngineHarness::blockSize; ++i) {
        trigger[i] = double((i + std::size_t(b)) % 37) / 36.0;  // rises, falls, phases and positions
        rate[i] = 1.0;
      }
      engine.render();
      blocks.fetch_add(1, std::memory_order_release);
    }
    counts = scope.counts();
  });

  std::vector<NodeEvent> events;
  std::vector<std::weak_ptr<elem::SharedResource>> swapped;
  for (int i = 0; i < 300; ++i) {
    const std::string key = "r" + std::to_string(i);
    ASSERT_TRUE(engine.core.addSharedResource(key, std::vector<float>(16 + std::size_t(i), 0.25f)).ok);
    ASSERT_EQ(engine.apply({op::set(2, "path", key.c_str()), op::set(3, "path", key.c_str()),
                            op::set(4, "window", js::Array{key, double(i % 5)}),
                            op::set(5, "size", double(16 + i % 7))}),
              0);
    // The host lets go of the resource at once; only the nodes hold it now.
    swapped.push_back(engine.core.runtime->resources.get(key));
    engine.core.runtime->resources.erase(key);
    for (auto& event : engine.drain()) events.push_back(std::move(event));
    if (i % 20 == 0) {  // make sure the rendering thread takes part all along
      const int before = blocks.load(std::memory_order_acquire);
      while (blocks.load(std::memory_order_acquire) < before + 2) std::this_thread::yield();
    }
  }
  const int before = blocks.load(std::memory_order_acquire);
  while (blocks.load(std::memory_order_acquire) < before + 2) std::this_thread::yield();
  stop.store(true, std::memory_order_release);
  audio.join();

  EXPECT_GT(blocks.load(), 0);
  EXPECT_EQ(counts, (AllocationCounts{0, 0}));
  for (const auto& event : events) ADD_FAILURE() << "unexpected event " << event.type;

  // Once the rendering thread has moved on, draining events lets go of all but the resource in use.
  engine.drain();
  ASSERT_FALSE(swapped.back().expired());
  swapped.pop_back();
  EXPECT_TRUE(std::all_of(swapped.begin(), swapped.end(), [](const auto& r) { return r.expired(); }));
}

}  // namespace
}  // namespace tavrin::testing
