/*
 * Tests how work and objects from other threads reach the JS thread safely around its shutdown.
 * The scheduler link is a shared object that forwards calls to the thread while it runs and
 * refuses them once it has stopped or gone. The release queue takes objects whose last reference
 * was dropped elsewhere and destroys them when the JS thread drains it, which the harness does
 * after each task. A replaced allocation function lets one test make the hand-over itself fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "FakeRuntime.h"
#include "ThreadTestSupport.h"
#include "runtime/JsReleaseQueue.h"
#include "runtime/JsThread.h"

// The hand-over's node is the only nothrow allocation these tests make fail; every other one goes to the
// ordinary operator new, so deletes still match under the sanitizers.
namespace {
// Thread-local, so refusing memory on the test's thread leaves allocations on the JS thread and in
// other threads untouched.
thread_local bool tRefuseNothrowNew = false;
}  // namespace

// Replaces the global nothrow form for the whole test binary, so with the flag off it must behave
// just like the standard one.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (tRefuseNothrowNew) return nullptr;
  // The ordinary operator reports failure by throwing, and an exception leaving a noexcept
  // function would end the process, so it is turned into null here.
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace tavrin::player {
namespace {

using testing::eventually;
using testing::FakeRuntime;
using testing::Gate;
using testing::runOn;
using testing::settle;

TEST(JsSchedulerLink, IsTheSameObjectAndRunsWithTheRuntimeUntilTheThreadStops) {
  FakeRuntime runtime;
  JsThread thread({});
  thread.setRunner([&](const RuntimeTask& fn) { fn(runtime); });
  const auto link = thread.scheduler();
  EXPECT_EQ(link, thread.scheduler());
  std::atomic<int> ran{0};
  // The comparison adds 1 only when the task receives the very runtime the runner passed, so a
  // wrong one leaves the count at 0 and the wait below fails.
  ASSERT_TRUE(link->invokeAsync([&](jsi::Runtime& r) { ran += &r == &runtime; }));
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));

  thread.stop();
  auto held = std::make_shared<int>(0);
  // The lambda holds the second reference to held, so a count of 1 afterwards proves the refused
  // function was destroyed and not stored.
  EXPECT_FALSE(link->invokeAsync([&ran, held](jsi::Runtime&) { ++ran; }));
  EXPECT_EQ(held.use_count(), 1) << "a refused function is destroyed at once";
  EXPECT_EQ(ran.load(), 1);
}

TEST(JsSchedulerLink, OutlivesItsThreadAndStaysInert) {
  std::shared_ptr<JsCallScheduler> link;
  {
    JsThread thread({});
    link = thread.scheduler();
  }
  EXPECT_FALSE(link->invokeAsync([](jsi::Runtime&) {}));
}

// Callers racing with stop: each call is accepted before the cut or refused; nothing runs after the thread
// ends, and every function, run or not, is destroyed.
TEST(JsSchedulerLink, CallsRacingWithStopAreAcceptedOrRefusedAndNeverLeak) {
  FakeRuntime runtime;
  auto thread = std::make_unique<JsThread>(JsThread::Options{});
  thread->setRunner([&](const RuntimeTask& fn) { fn(runtime); });
  const auto link = thread->scheduler();
  // Each submitted function carries a copy of this token, so its use count at the end tells
  // whether any of them leaked.
  auto token = std::make_shared<int>(0);
  std::atomic<int> accepted{0}, refused{0}, ran{0};
  // Holds the callers back until all four exist, so that their calls overlap with the stop.
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        if (link->invokeAsync([&ran, token](jsi::Runtime&) { ++ran; }))
          ++accepted;
        else
          ++refused;
      }
    });
  }
  go = true;
  std::this_thread::yield();
  thread->stop();
  for (auto& caller : callers) caller.join();
  // Read after stop has returned. Accepted work may still have been waiting at that moment, so
  // this can be less than the accepted count but not more, and it must not grow afterwards.
  const int ranAtStop = ran.load();
  thread.reset();
  // 4 callers with 2000 calls each: every call has exactly one answer.
  EXPECT_EQ(accepted.load() + refused.load(), 8000);
  EXPECT_LE(ranAtStop, accepted.load());
  EXPECT_EQ(ran.load(), ranAtStop);
  EXPECT_EQ(token.use_count(), 1);
}

// An object whose destruction records where and in which order it happened.
struct Tracked {
  Tracked(std::string name, std::vector<std::pair<std::string, std::thread::id>>& log, std::mutex& mutex)
      : name(std::move(name)), log(log), mutex(mutex) {}
  ~Tracked() {
    std::lock_guard lock(mutex);
    log.emplace_back(name, std::this_thread::get_id());
  }
  std::string name;
  std::vector<std::pair<std::string, std::thread::id>>& log;
  std::mutex& mutex;
};

// Connects a release queue to a JS thread and records each destruction. The thread is the last
// member, so it is destroyed first, while the queue, log and mutex its work uses still exist.
struct ReleaseHarness {
  ReleaseHarness() {
    thread.setAfterTask([this] { queue->drain(); });
  }
  // Clears the hook before the members go, because it reaches the queue through this object.
  ~ReleaseHarness() { thread.setAfterTask({}); }
  std::shared_ptr<Tracked> make(const std::string& name) {
    // The returned pointer's last reset hands the object to the queue instead of destroying it on
    // the spot.
    return queueRelease(std::make_shared<Tracked>(name, log, mutex), queue);
  }
  std::vector<std::pair<std::string, std::thread::id>> destroyed() {
    std::lock_guard lock(mutex);
    return log;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> log;
  std::shared_ptr<JsReleaseQueue> queue = std::make_shared<JsReleaseQueue>();
  JsThread thread{JsThread::Options{}};
};

TEST(JsReleaseQueue, ObjectsDroppedElsewhereDieOnTheJsThreadInHandOverOrder) {
  ReleaseHarness h;
  auto a = h.make("A"), b = h.make("B"), c = h.make("C");
  auto copyOfB = b;
  // The pointers are moved in, so the resets inside really drop the last references to A and C;
  // copies left outside would keep them alive.
  std::thread other([a = std::move(a), b = std::move(b), c = std::move(c)]() mutable {
    a.reset();
    b.reset();  // not the last copy: nothing is handed over yet
    c.reset();
  });
  other.join();
  // Handing over does not wake the JS thread: with no task run, nothing drains, and A and C wait.
  EXPECT_TRUE(h.destroyed().empty());
  EXPECT_EQ(h.queue->queued(), 2u);
  // B joins the queue only now, from the test's thread, which puts it behind C although it was
  // created earlier.
  copyOfB.reset();
  ASSERT_TRUE(settle(h.thread));
  const auto log = h.destroyed();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].first, "A");
  EXPECT_EQ(log[1].first, "C");
  EXPECT_EQ(log[2].first, "B");
  for (const auto& [name, where] : log) EXPECT_EQ(where, h.thread.id()) << name;
  EXPECT_EQ(h.queue->released(), 3u);
}

TEST(JsReleaseQueue, WhileClosingOnlyTheClosingThreadReleasesAtOnce) {
  ReleaseHarness h;
  auto fromJs = h.make("on the JS thread");
  auto fromElsewhere = h.make("elsewhere");
  std::atomic<bool> closing{false}, elsewhereDone{false};
  Gate gate;
  // The JS thread marks the queue closing and drops its own object, which dies immediately. The
  // object dropped by the second thread still has to wait, since that thread is not the closing
  // one.
  ASSERT_TRUE(gate.hold(h.thread, [&] {
    h.queue->setClosing(true);
    closing = true;
    fromJs.reset();
    // Another thread drops its object while this thread holds the queue closing.
    std::thread([&] {
      fromElsewhere.reset();
      elsewhereDone = true;
    }).join();
  }));
  const auto whileClosing = h.destroyed();
  ASSERT_EQ(whileClosing.size(), 1u);
  EXPECT_EQ(whileClosing[0].first, "on the JS thread");
  EXPECT_TRUE(h.queue->closing());
  // The queued count includes the object released at once, so it is 2 here while only 1 has been
  // released.
  EXPECT_EQ(h.queue->queued(), 2u);
  EXPECT_EQ(h.queue->released(), 1u);
  // Posted while the gate is still held, so closing ends on the JS thread, after the held task.
  ASSERT_TRUE(h.thread.post([&] { h.queue->setClosing(false); }));
  gate.open();
  ASSERT_TRUE(settle(h.thread));
  const auto after = h.destroyed();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].first, "elsewhere");
  EXPECT_EQ(after[1].second, h.thread.id());
  EXPECT_EQ(h.queue->released(), 2u);
}

TEST(JsReleaseQueue, DestroyingTheQueueDrainsItOnTheDestroyingThread) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> log;
  auto queue = std::make_shared<JsReleaseQueue>();
  auto object = queueRelease(std::make_shared<Tracked>("last", log, mutex), queue);
  // A null pointer stays null and creates no release.
  EXPECT_EQ(queueRelease(std::shared_ptr<Tracked>{}, queue), nullptr);
  object.reset();
  EXPECT_TRUE(log.empty());
  // The pending release holds no reference to the queue itself; the hand-over took it.
  queue.reset();
  // No JS thread exists here, so the queue's own destructor has to destroy what is left.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].second, std::this_thread::get_id());
}

TEST(JsReleaseQueue, ManyThreadsHandOverWhileTheJsThreadDrains) {
  ReleaseHarness h;
  constexpr int kThreads = 4, kEach = 2000;
  auto counted = std::make_shared<std::atomic<int>>(0);
  struct Counted {
    explicit Counted(std::shared_ptr<std::atomic<int>> n) : n(std::move(n)) {}
    ~Counted() { ++*n; }
    std::shared_ptr<std::atomic<int>> n;
  };
  std::vector<std::thread> droppers;
  for (int t = 0; t < kThreads; ++t) {
    droppers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto object = queueRelease(std::make_shared<Counted>(counted), h.queue);
        // Draining happens only after a task, so empty tasks posted at i = 0, 64, ... 1984 keep
        // the JS thread draining while others hand over. Releases left at the end are picked up by
        // the settle below.
        if (i % 64 == 0) h.thread.post([] {});
      }
    });
  }
  for (auto& dropper : droppers) dropper.join();
  ASSERT_TRUE(settle(h.thread));
  EXPECT_EQ(counted->load(), kThreads * kEach);
  EXPECT_EQ(h.queue->queued(), uint64_t(kThreads * kEach));
  EXPECT_EQ(h.queue->released(), uint64_t(kThreads * kEach));
}

TEST(JsReleaseQueue, WithNoMemoryForTheHandOverTheObjectIsReleasedOnTheSpot) {
  ReleaseHarness h;
  auto object = h.make("without a node");
  // The flag covers only the reset, so that the hand-over's allocation is the one that fails.
  tRefuseNothrowNew = true;
  object.reset();
  tRefuseNothrowNew = false;
  // Released at once on the dropping thread rather than lost.
  const auto log = h.destroyed();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].second, std::this_thread::get_id());
  // The failed hand-over counts as both queued and released, which keeps the two totals balanced,
  // and nothing is left to drain.
  EXPECT_EQ(h.queue->queued(), 1u);
  EXPECT_EQ(h.queue->released(), 1u);
  EXPECT_EQ(h.queue->drain(), 0u);
}

}  // namespace
}  // namespace tavrin::player
