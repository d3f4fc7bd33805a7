// The fatal-error chain: what hooks receive, how they chain, and where the raising thread ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "webview/Panic.h"
#include "webview/Reply.h"
#include "webview/Runtime.h"

namespace tavrin::selftest_test {
namespace {

using webview::PanicInfo;

// Owned copies of what a hook is given, so a test can read them after the panic is over.
struct SeenPanic {
  std::string message;
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string thread;
};

// Installs a recording hook that calls the one it replaced last; restores that one when it goes.
class RecordingHook {
 public:
  RecordingHook() {
    // The lock is needed because hooks run on the thread that panics, which may be any thread. The
    // hook replaced here is kept for the destructor to put back.
    previous_ = webview::setPanicHook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(info.message), std::string(info.file), info.line, info.column,
                       std::string(info.thread)});
    });
  }
  // Runs before the members are destroyed, so no later panic can reach a hook that points to a
  // list that is gone.
  ~RecordingHook() { webview::setPanicHook(previous_); }
  std::vector<SeenPanic> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<SeenPanic> seen_;
  webview::PanicHook previous_;
};

TEST(Panic, HooksReceiveTheMessageTheSourceLocationAndTheThreadAndTheCallerGoesOn) {
  RecordingHook hook;
  uint32_t line = 0;
  auto caught = webview::catchPanic([&] {
    // Works out the line of the panic call, which must stay directly below this one. A line put
    // between the two would make the comparison fail.
    line = __LINE__ + 1;
    webview::panic("on purpose");
  });
  ASSERT_EQ(caught, "on purpose");
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "on purpose");
  EXPECT_TRUE(seen[0].file.ends_with("PanicTest.cpp")) << seen[0].file;
  EXPECT_EQ(seen[0].line, line);
  // Only checked to be set, since the exact column of a call can differ between compilers.
  EXPECT_GT(seen[0].column, 0u);
  EXPECT_EQ(seen[0].thread, "main");
}

TEST(Panic, ThreadsAreNamedAsTheyWereOrUnnamed) {
  RecordingHook hook;
  std::thread named([] {
    // The name has 25 characters, more than the 15 that Linux keeps for a thread. It must come
    // through whole, so the system's own thread name is not enough.
    webview::nameThisThread("a-thread-with-a-long-name");
    (void)webview::catchPanic([] { webview::panic("named"); });
  });
  // Joined before the second thread starts, so the order of the two entries is fixed.
  named.join();
  std::thread unnamed([] { (void)webview::catchPanic([] { webview::panic("unnamed"); }); });
  unnamed.join();
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].thread, "a-thread-with-a-long-name");
  EXPECT_EQ(seen[1].thread, "<unnamed>");
}

TEST(Panic, ANewHookCallsTheOneItReplacedWithTheSameError) {
  RecordingHook first;
  std::vector<std::string> order;
  // The new hook needs the old one, but setPanicHook hands that back only after it has been given
  // the new one. The shared slot solves this: the hook holds the slot, which is filled when the
  // call returns.
  auto replaced = std::make_shared<webview::PanicHook>();
  *replaced = webview::setPanicHook([&order, replaced](const PanicInfo& info) {
    order.push_back("second: " + std::string(info.message));
    (*replaced)(info);
  });
  (void)webview::catchPanic([] { webview::panic("chained"); });
  // The hook refers to order, which is destroyed before first puts its own predecessor back, so it
  // has to be taken out here.
  webview::setPanicHook(*replaced);
  EXPECT_EQ(order, std::vector<std::string>{"second: chained"});
  ASSERT_EQ(first.seen().size(), 1u);
  EXPECT_EQ(first.seen()[0].message, "chained");
}

TEST(Panic, DescriptionNamesTheLocationThenTheMessage) {
  PanicInfo info{"it broke", "src/a.cpp", 12, 5, "main"};
  // The place is file, line and column joined by colons. The description adds one more colon and
  // puts the message on a line of its own.
  EXPECT_EQ(info.location(), "src/a.cpp:12:5");
  EXPECT_EQ(info.description(), "panicked at src/a.cpp:12:5:\nit broke");
}

TEST(PanicDeathTest, OnTheMainThreadTheProcessEndsWith101AfterTheDefaultReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No recording hook is installed here, so the default report goes to standard error, where the
  // pattern is matched. The child runs the statement on its main thread, hence the name main.
  EXPECT_EXIT(webview::panic("main thread failure"), testing::ExitedWithCode(101),
              "thread 'main' panicked at .*PanicTest.cpp:[0-9]+:[0-9]+:\nmain thread failure");
}

TEST(PanicDeathTest, AnotherThreadThatNothingCatchesEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread worker([] {
          webview::nameThisThread("worker");
          // Ends the whole process and not only this thread. If the worker alone ended, the join
          // would return and the exit code would be 0.
          webview::panic("worker failure");
        });
        worker.join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "thread 'worker' panicked at .*\nworker failure");
}

TEST(Panic, APanickingPoolTaskEndsAloneWithAnErrorAnswerAndThePoolGoesOn) {
  RecordingHook hook;
  webview::Runtime runtime(1, 1);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answers;
  // Makes a reply that notes its tag, its kind and its JSON. The answers come from pool threads,
  // so the list is locked and each one wakes the waiting test.
  auto answerInto = [&](std::string tag) {
    return webview::Reply([&, tag](webview::ReplyKind kind, std::string json) {
      std::lock_guard lock(mutex);
      answers.push_back(tag + (kind == webview::ReplyKind::Ok ? " ok " : " error ") + json);
      changed.notify_all();
    });
  };
  // The first round uses the async pool, the second the blocking one; the same rules must hold for
  // both.
  for (int pool = 0; pool < 2; ++pool) {
    // The pointer is moved into the task, so the task is its only owner. When the panic ends the
    // task, the reply is destroyed unanswered, and that is what sends the error answer.
    auto failing = std::make_shared<webview::Reply>(answerInto("failing"));
    auto next = std::make_shared<webview::Reply>(answerInto("next"));
    auto spawn = [&](webview::Task task) {
      pool == 0 ? runtime.spawn(std::move(task)) : runtime.spawnBlocking(std::move(task));
    };
    // The reply is owned by the task, as a command's is, and dropped with it.
    spawn([failing = std::move(failing)] { webview::panic("task failure"); });
    spawn([next = std::move(next)] { next->ok(true); });
    std::unique_lock lock(mutex);
    // Waits for 2 answers in the first round and 4 in the second. No answer of the first pool can
    // come after one of the second, so the list can be split at index 2 below.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == 2u * (pool + 1); }));
  }
  std::vector<std::string> expected = {"failing error \"the command ended without an answer\"", "next ok true"};
  std::vector<std::string> firstPool(answers.begin(), answers.begin() + 2);
  std::vector<std::string> secondPool(answers.begin() + 2, answers.end());
  // Within a pool the order of the two answers is not relied on. Sorting puts "failing" before
  // "next", as in the expected list.
  std::sort(firstPool.begin(), firstPool.end());
  std::sort(secondPool.begin(), secondPool.end());
  EXPECT_EQ(firstPool, expected);
  EXPECT_EQ(secondPool, expected);
  auto seen = hook.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The order here is certain, because the second pool gets its task only after the first has
  // answered.
  EXPECT_EQ(seen[0].thread, "tavrin-async");
  EXPECT_EQ(seen[1].thread, "tavrin-blocking");
}

}  // namespace
}  // namespace tavrin::selftest_test
