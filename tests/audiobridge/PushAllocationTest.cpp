// A push may come from an audio thread: it allocates nothing, whether it stores, overwrites, is refused or misses
// the lock, and a consumer's pop into a big enough buffer allocates nothing either.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "audio_bridge/ring.h"

namespace tavrin::shell::audio_bridge {
namespace {

TEST(RingAllocation, PushesAndPopsAllocateNothing) {
  SharedRing ring(16, 960);
  ring.wake(std::make_shared<Parker>());
  const std::vector<float> block(960, 0.25f);
  const std::vector<float> oversize(961, 0.25f);
  std::vector<float> buffer;
  buffer.reserve(960);
  {
    tavrin::testing::AllocationScope scope;
    for (int n = 0; n < 40; n++) ASSERT_TRUE(ring.push(2, block));  // 24 of them overwrite
    ASSERT_FALSE(ring.push(2, oversize));
    for (int n = 0; n < 16; n++) ASSERT_TRUE(ring.pop_into(buffer).has_value());
    EXPECT_EQ(scope.counts(), tavrin::testing::AllocationCounts{});
  }
  // A miss on a held lock.
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    auto guard = ring.hold();
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  {
    tavrin::testing::AllocationScope scope;
    EXPECT_FALSE(ring.push(2, block));
    EXPECT_EQ(scope.counts(), tavrin::testing::AllocationCounts{});
  }
  done.set_value();
  holder.join();
  EXPECT_EQ(ring.busy_misses(), 1u);
}

}  // namespace
}  // namespace tavrin::shell::audio_bridge
