#pragma once
// A JS thread in miniature for the GPU suites: a task queue behind a JS call scheduler, and after every
// task the microtask drain and the pump's after-task pass, as the script host runs them.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "gpu/PlayerGpuPump.h"
#include "gpu/RuntimeContext.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player::gputest {

namespace jsi = facebook::jsi;

class QueueScheduler final : public JsCallScheduler {
 public:
  bool invokeAsync(RuntimeTask fn) override {
    std::lock_guard lock(mutex_);
    if (refuse) return false;
    tasks_.push_back(std::move(fn));
    return true;
  }
  RuntimeTask take() {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) return {};
    RuntimeTask task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }
  size_t queued() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::deque<RuntimeTask> tasks_;
};

struct GpuTestLoop {
  std::unique_ptr<js::V8Runtime> runtime = js::V8Runtime::create(js::V8RuntimeConfig::hardened("gpu-test", 256ull << 20));
  std::shared_ptr<QueueScheduler> scheduler = std::make_shared<QueueScheduler>();
  std::shared_ptr<rnwgpu::async::RuntimeContext> context;
  std::shared_ptr<PlayerGpuPump> pump;

  void start(wgpu::Instance instance = {}) {
    context = rnwgpu::async::RuntimeContext::install(*runtime, std::move(instance), scheduler);
    pump = std::make_shared<PlayerGpuPump>(scheduler, context);
  }
  ~GpuTestLoop() {
    pump.reset();
    context.reset();
  }

  jsi::Value eval(const std::string& code) {
    return runtime->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(code), "gpu-test.js");
  }
  // One task: the work, the program's microtasks, then the after-task pass.
  void task(const std::function<void(jsi::Runtime&)>& work) {
    work(*runtime);
    runtime->drainMicrotasks();
    pump->afterTask();
  }
  void task(const std::string& code) {
    task([&](jsi::Runtime&) { eval(code); });
  }
  // Runs the next queued task; false when none waits.
  bool next() {
    RuntimeTask queued = scheduler->take();
    if (!queued) return false;
    task(queued);
    return true;
  }
  std::string text(const std::string& code) {
    jsi::Value v = eval(code);
    return v.isString() ? v.getString(*runtime).utf8(*runtime) : "?";
  }
};

}  // namespace tavrin::player::gputest
