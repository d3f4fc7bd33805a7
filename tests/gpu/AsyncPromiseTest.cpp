// The binding's promises in a real runtime, and the event pump that delivers them, without a GPU.
#include <gtest/gtest.h>

#include <thread>

#include "GpuTestLoop.h"

namespace tavrin::player::gputest {
namespace {

using rnwgpu::async::AsyncTaskHandle;
using rnwgpu::async::RejectFunction;
using rnwgpu::async::ResolveFunction;
using rnwgpu::async::RuntimeContext;

// Gives the program `make()`, a promise whose task the test supplies.
struct PromiseFixture : ::testing::Test {
  // Declared first and so destroyed last, after the resolve and reject functions below have gone.
  GpuTestLoop loop;
  // Left empty, the task is posted but nobody settles it, which is how the tests get a promise
  // that stays pending.
  std::function<void(ResolveFunction, RejectFunction)> work;
  // Each call of make() overwrites this pair, so they belong to the newest task; allRejects keeps
  // one function for every task.
  ResolveFunction keptResolve;
  RejectFunction keptReject;
  std::vector<RejectFunction> allRejects;

  void SetUp() override {
    loop.start();
    jsi::Runtime& rt = *loop.runtime;
    rt.global().setProperty(
        rt, "make",
        jsi::Function::createFromHostFunction(rt, jsi::PropNameID::forAscii(rt, "make"), 0,
                                              [this](jsi::Runtime& rt, const jsi::Value&, const jsi::Value*,
                                                     size_t) -> jsi::Value {
                                                // postTask runs the inner function at once, so
                                                // keptResolve and keptReject are set by the time
                                                // make() returns. The final true counts the task as
                                                // pending work, which keeps the pump posting
                                                // follow-ups until it settles.
                                                AsyncTaskHandle handle = loop.context->postTask(
                                                    [this](ResolveFunction resolve, RejectFunction reject) {
                                                      keptResolve = resolve;
                                                      keptReject = reject;
                                                      allRejects.push_back(reject);
                                                      if (work) work(resolve, reject);
                                                    },
                                                    true);
                                                return rnwgpu::async::toJsPromise(rt, std::move(handle));
                                              }));
    // note() writes one entry per settled promise: a value of 7 gives "ok:7", and a rejection with
    // "first" gives "error:true:first", where true says that the reason is a real Error.
    loop.eval("globalThis.log = []; globalThis.note = (p) => p.then((v) => log.push('ok:' + v), "
              "(e) => log.push('error:' + (e instanceof Error) + ':' + e.message));");
  }
  void TearDown() override {
    // Nothing may stay owed past the test: settle and deliver what is left.
    for (auto& reject : allRejects) reject("teardown");
    // Ends only because every task was rejected above. A task still unsettled would make each
    // follow-up post another one, and the queue would never run empty.
    while (loop.next()) {
    }
  }
  std::string log() { return loop.text("log.join('|')"); }
};

TEST_F(PromiseFixture, SettlesInTheFollowUpTaskNeverInTheTaskThatMadeIt) {
  struct Row {
    const char* name;
    std::function<void(ResolveFunction, RejectFunction)> work;
    const char* expected;
  } rows[] = {
      {"resolve at once", [](auto resolve, auto) { resolve([](jsi::Runtime&) { return jsi::Value(7); }); },
       "ok:7"},
      {"empty producer", [](auto resolve, auto) { resolve(nullptr); }, "ok:undefined"},
      {"reject then resolve", [](auto resolve, auto reject) {
         reject("first");
         resolve(nullptr);
       },
       "error:true:first"},
      {"standard exception", [](auto, auto) -> void { throw std::runtime_error("bad size"); }, "error:true:bad size"},
  };
  // The rows share one runtime and one log, so the log is emptied first. That goes through eval
  // and not task, so no pump pass runs and the queue count checked below comes from the row's own
  // task alone.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    work = row.work;
    loop.eval("log.length = 0");
    loop.task("note(make())");
    EXPECT_EQ(log(), "") << "settled inside the task that made it";
    // The task has settled, but its step waits in the mailbox; the after-task pass has queued one
    // follow-up to deliver it.
    EXPECT_EQ(loop.scheduler->queued(), 1u);
    EXPECT_TRUE(loop.next());
    EXPECT_EQ(log(), row.expected);
    EXPECT_FALSE(loop.context->hasPendingWork());
    EXPECT_FALSE(loop.next()) << "the pump went idle";
  }
}

TEST_F(PromiseFixture, AnInvalidHandleGivesAPromiseResolvedWithUndefined) {
  jsi::Runtime& rt = *loop.runtime;
  loop.task([&](jsi::Runtime&) {
    // An invalid handle has no task behind it, so the promise is resolved already. The microtask
    // drain at the end of this same task writes the log, and no next() is needed.
    rt.global().setProperty(rt, "p", rnwgpu::async::toJsPromise(rt, AsyncTaskHandle()));
    loop.eval("note(p)");
  });
  EXPECT_EQ(log(), "ok:undefined");
}

TEST_F(PromiseFixture, AResolveFromAnotherThreadArrivesThroughTheMailbox) {
  loop.task("note(make())");
  // The other thread only hands over a producer. The producer receives the runtime when the step
  // is delivered, so the string is made on the thread that runs the loop.
  std::thread([resolve = keptResolve] { resolve([](jsi::Runtime& rt) { return jsi::String::createFromAscii(rt, "far"); }); }).join();
  while (log().empty() && loop.next()) {
  }
  EXPECT_EQ(log(), "ok:far");
}

TEST_F(PromiseFixture, AnUnsettledTaskKeepsThePumpPostingOneFollowUpAtATime) {
  loop.task("note(make()); note(make())");
  // Taken after the first task, so that task's own pass is left out of the count.
  uint64_t before = loop.pump->pumped();
  for (int cycle = 0; cycle < 5; ++cycle) {
    EXPECT_EQ(loop.scheduler->queued(), 1u) << "one follow-up at a time";
    EXPECT_TRUE(loop.next());
  }
  // Each next() runs the queued follow-up, which pumps once, and then the after-task pass, which
  // pumps again: 5 cycles of 2 make 10. Two tasks are pending, yet they share a single follow-up.
  EXPECT_EQ(loop.pump->pumped() - before, 10u) << "two passes per cycle";
  EXPECT_TRUE(loop.context->hasPendingWork());
  EXPECT_EQ(log(), "");
}

TEST_F(PromiseFixture, AnIdleTaskAddsOnePassAndPostsNothing) {
  uint64_t before = loop.pump->pumped();
  loop.task("1 + 1");
  EXPECT_EQ(loop.pump->pumped(), before + 1);
  EXPECT_EQ(loop.scheduler->queued(), 0u);
}

TEST_F(PromiseFixture, ARefusedFollowUpIsTriedAfterTheNextTask) {
  work = [](auto resolve, auto) { resolve(nullptr); };
  loop.scheduler->refuse = true;
  // The task settles at once, but the scheduler turns the follow-up down, so the step stays in the
  // mailbox with nothing queued to deliver it.
  loop.task("note(make())");
  EXPECT_EQ(loop.scheduler->queued(), 0u);
  loop.scheduler->refuse = false;
  // This script has no GPU work of its own; its after-task pass finds the step still owed and
  // posts the follow-up again, now accepted.
  loop.task("1");
  EXPECT_EQ(loop.scheduler->queued(), 1u);
  EXPECT_TRUE(loop.next());
  EXPECT_EQ(log(), "ok:undefined");
}

TEST(GpuRuntimeContext, GetOrCreateAnswersTheInstalledContextOrKeepsANewOne) {
  auto runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("gpu-test", 64ull << 20));
  auto made = RuntimeContext::getOrCreate(*runtime, {});
  EXPECT_EQ(made->scheduler(), nullptr);
  EXPECT_EQ(RuntimeContext::get(*runtime), made) << "kept in the runtime";
  auto scheduler = std::make_shared<QueueScheduler>();
  // Install replaces the context that getOrCreate had stored, so later lookups must answer the new
  // one, with its scheduler.
  auto installed = RuntimeContext::install(*runtime, {}, scheduler);
  EXPECT_NE(installed, made) << "install always makes a new one";
  EXPECT_EQ(RuntimeContext::getOrCreate(*runtime, {}), installed);
  EXPECT_EQ(installed->scheduler(), scheduler);
}

