#pragma once
// One per JavaScript runtime: the WebGPU instance whose events it processes, the JS call scheduler, and the
// mailbox through which settled operations reach their promises on the JS thread.

#include <jsi/jsi.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gpu/AsyncTaskHandle.h"
#include "runtime/JsCallScheduler.h"
#include "webgpu/WebGpu.h"

namespace rnwgpu::async {

class RuntimeContext : public std::enable_shared_from_this<RuntimeContext> {
 public:
  // Use install or getOrCreate; the runtime may be null only for contexts made without an engine.
  RuntimeContext(jsi::Runtime* runtime, wgpu::Instance instance,
                 std::shared_ptr<tavrin::player::JsCallScheduler> scheduler);
  ~RuntimeContext();

  // JS thread.
  static std::shared_ptr<RuntimeContext> install(jsi::Runtime& runtime, wgpu::Instance instance,
                                                 std::shared_ptr<tavrin::player::JsCallScheduler> scheduler);
  static const jsi::UUID& runtimeDataUUID();
  static std::shared_ptr<RuntimeContext> get(jsi::Runtime& runtime);
  static std::shared_ptr<RuntimeContext> getOrCreate(jsi::Runtime& runtime, wgpu::Instance instance);

  // JS thread: runs the task at once; its exception becomes a rejection.
  AsyncTaskHandle postTask(const Task& task, bool keepPumping);
  // JS thread: one turn of the Node loop and the callbacks due.
  void processEvents();
  // JS thread: runs the steps posted so far, in order; steps they post wait for the next drain.
  void drainMailbox() { runSteps(SIZE_MAX); }
  // JS thread: runs the first kSettleSlice steps posted so far, in order; the rest wait for the next task.
  void settle() { runSteps(kSettleSlice); }
  // How many promises one task settles at most, so that none settling thousands outgrows the time limit.
  static constexpr size_t kSettleSlice = 1024;

  // Any thread. Native work that settles through the pump (a mapping without a promise) keeps it pumping
  // from addPendingWork until its onTaskSettled(true).
  void addPendingWork() { pending_.fetch_add(1); }
  void onTaskSettled(bool keepPumping);
  void postSettle(std::function<void()> step);
  bool hasPendingWork();

  // JS thread, when the runtime goes: steps still waiting die unrun, and tasks never settled stop keeping
  // themselves (and through them this context) alive.
  void abandon();

  jsi::Runtime* runtime() const { return runtime_; }
  const wgpu::Instance& instance() const { return instance_; }
  // JS thread: the instance, once the provider made it.
  void setInstance(wgpu::Instance instance) { instance_ = std::move(instance); }
  const std::shared_ptr<tavrin::player::JsCallScheduler>& scheduler() const { return scheduler_; }

 private:
  void runSteps(size_t most);

  jsi::Runtime* const runtime_;
  wgpu::Instance instance_;
  std::shared_ptr<tavrin::player::JsCallScheduler> scheduler_;
  std::atomic<int64_t> pending_{0};
  std::mutex mailboxLock_;
  std::deque<std::function<void()>> mailbox_;
  // JS thread: the tasks posted here and not yet gone.
  std::vector<std::weak_ptr<AsyncTaskHandle::State>> tasks_;
};

// Routes dawn.node's promise-returning methods (mapAsync, popErrorScope, onSubmittedWorkDone, the async
// pipeline makers, getCompilationInfo) through the context: the program gets promises of its own realm,
// settled from the mailbox in a later task. JS thread.
void installAsyncMethods(jsi::Runtime& runtime, const std::shared_ptr<RuntimeContext>& context);

}  // namespace rnwgpu::async
