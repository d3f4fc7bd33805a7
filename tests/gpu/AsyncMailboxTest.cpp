// The promise states and the mailbox alone, without an engine: they must hold up when Dawn's callbacks
// settle from many threads while the JS thread drains.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/RuntimeContext.h"

namespace {

using rnwgpu::async::AsyncTaskHandle;
using rnwgpu::async::RuntimeContext;

// Records how a promise was settled; made without an engine.
struct RecordingPromise final : rnwgpu::Promise {
  // Guards events because a settle may run on whichever thread delivers it. The tests read events
  // without the lock, which holds only because they first join the settling threads or drain on
  // their own thread.
  std::mutex lock;
  std::vector<std::string> events;
  void resolve(facebook::jsi::Value) override {
    std::lock_guard g(lock);
    events.push_back("resolved");
  }
  void reject(const std::string& message) override {
    std::lock_guard g(lock);
    events.push_back("rejected: " + message);
  }
};

// With no engine or scheduler handed over, a test that posts work has to call drainMailbox itself
// to see it delivered.
std::shared_ptr<RuntimeContext> engineFreeContext() { return std::make_shared<RuntimeContext>(nullptr, wgpu::Instance(), nullptr); }

TEST(GpuMailbox, EightThreadsSettleWhileOneDrainsAndEveryPromiseSettlesOnce) {
  auto context = engineFreeContext();
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::shared_ptr<RecordingPromise>> promises;
  std::vector<rnwgpu::async::ResolveFunction> resolves;
  std::vector<rnwgpu::async::RejectFunction> rejects;
  std::vector<AsyncTaskHandle> handles;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    // postTask runs the callback before it returns, so resolves[i] and rejects[i] exist once the
    // call is over. All the vectors are filled before the first thread starts and only read
    // afterwards, which is why the threads index them without a lock.
    handles.push_back(context->postTask(
        [&](auto resolve, auto reject) {
          resolves.push_back(resolve);
          rejects.push_back(reject);
        },
        true));
    promises.push_back(std::make_shared<RecordingPromise>());
    // Half get their promise before the settle arrives, half after (parked).
    if (i % 2 == 0) handles.back().attachPromise(promises.back());
  }
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        // Each thread owns a separate run of 200 tasks: t = 3 and k = 6 give task 606, which is
        // rejected first because 606 divides by 3.
        int i = t * kPerThread + k;
        // Both may race for the same task: the first wins.
        if (i % 3 == 0) rejects[i]("no");
        resolves[i](nullptr);
        rejects[i]("late");
      }
      ++finished;
    });
  }
  while (finished.load() < kThreads) context->drainMailbox();
  for (auto& thread : threads) thread.join();
  // The odd tasks were settled with no promise attached, so their outcomes are still parked. The
  // drain that follows delivers them, along with steps posted after the loop's last drain.
  for (int i = 1; i < kThreads * kPerThread; i += 2) handles[i].attachPromise(promises[i]);
  context->drainMailbox();
  EXPECT_FALSE(context->hasPendingWork());
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    // Exactly one event shows that no settle was lost and that the later calls, "late" among them,
    // added nothing.
    ASSERT_EQ(promises[i]->events.size(), 1u) << "task " << i;
    EXPECT_EQ(promises[i]->events[0], i % 3 == 0 ? "rejected: no" : "resolved") << "task " << i;
  }
}

TEST(GpuMailbox, StatesMoveFromParkedOrAttachedToDeliveredOnlyAtTheDrain) {
  auto context = engineFreeContext();
  auto promise = std::make_shared<RecordingPromise>();
  rnwgpu::async::RejectFunction reject;
  AsyncTaskHandle handle = context->postTask([&](auto, auto r) { reject = r; }, true);
  // Held weakly so that the test itself does not keep the state alive. Once the handle is replaced
  // below, only the library's own ownership can.
  std::weak_ptr<AsyncTaskHandle::State> state = handle.state();
  EXPECT_TRUE(context->hasPendingWork()) << "a posted task is owed until its step runs";
  reject("first");
  handle.attachPromise(promise);
  handle = AsyncTaskHandle();
  EXPECT_TRUE(promise->events.empty()) << "settling waits for the mailbox";
  EXPECT_FALSE(state.expired()) << "the state keeps itself until delivered";
  context->drainMailbox();
  EXPECT_EQ(promise->events, std::vector<std::string>{"rejected: first"});
  EXPECT_FALSE(context->hasPendingWork());
  EXPECT_TRUE(state.expired()) << "a delivered state lets itself go";
  // The function outlived the state, as the expired check just showed, so holding a resolve or
  // reject function does not keep a task alive.
  reject("again");  // after the state died: nothing
  EXPECT_FALSE(context->hasPendingWork());
}

TEST(GpuMailbox, StepsPostedWhileDrainingWaitForTheNextDrain) {
  auto context = engineFreeContext();
  std::vector<int> order;
  context->postSettle([&] {
    order.push_back(1);
    // Posted from inside a running step, so it must miss the current drain; otherwise a step that
    // reposts itself could keep one drain going for ever.
    context->postSettle([&] { order.push_back(3); });
  });
  context->postSettle([&] { order.push_back(2); });
  // An empty step must pass through the drain without being called and without stopping it.
  context->postSettle({});
  context->drainMailbox();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(context->hasPendingWork());
  context->drainMailbox();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(GpuMailbox, WithoutAContextTheStepRunsOnTheSettlingThread) {
  auto promise = std::make_shared<RecordingPromise>();
  AsyncTaskHandle handle = AsyncTaskHandle::create(nullptr, true);
  handle.attachPromise(promise);
  // With a null context there is no mailbox, so nothing is drained here. The join makes the
  // promise's event visible before it is read.
  std::thread([resolve = handle.createResolveFunction()] { resolve(nullptr); }).join();
  EXPECT_EQ(promise->events, std::vector<std::string>{"resolved"});
  AsyncTaskHandle invalid;
  invalid.createResolveFunction()(nullptr);  // does nothing
  EXPECT_FALSE(invalid.valid());
}

TEST(GpuMailbox, TaskExceptionsBecomeRejections) {
  auto context = engineFreeContext();
  struct Row {
    std::function<void()> fail;
    std::string expected;
  } rows[] = {
      {[] { throw std::runtime_error("boom"); }, "rejected: boom"},
      {[] { throw 42; }, "rejected: Unknown native error in RuntimeContext::postTask."},
  };
  // The throw happens inside postTask, before a promise is attached, so the rejection is parked
  // first and delivered by the drain. An int carries no message, hence the fixed text in the
  // second row.
  for (auto& row : rows) {
    auto promise = std::make_shared<RecordingPromise>();
    AsyncTaskHandle handle = context->postTask([&](auto, auto) { row.fail(); }, true);
    handle.attachPromise(promise);
    context->drainMailbox();
    EXPECT_EQ(promise->events, std::vector<std::string>{row.expected});
  }
}

}  // namespace
