// The shared ring: what it stores, what it refuses and counts, and that a producer never waits for its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "audio_bridge/park.h"
#include "audio_bridge/ring.h"
#include "support/BridgeFixtures.h"

namespace tavrin::shell::audio_bridge {
namespace {

using testing::eventually;

std::vector<float> ringBlock(float first, size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; i++) values[i] = first + static_cast<float>(i);
  return values;
}

// Holds the ring's lock on a thread of its own until released, as a consumer copying a block out would.
class LockHolder {
 public:
  explicit LockHolder(SharedRing& ring) {
    thread_ = std::thread([this, &ring] {
      auto guard = ring.hold();
      held_.set_value();
      release_.wait();
      released_.store(true);
    });
    held_.get_future().wait();
  }
  ~LockHolder() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.open();
    thread_.join();
  }
  // Whether the lock was let go (set just before the guard is dropped).
  bool released() const { return released_.load(); }

 private:
  std::promise<void> held_;
  testing::Latch release_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST(Ring, WithoutSlotsRefusesEveryPushAndPopsNothing) {
  SharedRing ring(0, 8);
  EXPECT_FALSE(ring.push(1, ringBlock(0, 4)));
  EXPECT_FALSE(ring.push(2, {}));
  EXPECT_EQ(ring.busy_misses(), 0u);
  EXPECT_EQ(ring.overwritten(), 0u);
  EXPECT_FALSE(ring.has_data());
  std::vector<float> buffer{9};
  EXPECT_FALSE(ring.pop_into(buffer).has_value());
  EXPECT_EQ(buffer, std::vector<float>{9});
}

TEST(Ring, RefusesAnOversizeBlockWithoutCountingIt) {
  SharedRing ring(4, 8);
  EXPECT_FALSE(ring.push(1, ringBlock(0, 9)));
  EXPECT_EQ(ring.busy_misses(), 0u);
  EXPECT_EQ(ring.overwritten(), 0u);
  EXPECT_EQ(ring.overwritten_seen(), 0u);
  EXPECT_FALSE(ring.has_data());
  EXPECT_TRUE(ring.push(2, ringBlock(0, 8)));  // exactly a slot fits
}

TEST(Ring, AnEmptyBlockComesBackWithItsTag) {
  SharedRing ring(4, 8);
  ASSERT_TRUE(ring.push(77, {}));
  EXPECT_TRUE(ring.has_data());
  std::vector<float> buffer{1, 2, 3};
  EXPECT_EQ(ring.pop_into(buffer), std::optional<uint64_t>(77));
  EXPECT_TRUE(buffer.empty());
}

TEST(Ring, AFullRingLosesItsOldestBlocksAndCountsThem) {
  SharedRing ring(16, 4);
  for (uint64_t n = 1; n <= 17; n++) ASSERT_TRUE(ring.push(100 + n, ringBlock(static_cast<float>(n), 1 + n % 4)));
  EXPECT_EQ(ring.overwritten(), 1u);
  EXPECT_EQ(ring.overwritten_seen(), 1u);
  std::vector<float> buffer;
  for (uint64_t n = 2; n <= 17; n++) {
    auto tag = ring.pop_into(buffer);
    ASSERT_TRUE(tag.has_value()) << "block " << n;
    EXPECT_EQ(*tag, 100 + n);
    EXPECT_EQ(buffer, ringBlock(static_cast<float>(n), 1 + n % 4)) << "block " << n;
  }
  EXPECT_FALSE(ring.pop_into(buffer).has_value());
}

TEST(Ring, APushWhileTheLockIsHeldLosesItsBlockAtOnce) {
  SharedRing ring(4, 4);
  ASSERT_TRUE(ring.push(1, ringBlock(10, 2)));
  {
    LockHolder holder(ring);
    EXPECT_FALSE(ring.push(2, ringBlock(20, 2)));
    EXPECT_FALSE(ring.push(3, ringBlock(30, 9)));  // the lock is tried before the size is looked at
    EXPECT_FALSE(holder.released());
    EXPECT_EQ(ring.busy_misses(), 2u);
  }
  std::vector<float> buffer;
  EXPECT_EQ(ring.pop_into(buffer), std::optional<uint64_t>(1));
  EXPECT_EQ(buffer, ringBlock(10, 2));
  EXPECT_FALSE(ring.pop_into(buffer).has_value());
  EXPECT_EQ(ring.overwritten(), 0u);
}

TEST(Ring, AfterTheLastBlockAPopTakesNoLock) {
  SharedRing ring(4, 4);
  ASSERT_TRUE(ring.push(1, ringBlock(0, 3)));
  std::vector<float> buffer;
  ASSERT_TRUE(ring.pop_into(buffer).has_value());
  EXPECT_FALSE(ring.has_data());
  LockHolder holder(ring);
  // Were the lock taken, this would wait until the holder lets go.
  EXPECT_FALSE(ring.pop_into(buffer).has_value());
  EXPECT_FALSE(holder.released());
}

TEST(Ring, PoppingReusesTheBufferItWasGiven) {
  SharedRing ring(2, 960);
  ASSERT_TRUE(ring.push(2, ringBlock(0, 960)));
  ASSERT_TRUE(ring.push(2, ringBlock(5, 10)));
  std::vector<float> buffer;
  buffer.reserve(960);
  const float* storage = buffer.data();
  ASSERT_TRUE(ring.pop_into(buffer).has_value());
  ASSERT_TRUE(ring.pop_into(buffer).has_value());
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer, ringBlock(5, 10));
}

TEST(Ring, AStoredBlockWakesTheFirstRecordedConsumer) {
  SharedRing ring(4, 4);
  auto first = std::make_shared<Parker>();
  auto second = std::make_shared<Parker>();
  ring.wake(first);
  ring.wake(second);
  std::atomic<bool> woke{false};
  std::promise<void> empty;
  std::thread consumer([&] {
    std::vector<float> buffer;
    if (!ring.pop_into(buffer)) empty.set_value();
    // Without a wake-up this waits out the whole time-out, and the bounded wait below fails first.
    while (!ring.pop_into(buffer)) first->park_for(std::chrono::minutes(2));
    woke.store(true);
  });
  empty.get_future().wait();
  ASSERT_TRUE(ring.push(1, ringBlock(0, 2)));
  const bool arrived = eventually([&] { return woke.load(); });
  if (!arrived) first->unpark();
  consumer.join();
  EXPECT_TRUE(arrived);
}

TEST(Park, AnUnparkBeforeTheParkMakesItReturnAtOnceAndATimeOutEndsIt) {
  Parker parker;
  parker.unpark();
  parker.unpark();  // tokens do not pile up
  const auto start = std::chrono::steady_clock::now();
  parker.park_for(std::chrono::minutes(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  // The token was taken: this park lasts until its (short) time-out.
  parker.park_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace tavrin::shell::audio_bridge
