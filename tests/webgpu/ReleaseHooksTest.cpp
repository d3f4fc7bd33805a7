// Native objects of the binding die on the JS thread after the task when the runtime has a release
// scheduler, and report their class name once.
#include <gtest/gtest.h>

#include <mutex>

#include "gpu/GPUDevice.h"
#include "tavrin/js/V8Runtime.h"

namespace rnwgpu {
namespace {

// Guards the list of names below. The list is global because the hook is a plain function pointer
// and cannot carry a fixture with it.
std::mutex gDestroyedLock;
std::vector<std::string> gDestroyed;

void recordDestroyed(const char* className) {
  std::lock_guard lock(gDestroyedLock);
  gDestroyed.emplace_back(className);
}

// Returns a copy made under the lock, so a comparison does not race with a hook that is still
// recording.
std::vector<std::string> destroyed() {
  std::lock_guard lock(gDestroyedLock);
  return gDestroyed;
}

struct ReleaseHooks : ::testing::Test {
  // TearDown clears the hook before the members are destroyed, so objects that die with this
  // runtime are not recorded for the next test.
  std::unique_ptr<tavrin::js::V8Runtime> runtime =
      tavrin::js::V8Runtime::create(tavrin::js::V8RuntimeConfig::hardened("release-hooks", 64ull << 20));
  // Shared with the scheduler's lambda, which keeps its own reference and can still queue actions
  // while the runtime is being destroyed.
  std::shared_ptr<std::vector<ReleaseAction>> actions = std::make_shared<std::vector<ReleaseAction>>();

  void SetUp() override {
    nativeObjectDestroyedHook().exchange(&recordDestroyed);
    std::lock_guard lock(gDestroyedLock);
    // The list outlives each test, so names from an earlier one are dropped here.
    gDestroyed.clear();
  }
  void TearDown() override { nativeObjectDestroyedHook().exchange(nullptr); }

  void useScheduler() {
    setReleaseScheduler(*runtime, [actions = actions](ReleaseAction action) { actions->push_back(std::move(action)); });
  }
  // The local reference ends on return, which leaves the native object's lifetime to the JS
  // wrapper.
  void expose(const char* name) {
    auto info = std::make_shared<GPUDeviceLostInfo>(wgpu::DeviceLostReason::Destroyed, "gone");
    runtime->global().setProperty(*runtime, name, GPUDeviceLostInfo::create(*runtime, info));
  }
  // Deleting the global only makes the wrapper unreachable; the collection is what triggers the
  // release.
  void drop(const char* name) {
    runtime->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(std::string("delete globalThis.") + name), "t.js");
    runtime->collectGarbage();
  }
  // The batch is moved out first, so an action that schedules another one does not change the
  // vector being walked.
  void runActions() {
    auto taken = std::move(*actions);
    actions->clear();
    for (auto& action : taken) action();
  }
};

TEST_F(ReleaseHooks, ADroppedWrapperIsReleasedByTheSchedulerAndReportedOnce) {
  useScheduler();
  expose("info");
  EXPECT_EQ(runtime->evaluateJavaScript(std::make_shared<jsi::StringBuffer>("info.reason + info.message + info.__brand"), "t.js")
                .getString(*runtime)
                .utf8(*runtime),
            "destroyedgoneGPUDeviceLostInfo");
  drop("info");
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_TRUE(destroyed().empty()) << "not before the scheduler runs the action";
  runActions();
  EXPECT_EQ(destroyed(), std::vector<std::string>{"GPUDeviceLostInfo"});
}

// Wrapping the same object twice must give the identical JS object. Both values and the native
// reference are dropped before the collection, and a single queued action confirms that there was
// one wrapper.
TEST_F(ReleaseHooks, OneNativeObjectHasOneWrapper) {
  useScheduler();
  auto info = std::make_shared<GPUDeviceLostInfo>(wgpu::DeviceLostReason::Unknown, "x");
  jsi::Value first = GPUDeviceLostInfo::create(*runtime, info);
  jsi::Value second = GPUDeviceLostInfo::create(*runtime, info);
  EXPECT_TRUE(jsi::Value::strictEquals(*runtime, first, second));
  first = jsi::Value();
  second = jsi::Value();
  info.reset();
  runtime->collectGarbage();
  EXPECT_EQ(actions->size(), 1u);
  runActions();
  EXPECT_EQ(destroyed(), std::vector<std::string>{"GPUDeviceLostInfo"});
}

// With nothing to defer to, the name is recorded by the time drop() returns, without runActions().
TEST_F(ReleaseHooks, WithoutASchedulerTheReleaseIsInline) {
  expose("info");
  drop("info");
  EXPECT_EQ(destroyed(), std::vector<std::string>{"GPUDeviceLostInfo"});
}

// The scheduler is fixed when the wrapper is made. Replacing it afterwards changes nothing for
// this object, so destroying the runtime still queues one action, which runs after the runtime is
// gone.
TEST_F(ReleaseHooks, AtTeardownTheRecordedSchedulerStillTakesTheAction) {
  useScheduler();
  expose("info");
  setReleaseScheduler(*runtime, [](ReleaseAction action) { action(); });  // a later scheduler is not this wrapper's
  runtime.reset();
  ASSERT_EQ(actions->size(), 1u);
  runActions();
  EXPECT_EQ(destroyed(), std::vector<std::string>{"GPUDeviceLostInfo"});
}

}  // namespace
}  // namespace rnwgpu