TEST(GpuRuntimeContext, ARuntimeThatGoesDropsUnrunStepsAndFreesEveryTaskState) {
  auto runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("gpu-test", 64ull << 20));
  // Only a weak pointer is kept, so the runtime is the context's owner and resetting it must free
  // the context.
  std::weak_ptr<RuntimeContext> context = RuntimeContext::install(*runtime, {}, std::make_shared<QueueScheduler>());
  std::vector<std::weak_ptr<AsyncTaskHandle::State>> states;
  // One task is settled with its step still undelivered, the other is never settled. Both kinds of
  // state must go with the runtime, although no drain ever runs.
  for (bool settle : {true, false}) {
    AsyncTaskHandle handle = context.lock()->postTask(
        [settle](auto resolve, auto) {
          if (settle) resolve(nullptr);
        },
        true);
    states.push_back(handle.state());
    runtime->global().setProperty(*runtime, "p", rnwgpu::async::toJsPromise(*runtime, std::move(handle)));
  }
  EXPECT_TRUE(context.lock()->hasPendingWork());
  runtime.reset();
  EXPECT_TRUE(context.expired());
  for (auto& state : states) EXPECT_TRUE(state.expired());
}

TEST(GpuRuntimeContext, WithoutPumpingTheStepGoesThroughTheScheduler) {
  GpuTestLoop loop;
  loop.start();
  jsi::Runtime& rt = *loop.runtime;
  loop.task([&](jsi::Runtime&) {
    // The final false leaves the task out of the pending count, so the pump posts nothing for it.
    // Its step is queued on the scheduler directly, and next() runs it.
    auto handle = loop.context->postTask([](auto resolve, auto) { resolve(nullptr); }, false);
    EXPECT_FALSE(loop.context->hasPendingWork()) << "not counted";
    rt.global().setProperty(rt, "p", rnwgpu::async::toJsPromise(rt, std::move(handle)));
    loop.eval("globalThis.seen = 'no'; p.then(() => seen = 'yes')");
  });
  // The task's microtasks have been drained by now, so "no" shows that the promise was still
  // unresolved when the task ended.
  EXPECT_EQ(loop.text("seen"), "no");
  EXPECT_TRUE(loop.next());
  EXPECT_EQ(loop.text("seen"), "yes");
}

}  // namespace
}  // namespace tavrin::player::gputest
