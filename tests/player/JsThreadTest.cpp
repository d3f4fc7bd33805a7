/*
 * Tests the thread that owns the JavaScript runtime: its bounded queue, merged frames, timers,
 * virtual time, discarding of work and shutdown. Plain tasks run directly, while runtime tasks,
 * timers and frames get their runtime through a runner that the harness installs. Tests usually
 * hold the thread at a gate, line up work, open the gate and compare the log, which makes the
 * order predictable. Timer tests replace the clock or use virtual time, so due times do not depend
 * on how fast the machine is.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeRuntime.h"
#include "ThreadTestSupport.h"
#include "runtime/JsThread.h"

namespace tavrin::player {
namespace {

using testing::eventually;
using testing::FakeRuntime;
using testing::Gate;
using testing::runOn;

// A log written on the JS thread and read by the test after the thread has reported back.
class Log {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can compare it while the JS thread goes on adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A JS thread whose runner hands runtime tasks a stand-in runtime, as the script host would a real one.
struct Harness {
  explicit Harness(JsThread::Options options = {}) : thread(std::move(options)) {
    thread.setRunner([this](const RuntimeTask& fn) { fn(runtime); });
  }
  FakeRuntime runtime;
  JsThread thread;
  Log log;
};

// The clock is captured by reference and read by the JS thread while the test changes it. It must
// therefore be atomic and outlive the thread, which is why tests declare it before the harness.
JsThread::Options withClock(std::atomic<double>& clock) {
  JsThread::Options options;
  options.clock = [&clock] { return clock.load(); };
  return options;
}

// With framesAdvance on, frame timestamps move the time; with it off, these tests move it through
// advance().
JsThread::Options virtualTime(bool framesAdvance) {
  JsThread::Options options;
  options.virtualTime = true;
  options.framesAdvanceTime = framesAdvance;
  return options;
}

TEST(JsThreadQueue, RefusesThe1025thEntryButStillCoalescesAWaitingFrame) {
  Harness h;
  Gate gate;
  ASSERT_TRUE(gate.hold(h.thread));
  // The held task is already running and takes no place, so 1023 tasks and one frame fill the
  // default 1024 entries.
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(h.thread.post([] {})) << i;
  ASSERT_TRUE(h.thread.postFrame(1));  // the waiting frame is the 1024th entry
  EXPECT_FALSE(h.thread.post([] {}));
  EXPECT_FALSE(h.thread.invokeAsync([](jsi::Runtime&) {}));
  // Accepted although the queue is full, because it only updates the waiting frame and needs no
  // new entry.
  EXPECT_TRUE(h.thread.postFrame(2));
  const JsThreadStats full = h.thread.stats();
  EXPECT_EQ(full.refused, 2u);
  EXPECT_EQ(full.coalescedFrames, 1u);
  EXPECT_EQ(full.queued, 1024u);
  gate.open();
  // The gate's own task, 1023 empty tasks and one frame make 1025.
  ASSERT_TRUE(eventually([&] { return h.thread.stats().tasks == 1025; }));
  EXPECT_EQ(h.thread.stats().frames, 1u);
}

TEST(JsThreadQueue, EmptyFunctionsAreRefusedBeforeTheyReachTheThread) {
  Harness h;
  EXPECT_FALSE(h.thread.post({}));
  EXPECT_FALSE(h.thread.invokeAsync({}));
  EXPECT_FALSE(h.thread.scheduler()->invokeAsync({}));
  EXPECT_EQ(h.thread.stats().queued, 0u);
}

TEST(JsThreadQueue, AFrameAskedForWithAFullQueueAndNoneWaitingIsRefused) {
  JsThread::Options options;
  // Two waiting tasks fill this queue. Unlike in the test above, there is no waiting frame to
  // merge with, so the request needs an entry of its own and is refused.
  options.capacity = 2;
  Harness h(options);
  Gate gate;
  ASSERT_TRUE(gate.hold(h.thread));
  ASSERT_TRUE(h.thread.post([] {}));
  ASSERT_TRUE(h.thread.post([] {}));
  EXPECT_FALSE(h.thread.postFrame(5));
  EXPECT_EQ(h.thread.stats().refused, 1u);
  gate.open();
}

TEST(JsThreadFrames, ThreeRequestsWhileBusyRunOneFrameWithTheNewestTime) {
  Harness h;
  h.thread.setFrameTask([&](jsi::Runtime&, double t) { h.log.add("frame " + std::to_string(int(t))); });
  Gate gate;
  ASSERT_TRUE(gate.hold(h.thread));
  ASSERT_TRUE(h.thread.post([&] { h.log.add("before"); }));
  // The first request takes the place between "before" and "after"; 20 and then 30 only replace
  // its time. One frame therefore runs with 30, and two requests count as merged.
  for (double t : {10.0, 20.0, 30.0}) ASSERT_TRUE(h.thread.postFrame(t));
  ASSERT_TRUE(h.thread.post([&] { h.log.add("after"); }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return h.log.size() == 3; }));
  // The frame keeps the queue position of the first request.
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"before", "frame 30", "after"}));
  const JsThreadStats s = h.thread.stats();
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.coalescedFrames, 2u);
}

TEST(JsThreadFrames, RunFrameNowRunsOnlyOnTheJsThread) {
  Harness h;
  h.thread.setFrameTask([&](jsi::Runtime&, double t) { h.log.add("frame " + std::to_string(int(t))); });
  // Called from the test's thread, this must refuse, not queue the frame; the log below holds only
  // frame 8.
  EXPECT_FALSE(h.thread.runFrameNow(7));
  bool ranHere = false;
  ASSERT_TRUE(runOn(h.thread, [&] { ranHere = h.thread.runFrameNow(8); }));
  EXPECT_TRUE(ranHere);
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"frame 8"}));
}

TEST(JsThreadTasks, RuntimeTasksGoThroughTheRunnerAndAreDroppedWithoutOne) {
  JsThread thread({});
  std::atomic<int> ran{0};
  // Accepted even though no runner is set: the queue takes the task, and it is dropped when its
  // turn comes.
  ASSERT_TRUE(thread.invokeAsync([&](jsi::Runtime&) { ++ran; }));
  ASSERT_TRUE(runOn(thread, [] {}));
  EXPECT_EQ(ran.load(), 0);
  FakeRuntime runtime;
  thread.setRunner([&](const RuntimeTask& fn) { fn(runtime); });
  // Adding 100 for a wrong runtime makes that case distinct from a task that did not run, which
  // would leave 0.
  ASSERT_TRUE(thread.invokeAsync([&](jsi::Runtime& r) { ran += &r == &runtime ? 1 : 100; }));
  ASSERT_TRUE(runOn(thread, [] {}));
  EXPECT_EQ(ran.load(), 1);
  // The runner refers to the local runtime, which is declared after the thread and so destroyed
  // before it. Clearing the runner first keeps the thread from using a dead reference.
  thread.setRunner({});
}

TEST(JsThreadTasks, TheAfterTaskHookFollowsEveryUnitAndKnowsItsThread) {
  Harness h;
  std::atomic<int> afterOnJs{0}, afterElsewhere{0};
  // Picks the counter by asking both thread checks, so a hook run anywhere but on this JS thread
  // shows up in the second one.
  h.thread.setAfterTask([&] { (JsThread::isJsThread() && h.thread.onThread() ? afterOnJs : afterElsewhere)++; });
  ASSERT_TRUE(h.thread.post([] {}));
  ASSERT_TRUE(h.thread.invokeAsync([](jsi::Runtime&) {}));
  ASSERT_TRUE(h.thread.postFrame(1));
  // One run each for the plain task, the runtime task and the frame, which counts as a unit even
  // with no frame task set.
  ASSERT_TRUE(eventually([&] { return afterOnJs.load() == 3; }));
  EXPECT_EQ(afterElsewhere.load(), 0);
  EXPECT_FALSE(JsThread::isJsThread());
  EXPECT_FALSE(h.thread.onThread());
  EXPECT_EQ(h.thread.stats().tasks, 3u);
}

TEST(JsThreadTasks, HooksMayPostWorkAndReplaceThemselvesWhileRunning) {
  Harness h;
  std::atomic<int> hookRuns{0};
  // The hook calls back into the thread object, so it must not be run under a lock that post or
  // setAfterTask also takes. The first task triggers this hook, which posts a second task and
  // installs its successor; the second task is then followed by the successor, so this one runs
  // once.
  h.thread.setAfterTask([&] {
    if (++hookRuns == 1) {
      EXPECT_TRUE(h.thread.post([&] { h.log.add("posted by the hook"); }));
      h.thread.setAfterTask([&] { h.log.add("replacement hook"); });
    }
  });
  ASSERT_TRUE(h.thread.post([&] { h.log.add("first"); }));
  ASSERT_TRUE(eventually([&] { return h.log.size() == 3; }));
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"first", "posted by the hook", "replacement hook"}));
  EXPECT_EQ(hookRuns.load(), 1);
}

TEST(JsThreadTimers, FireByDueTimeThenByArmingOrder) {
  std::atomic<double> clock{0};
  Harness h(withClock(clock));
  ASSERT_TRUE(runOn(h.thread, [&] {
    for (auto [name, delay] : std::vector<std::pair<std::string, double>>{
             {"a5", 5}, {"b5", 5}, {"c0", 0}, {"dNegative", -3}, {"e2", 2}}) {
      // Timers may be armed here because the lambda runs on the JS thread. All five are armed at
      // clock 0 and come due at 5, 5, 0, 0 and 2.
      h.thread.addTimer(delay, false, [&h, name = name](jsi::Runtime&) { h.log.add(name); });
    }
  }));
  ASSERT_TRUE(eventually([&] { return h.log.size() == 2; }));
  // A negative delay counts as 0; nothing later is due on a clock that stands still.
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"c0", "dNegative"}));
  // Makes e2, a5 and b5 due together. They still fire by due time, 2 before 5, and the two due at
  // 5 in the order they were armed.
  clock = 5;
  ASSERT_TRUE(eventually([&] { return h.log.size() == 5; }));
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"c0", "dNegative", "e2", "a5", "b5"}));
  EXPECT_EQ(h.thread.stats().timersFired, 5u);
  EXPECT_EQ(h.thread.stats().timers, 0u);
}

TEST(JsThreadTimers, TimersAndEntriesAlternateWhenBothAreReady) {
  std::atomic<double> clock{0};
  Harness h(withClock(clock));
  Gate gate;
  // The timers are armed inside the held task, so all three are due when the gate opens and the
  // entries are already waiting.
  ASSERT_TRUE(gate.hold(h.thread, [&] {
    for (const char* name : {"t1", "t2", "t3"})
      h.thread.addTimer(0, false, [&h, name](jsi::Runtime&) { h.log.add(name); });
  }));
  for (const char* name : {"e1", "e2", "e3"}) ASSERT_TRUE(h.thread.post([&h, name] { h.log.add(name); }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return h.log.size() == 6; }));
  // Taking turns keeps a crowd of due timers from starving the queue, and a full queue from
  // starving the timers. The timer goes first here because the held task was itself an entry.
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"t1", "e1", "t2", "e2", "t3", "e3"}));
}

TEST(JsThreadTimers, ARepeatingTimerThatFellBehindFiresOnceAndIsRearmedFromNow) {
  std::atomic<double> clock{0};
  Harness h(withClock(clock));
  std::atomic<int> fired{0};
  std::vector<double> seen;  // JS thread only
  ASSERT_TRUE(runOn(h.thread, [&] {
    // A repeating timer's period is at least 1 ms, so a delay of 0 does not fire endlessly at the
    // same instant.
    h.thread.addTimer(0, true, [&](jsi::Runtime&) {
      seen.push_back(h.thread.now());
      ++fired;
    });
  }));
  ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));  // due at 0, re-armed at 0 + 1 ms
  clock = 1;
  ASSERT_TRUE(eventually([&] { return fired.load() == 2; }));
  clock = 10;  // eight periods missed
  // The timer was due at 2 and the clock now says 10, yet it fires once and its next due time
  // becomes 11, not 3.
  ASSERT_TRUE(eventually([&] { return fired.load() == 3; }));
  // Two entries in a row: a timer still due would slip in between them.
  int firedBeforeSecond = -1;
  ASSERT_TRUE(h.thread.post([] {}));
  ASSERT_TRUE(runOn(h.thread, [&] { firedBeforeSecond = fired.load(); }));
  EXPECT_EQ(firedBeforeSecond, 3);
  clock = 11;  // re-armed at 10 + 1
  ASSERT_TRUE(eventually([&] { return fired.load() == 4; }));
  // The vector is read on the JS thread too, so it needs no lock.
  ASSERT_TRUE(runOn(h.thread, [&] { EXPECT_EQ(seen, (std::vector<double>{0, 1, 10, 11})); }));
}

TEST(JsThreadTimers, CancelAnswersOnlyForArmedTimersAndStopsARepeatFromItsOwnCallback) {
  std::atomic<double> clock{0};
  Harness h(withClock(clock));
  std::atomic<int> repeats{0}, oneShots{0};
  // The repeating callback reads its own id through this reference. The id is set in time, because
  // a timer cannot fire until the task that arms it has ended.
  uint64_t oneShot = 0, repeating = 0;
  ASSERT_TRUE(runOn(h.thread, [&] {
    EXPECT_FALSE(h.thread.cancelTimer(12345));
    oneShot = h.thread.addTimer(0, false, [&](jsi::Runtime&) { ++oneShots; });
    repeating = h.thread.addTimer(0, true, [&](jsi::Runtime&) {
      ++repeats;
      // True means that a repeating timer still counts as armed while its callback runs;
      // cancelling it there must also prevent it from being armed again.
      EXPECT_TRUE(h.thread.cancelTimer(repeating));
    });
  }));
  ASSERT_TRUE(eventually([&] { return repeats.load() == 1 && oneShots.load() == 1; }));
  // Far past the next period, so a repeat that survived its cancellation would fire again and
  // raise the count.
  clock = 100;
  ASSERT_TRUE(h.thread.post([] {}));
  ASSERT_TRUE(runOn(h.thread, [&] {
    // A one-shot timer is no longer armed once it has fired, so cancelling it finds nothing.
    EXPECT_FALSE(h.thread.cancelTimer(oneShot));
    EXPECT_FALSE(h.thread.cancelTimer(repeating));
  }));
  EXPECT_EQ(repeats.load(), 1);
  EXPECT_EQ(h.thread.stats().timers, 0u);
}

TEST(JsThreadTimers, ARepeatingTimerWithDelayZeroRepeatsEveryMillisecond) {
  Harness h(virtualTime(false));
  std::vector<double> at;
  ASSERT_TRUE(runOn(h.thread, [&] {
    h.thread.addTimer(0, true, [&](jsi::Runtime&) { at.push_back(h.thread.now()); });
    // Both ends count: the timer is due at 0 straight away, and a firing due exactly at the target
    // time 3 is included, which gives four firings.
    h.thread.advance(3);
  }));
  EXPECT_EQ(at, (std::vector<double>{0, 1, 2, 3}));
}

TEST(JsThreadVirtualTime, FramesMoveTimeAndRunDueTimersBeforeTheFrameTask) {
  Harness h(virtualTime(true));
  h.thread.setAfterTask([&] { h.log.add("after"); });
  h.thread.setFrameTask([&](jsi::Runtime&, double t) {
    h.log.add("frame " + std::to_string(int(t)) + " at " + std::to_string(int(h.thread.now())));
  });
  ASSERT_TRUE(runOn(h.thread, [&] {
    // Armed at virtual time 0, so they are due at 50, 100 and 150.
    for (auto [name, delay] : std::vector<std::pair<std::string, double>>{{"a", 50}, {"b", 100}, {"c", 150}})
      h.thread.addTimer(delay, false, [&h, name = name](jsi::Runtime&) {
        h.log.add(name + " at " + std::to_string(int(h.thread.now())));
      });
  }));
  ASSERT_TRUE(eventually([&] { return h.log.size() == 1; }));
  ASSERT_TRUE(h.thread.postFrame(5000));  // only fixes the offset
  ASSERT_TRUE(eventually([&] { return h.log.size() == 3; }));
  // The first frame tied 5000 to virtual 0, so 5100 means 100. Time stops at 50 and at 100 to run
  // the timers due there, each followed by the hook, and only then does the frame run. The timer
  // due at 150 stays armed.
  ASSERT_TRUE(h.thread.postFrame(5100));
  ASSERT_TRUE(eventually([&] { return h.log.size() == 9; }));
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"after", "frame 5000 at 0", "after", "a at 50", "after",
                                                      "b at 100", "after", "frame 5100 at 100", "after"}));
  EXPECT_EQ(h.thread.now(), 100);
  // An older frame does not turn time back.
  ASSERT_TRUE(h.thread.postFrame(5050));
  ASSERT_TRUE(eventually([&] { return h.log.size() == 11; }));
  // By the offset, 5050 would mean 50; the frame still runs, but the time stays at 100.
  EXPECT_EQ(h.thread.now(), 100);
}

TEST(JsThreadVirtualTime, AdvanceRunsEveryDueRepeatAndIgnoresNegativeSteps) {
  Harness h(virtualTime(false));
  std::vector<double> at;
  ASSERT_TRUE(runOn(h.thread, [&] {
    h.thread.addTimer(10, true, [&](jsi::Runtime&) { at.push_back(h.thread.now()); });
    // Firings come at 10, 20 and 30, each seeing its own due time as the present. The time then
    // ends at 35, not at the last firing, and the next one is due at 40.
    h.thread.advance(35);
    h.thread.advance(-20);
  }));
  EXPECT_EQ(at, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(h.thread.now(), 35);
  // Timers never run by the clock under virtual time.
  ASSERT_TRUE(runOn(h.thread, [] {}));
  EXPECT_EQ(at.size(), 3u);
}

TEST(JsThreadVirtualTime, ARepeatFarBehindFiresOnceAndStartsAgainFromThePresent) {
  struct Row {
    double jump;
    size_t firings;    // during the jump, the firing at 0 included
    double lastFired;  // the time of the last of them
  };
  // 1,000 periods behind are still caught up; one more fires once from where it fell behind.
  for (const Row& row : {Row{1000, 1001, 1000}, Row{1001, 1, 0}, Row{3'600'000, 1, 0}}) {
    Harness h(virtualTime(false));
    std::vector<double> at;
    ASSERT_TRUE(runOn(h.thread, [&] {
      // Delay 0 repeats every millisecond from 0.
      h.thread.addTimer(0, true, [&](jsi::Runtime&) { at.push_back(h.thread.now()); });
      // A jump of 1000 fires at 0, 1, ... 1000, which is 1001 times. A jump of 1001 exceeds the
      // catch-up limit and fires only at 0. Without that limit, the hour-long jump would run 3.6
      // million callbacks in a single call.
      h.thread.advance(row.jump);
    }));
    ASSERT_EQ(at.size(), row.firings) << "jump " << row.jump;
    EXPECT_EQ(at.back(), row.lastFired) << "jump " << row.jump;
    // The next periods follow the present, not the missed ones.
    ASSERT_TRUE(runOn(h.thread, [&] { h.thread.advance(3); }));
    // Even the rows with a single firing have four entries by now, so stepping back three from the
    // end stays inside the vector.
    EXPECT_EQ(std::vector<double>(at.end() - 3, at.end()),
              (std::vector<double>{row.jump + 1, row.jump + 2, row.jump + 3}))
        << "jump " << row.jump;
  }
}

TEST(JsThreadVirtualTime, AdvanceDoesNothingUnderRealTime) {
  std::atomic<double> clock{7};
  Harness h(withClock(clock));
  // The injected clock is the only source of time here, so a step of 100 must leave it at 7.
  ASSERT_TRUE(runOn(h.thread, [&] { h.thread.advance(100); }));
  EXPECT_EQ(h.thread.now(), 7);
}

TEST(JsThreadVirtualTime, MeasuringAddsWallTimeToTheBase) {
  Harness h(virtualTime(false));
  EXPECT_EQ(h.thread.now(), 0);
  // While measuring, real elapsed time is added to the virtual time, so now() grows although
  // nothing advances it.
  h.thread.measure(true);
  ASSERT_TRUE(eventually([&] { return h.thread.now() > 0; }));
  h.thread.measure(false);
  // Ending the measurement drops the measured part and does not keep it in the base.
  EXPECT_EQ(h.thread.now(), 0);
}

TEST(JsThreadDiscard, KeepsPlainTasksAndTheWaitingFrameAndDropsRuntimeWork) {
  Harness h;
  h.thread.setFrameTask([&](jsi::Runtime&, double) { h.log.add("frame"); });
  auto alive = std::make_shared<int>(0);
  // Two signals are used because the discard has to happen inside the blocked task, after the test
  // has filled the queue behind it. The first says that the task has started, the second lets it
  // go on.
  std::promise<void> entered, opened;
  std::shared_future<void> open = opened.get_future().share();
  // Starts at a value that cannot pass for the expected 0 if the task never sets it.
  uint64_t timersAfterDiscard = 99;
  ASSERT_TRUE(h.thread.post([&] {
    // Due at once but unable to fire while this task is running, so the discard reaches it first.
    h.thread.addTimer(0, false, [&h, alive](jsi::Runtime&) { h.log.add("timer"); });
    entered.set_value();
    open.wait();
    h.thread.discardRuntimeWork();
    timersAfterDiscard = h.thread.stats().timers;
  }));
  entered.get_future().wait();
  ASSERT_TRUE(h.thread.post([&] { h.log.add("p1"); }));
  ASSERT_TRUE(h.thread.invokeAsync([&h, alive](jsi::Runtime&) { h.log.add("r1"); }));
  ASSERT_TRUE(h.thread.postFrame(3));
  ASSERT_TRUE(h.thread.post([&] { h.log.add("p2"); }));
  ASSERT_TRUE(h.thread.invokeAsync([&h, alive](jsi::Runtime&) { h.log.add("r2"); }));
  opened.set_value();
  ASSERT_TRUE(eventually([&] { return h.log.size() == 3; }));
  // One more round trip through the queue: r2 stood last, so it would have run by now if it had
  // been kept.
  ASSERT_TRUE(runOn(h.thread, [] {}));
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"p1", "frame", "p2"}));
  EXPECT_EQ(timersAfterDiscard, 0u);
  // The dropped runtime tasks and the timer are destroyed, not kept.
  EXPECT_EQ(alive.use_count(), 1);
}

TEST(JsThreadDiscard, RuntimeWorkOfferedWhileRefusingIsDestroyedUnrunByTheCallerAndPlainTasksStillRun) {
  Harness h;
  auto alive = std::make_shared<int>(0);
  // Unlike discarding, which clears what is already waiting, this turns new runtime work away at
  // the door until it is switched off again.
  h.thread.refuseRuntimeWork(true);
  EXPECT_FALSE(h.thread.invokeAsync([&h, alive](jsi::Runtime&) { h.log.add("refused"); }));
  EXPECT_EQ(alive.use_count(), 1) << "the refused work was kept";
  ASSERT_TRUE(h.thread.post([&] { h.log.add("plain"); }));
  h.thread.refuseRuntimeWork(false);
  ASSERT_TRUE(h.thread.invokeAsync([&h](jsi::Runtime&) { h.log.add("accepted"); }));
  ASSERT_TRUE(eventually([&] { return h.log.size() == 2; }));
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"plain", "accepted"}));
}

TEST(JsThreadStop, RefusesEverythingAfterwardsAndNeverRunsWhatWasQueued) {
  Harness h;
  h.thread.setFrameTask([&](jsi::Runtime&, double) { h.log.add("frame"); });
  Gate gate;
  ASSERT_TRUE(gate.hold(h.thread));
  ASSERT_TRUE(h.thread.post([&] { h.log.add("queued before stop"); }));
  // stop() waits for the thread to end, and the thread is held at the gate, so calling it here
  // directly would block before the gate could be opened.
  std::thread stopper([&] { h.thread.stop(); });
  // postFrame answers true (queued, then coalesced) until the stop is seen.
  ASSERT_TRUE(eventually([&] { return !h.thread.postFrame(1); }));
  gate.open();
  stopper.join();
  EXPECT_FALSE(h.thread.post([&] { h.log.add("after stop"); }));
  EXPECT_FALSE(h.thread.invokeAsync([&](jsi::Runtime&) { h.log.add("after stop"); }));
  EXPECT_FALSE(h.thread.postFrame(2));
  // Neither the task accepted before the stop nor the frames queued while polling may run once the
  // gate opens.
  EXPECT_TRUE(h.log.lines().empty());
  h.thread.stop();  // idempotent
}

TEST(JsThreadStop, StoppingFromItsOwnThreadEndsTheLoopWithoutJoiningItself) {
  auto thread = std::make_unique<JsThread>(JsThread::Options{});
  std::atomic<bool> next{false};
  // Joining its own thread would deadlock or throw, so stop() must only mark the end here and
  // leave the joining to the destructor.
  ASSERT_TRUE(thread->post([&] { thread->stop(); }));
  // Keeps posting until the stop takes effect. Tasks accepted before that stand behind the
  // stopping task, so none of them may run and next stays false.
  ASSERT_TRUE(eventually([&] { return !thread->post([&] { next = true; }); }));
  thread.reset();
  EXPECT_FALSE(next.load());
}

}  // namespace
}  // namespace tavrin::player
