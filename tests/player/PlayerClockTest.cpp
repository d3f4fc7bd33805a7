#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "FakeRuntime.h"
#include "ThreadTestSupport.h"
#include "runtime/JsThread.h"
#include "runtime/PlayerClock.h"

namespace tavrin::player {
namespace {

using testing::eventually;
using testing::FakeRuntime;

struct ClockHarness {
  ClockHarness() {
    thread.setRunner([this](const RuntimeTask& fn) { fn(runtime); });
    thread.setFrameTask([this](jsi::Runtime&, double) { ++frames; });
  }
  FakeRuntime runtime;
  std::atomic<int> frames{0};
  JsThread thread{JsThread::Options{}};
};

TEST(PlayerClock, TicksFramesToTheJsThreadAtItsOwnTime) {
  ClockHarness h;
  std::vector<double> times;  // JS thread only
  h.thread.setFrameTask([&](jsi::Runtime&, double t) {
    times.push_back(t);
    ++h.frames;
  });
  {
    PlayerClock clock(h.thread, true, {});
    EXPECT_TRUE(clock.ticking());
    EXPECT_FALSE(clock.paused());
    ASSERT_TRUE(eventually([&] { return h.frames.load() >= 3; }));
    EXPECT_GE(clock.ticks(), 3u);
  }
  ASSERT_TRUE(testing::runOn(h.thread, [&] {
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);
  }));
}

TEST(PlayerClock, WithoutTickingItOnlyPollsAndATruePollWakesTheJsThread) {
  ClockHarness h;
  std::atomic<bool> midiPending{false};
  std::atomic<int> polls{0};
  PlayerClock clock(h.thread, false, [&] {
    ++polls;
    return midiPending.exchange(false);
  });
  ASSERT_TRUE(eventually([&] { return polls.load() >= 20; }));
  EXPECT_EQ(h.thread.stats().tasks, 0u);
  midiPending = true;
  ASSERT_TRUE(eventually([&] { return h.thread.stats().tasks == 1; }));
  const int after = polls.load();
  ASSERT_TRUE(eventually([&] { return polls.load() >= after + 20; }));
  EXPECT_EQ(h.thread.stats().tasks, 1u);
  EXPECT_EQ(clock.ticks(), 0u);
  EXPECT_EQ(h.frames.load(), 0);
}

TEST(PlayerClock, APausedClockKeepsPollingButRequestsNoFrames) {
  ClockHarness h;
  std::atomic<int> polls{0};
  PlayerClock clock(h.thread, true, [&] {
    ++polls;
    return false;
  });
  ASSERT_TRUE(eventually([&] { return clock.ticks() >= 1; }));
  clock.setPaused(true);
  EXPECT_TRUE(clock.paused());
  // Two polls later no tick that read the old flag can still be in flight.
  const int start = polls.load();
  ASSERT_TRUE(eventually([&] { return polls.load() >= start + 2; }));
  const uint64_t ticksWhenPaused = clock.ticks();
  const int pausedAt = polls.load();
  ASSERT_TRUE(eventually([&] { return polls.load() >= pausedAt + 30; }));  // several periods
  EXPECT_EQ(clock.ticks(), ticksWhenPaused);
  clock.setPaused(false);
  ASSERT_TRUE(eventually([&] { return clock.ticks() > ticksWhenPaused; }));
}

// With nothing to poll for, a clock wakes only for its frames, and not at all while it asks for none; polling
// or frames asked for again wake it.
TEST(PlayerClock, AClockWithNothingToPollForWakesOnlyForItsFrames) {
  ClockHarness h;
  std::atomic<int> polls{0};
  PlayerClock clock(h.thread, true, [&] {
    ++polls;
    return false;
  });
  clock.setPolling(false);
  const uint64_t ticks = clock.ticks();
  const int start = polls.load();
  ASSERT_TRUE(eventually([&] { return clock.ticks() >= ticks + 6; }));
  // Every 2 ms would be about eight polls a frame.
  EXPECT_LE(polls.load() - start, static_cast<int>(clock.ticks() - ticks) + 2);

  clock.setPaused(true);
  // A wake that read the old flag may still be in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int asleep = polls.load();
  const uint64_t pausedTicks = clock.ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(polls.load(), asleep);
  EXPECT_EQ(clock.ticks(), pausedTicks);

  clock.setPolling(true);
  ASSERT_TRUE(eventually([&] { return polls.load() >= asleep + 20; }));
  EXPECT_EQ(clock.ticks(), pausedTicks);
  clock.setPolling(false);
  clock.setPaused(false);
  ASSERT_TRUE(eventually([&] { return clock.ticks() > pausedTicks; }));
}

TEST(PlayerClock, ANonTickingClockWithNothingToPollForSleepsUntilPollingStarts) {
  ClockHarness h;
  std::atomic<bool> midiPending{false};
  std::atomic<int> polls{0};
  PlayerClock clock(h.thread, false, [&] {
    ++polls;
    return midiPending.exchange(false);
  });
  clock.setPolling(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int asleep = polls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(polls.load(), asleep);
  midiPending = true;
  clock.setPolling(true);
  ASSERT_TRUE(eventually([&] { return h.thread.stats().tasks == 1; }));
  EXPECT_EQ(clock.ticks(), 0u);
}

// A clock that stalls skips the frames it missed: one request when it resumes, not a burst.
TEST(PlayerClock, AStalledClockRequestsOneFrameWhenItResumes) {
  ClockHarness h;
  std::atomic<int> polls{0};
  std::atomic<uint64_t> before{0}, afterOne{0}, afterThree{0};
  std::atomic<const PlayerClock*> self{nullptr};
  constexpr int kStallAt = 20;
  PlayerClock clock(h.thread, true, [&] {
    const int poll = ++polls;
    const PlayerClock* c = self.load();
    if (!c) return false;
    if (poll == kStallAt) {
      before = c->ticks();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (poll == kStallAt + 1) {
      afterOne = c->ticks();
    } else if (poll == kStallAt + 3) {
      afterThree = c->ticks();
    }
    return false;
  });
  self = &clock;
  ASSERT_TRUE(eventually([&] { return polls.load() > kStallAt + 3; }));
  EXPECT_EQ(afterOne.load(), before.load() + 1);
  // A clock catching up would have asked for a frame on each of these polls.
  EXPECT_LT(afterThree.load(), before.load() + 3);
}

}  // namespace
}  // namespace tavrin::player
