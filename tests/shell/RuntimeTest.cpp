/*
 * Exercises the runtime's two worker pools and a page's channel with no window at all. Tasks go in
 * through spawn or spawnBlocking and report through atomics, promises or hops to the main thread,
 * whose GLib context the test turns itself. Each test waits for those reports before it checks,
 * and shutdown, called or left to the destructor, has to end the tasks first.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "webview/Channel.h"
#include "webview/Runtime.h"

namespace tavrin::webview {
namespace {

// Each iteration blocks until the default context has something to dispatch, so the condition must
// be one that dispatched work makes true.
void iterateUntil(const std::function<bool()> &done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(Runtime, HopsToTheMainThreadKeepTheirOrder) {
  Runtime runtime(4, 2);
  std::vector<int> seen;  // main thread only
  std::atomic<bool> fromMain{true};
  // One task posts all 200 hops, so the order of posting is fixed; several tasks would interleave
  // theirs.
  runtime.spawn([&] {
    for (int i = 0; i < 200; ++i) {
      runOnMainThread([&, i] {
        if (!g_main_context_is_owner(g_main_context_default())) fromMain = false;
        seen.push_back(i);
      });
    }
  });
  // Holding the context between iterations keeps other threads from becoming its owner, which the
  // hops check.
  g_main_context_acquire(g_main_context_default());
  iterateUntil([&] { return seen.size() == 200; });
  g_main_context_release(g_main_context_default());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_TRUE(fromMain);
}

TEST(Runtime, AFailingTaskLeavesThePoolsWorking) {
  Runtime runtime(2, 2);
  std::atomic<int> done{0};
  runtime.spawn([] { throw std::runtime_error("task failed on purpose"); });
  // Throws an int, so the pool must also survive what is not a std::exception.
  runtime.spawnBlocking([] { throw 7; });
  for (int i = 0; i < 20; ++i) {
    runtime.spawn([&] { done++; });
    runtime.spawnBlocking([&] { done++; });
  }
  while (done.load() < 40) g_usleep(1000);
  // The second call, and the destructor after it, must find nothing left to do.
  runtime.shutdown();
  runtime.shutdown();
  EXPECT_EQ(done.load(), 40);
}

TEST(Runtime, ShutdownWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  {
    Runtime runtime(1, 1);
    // The flag goes up before the 20 ms sleep, so the block ends while the task is still running.
    runtime.spawnBlocking([&] {
      started = true;
      g_usleep(20000);
      finished = true;
    });
    while (!started) g_usleep(1000);
  }
  EXPECT_TRUE(finished);
}

// A running task that waits for a task queued behind a busy pool: shutdown drops the queued task, and what it
// held answers the waiter, so the join ends.
TEST(Runtime, ShutdownDropsQueuedTasksBeforeItWaitsForRunningOnes) {
  // Answers false when it is destroyed still holding the promise. A task that ran has reset the
  // promise, as setting it twice would throw.
  struct Answers {
    std::shared_ptr<std::promise<bool>> promise;
    ~Answers() {
      if (promise) promise->set_value(false);
    }
  };
  std::atomic<bool> waiting{false};
  // Starts as true so that only a false heard from the dropped task passes.
  std::atomic<bool> answered{true};
  std::atomic<bool> waiterDone{false};
  auto ended = std::make_shared<std::promise<void>>();
  auto endedFuture = ended->get_future();
  // Shutdown runs on a thread of its own, so a hang shows as a timeout. The flags are captured by
  // reference, which holds because the test returns only after this thread has set its promise.
  std::thread([&, ended] {
    {
      Runtime runtime(1, 1);
      // Keeps the blocking pool busy until the waiter has its answer, so the answering task stays queued.
      runtime.spawnBlocking([&] {
        while (!waiterDone) g_usleep(1000);
      });
      runtime.spawn([&] {
        auto reply = std::make_shared<std::promise<bool>>();
        auto heard = reply->get_future();
        auto answers = std::make_shared<Answers>();
        answers->promise = reply;
        runtime.spawnBlocking([answers = std::move(answers)] {
          answers->promise->set_value(true);
          answers->promise.reset();
        });
        // Set once the answering task is queued, so shutdown cannot begin before there is
        // something to drop.
        waiting = true;
        answered = heard.get();
        waiterDone = true;
      });
      while (!waiting) g_usleep(1000);
      runtime.shutdown();
    }
    ended->set_value();
  }).detach();
  if (endedFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "shutdown waits for a task that waits for a dropped one";
    std::_Exit(1);  // the pools' threads cannot be taken back
  }
  EXPECT_FALSE(answered) << "the queued task ran after shutdown began";
}

TEST(Channel, SendsFromManyThreadsAndFallsSilentWithItsPage) {
  auto link = std::make_shared<WebviewLink>();  // no web view: flushes find
                                                // nothing to deliver to
  Channel channel(link, 9);
  EXPECT_EQ(channel.id(), 9u);
  Runtime runtime(4, 1);
  std::atomic<int> accepted{0};
  std::atomic<int> finished{0};
  for (int t = 0; t < 4; ++t) {
    runtime.spawn([&, t] {
      for (int i = 0; i < 100; ++i) {
        uint8_t bytes[] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        // Odd rounds send bytes and even ones JSON; 4 tasks of 100 rounds make the 400 accepted
        // sends.
        if (i % 2 ? channel.sendBytes(bytes) : channel.send(Json{{"t", t}, {"i", i}})) accepted++;
      }
      finished++;
    });
  }
  while (finished.load() < 4) g_usleep(1000);
  runtime.shutdown();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(accepted.load(), 400);
  EXPECT_TRUE(channel.isOpen());
  // Moving the link's page number on makes the channel belong to a page that is gone.
  link->page.fetch_add(1);
  EXPECT_FALSE(channel.isOpen());
  EXPECT_FALSE(channel.send(Json(1)));
}

}  // namespace
}  // namespace tavrin::webview
