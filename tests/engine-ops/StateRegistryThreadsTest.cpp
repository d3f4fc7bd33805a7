// The registry's two sides on their own threads: the control thread rebuilds nodes (acquiring slots,
// sweeping, releasing old nodes) while the rendering thread advances the epoch and rolls and publishes
// slots. Run under ThreadSanitizer, this shows the split of the registry between threads is race-free
// with a node hand-over as the engine does it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "state/AcquireIdentities.h"
#include "state/StateRegistry.h"

namespace tavrin {
namespace {

// One writer thread, one reader thread.
template <typename T, std::size_t Capacity>
class Ring {
 public:
  bool push(T item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
    items_[tail % Capacity] = item;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool pop(T& item) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    item = items_[head % Capacity];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

 private:
  std::array<T, Capacity> items_{};
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

struct Node {
  std::array<std::shared_ptr<StateSlot>, 3> slots;
};

constexpr std::size_t kMaxOutstanding = 8;
constexpr int kRebuilds = 1500;

TEST(StateRegistryThreads, RebuildsWhileRenderingKeepEveryBlocksState) {
  StateRegistry registry;
  Ring<Node*, 16> toRendering;
  Ring<Node*, 16> retired;
  std::atomic<bool> done{false};

  std::uint64_t blocksWithNode = 0;
  std::uint64_t blocksWithRebuild = 0;
  std::array<double, 3> lastPublished{};
  std::thread rendering([&] {
    Node* active = nullptr;
    bool draining = false;
    while (!draining) {
      draining = done.load(std::memory_order_acquire);
      registry.advanceBlockEpoch();
      Node* incoming = nullptr;
      bool rebuilt = false;
      while (toRendering.pop(incoming)) {
        if (active) {
          rebuilt = true;
          while (!retired.push(active)) std::this_thread::yield();
        }
        active = incoming;
      }
      blocksWithRebuild += rebuilt ? 1 : 0;
      if (!active) continue;
      ++blocksWithNode;
      for (std::size_t i = 0; i < active->slots.size(); ++i) {
        StateSlot& slot = *active->slots[i];
        slot.rollOver(registry.blockEpoch());
        slot.publish((slot.valid ? slot.value : 0.0) + 1.0);
        lastPublished[i] = slot.published;
      }
    }
    if (active) while (!retired.push(active)) std::this_thread::yield();
  });

  // Control thread: each rebuild names the same identities; unrelated slots come and go meanwhile, so
  // the map sweeps while the rendering thread is using slots.
  std::size_t outstanding = 0;
  auto reclaim = [&] {
    Node* old = nullptr;
    while (retired.pop(old)) {
      delete old;
      --outstanding;
    }
  };
  const double identities[] = {41, 41, 77};
  for (int rebuild = 0; rebuild < kRebuilds; ++rebuild) {
    auto node = std::make_unique<Node>();
    ASSERT_EQ(acquireIdentities<3>(identities, node->slots, registry), "");
    std::vector<std::shared_ptr<StateSlot>> passing;
    for (long k = 0; k < 40; ++k) passing.push_back(registry.acquire(1000 + (rebuild * 40 + k) % 5000, 0));
    while (outstanding >= kMaxOutstanding) {
      reclaim();
      std::this_thread::yield();
    }
    ASSERT_TRUE(toRendering.push(node.release()));
    ++outstanding;
    reclaim();
  }
  done.store(true, std::memory_order_release);
  rendering.join();
  reclaim();
  EXPECT_EQ(outstanding, 0u);

  // The cap on nodes in flight makes the control thread wait for retirements, so rebuilds reach the
  // rendering thread spread over many blocks, not in one batch at the end.
  ASSERT_GE(blocksWithRebuild, static_cast<std::uint64_t>(kRebuilds / kMaxOutstanding));
  for (double published : lastPublished) {
    EXPECT_EQ(published, static_cast<double>(blocksWithNode)) << "a rebuild lost the count it carried";
  }
  EXPECT_LE(registry.entryCount(), 128u) << "dead entries were never swept";
}

}  // namespace
}  // namespace tavrin
