#pragma once
// One V8 runtime with `__tavrinYoga` installed and torn down in the script host's order: the binding first
// (while the runtime lives), the release queue drained, the runtime destroyed with the queue closing.

#include <gtest/gtest.h>
#include <jsi/jsi.h>

#include <memory>
#include <string>
#include <vector>

#include "host/PlayerInstallers.h"
#include "runtime/JsReleaseQueue.h"
#include "runtime/JsThread.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player::testing {

class LayoutRig {
 public:
  explicit LayoutRig(uint64_t heapLimit = 64ull << 20)
      : runtime_(js::V8Runtime::create(js::V8RuntimeConfig::hardened("layout", heapLimit))) {
    PlayerBindingContext context{thread_};
    context.releases = queue_;
    context.addAfterTask = [this](AfterTaskHook hook) { afterTasks_.push_back(std::move(hook)); };
    binding_ = installYoga(*runtime_, context);
  }
  ~LayoutRig() {
    dropBinding();
    queue_->setClosing(true);
    runtime_.reset();
    queue_->setClosing(false);
    queue_->drain();
    thread_.stop();
  }
  LayoutRig(const LayoutRig&) = delete;
  LayoutRig& operator=(const LayoutRig&) = delete;

  js::V8Runtime& runtime() { return *runtime_; }

  // One task: the code, then the bindings' after-task hooks and the release queue, as the JS thread runs
  // them after every task.
  jsi::Value run(const std::string& code) {
    jsi::Value value = runtime_->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(code), "layout-test.js");
    for (const AfterTaskHook& hook : afterTasks_) hook();
    queue_->drain();
    return value;
  }
  std::string text(const std::string& code) { return run(code).toString(*runtime_).utf8(*runtime_); }
  double number(const std::string& code) { return run(code).getNumber(); }
  // "Class: message" of what the code throws, or "no error".
  std::string thrown(const std::string& code) {
    return text("(() => { try { " + code + "; return 'no error'; } catch (e) { return (e && e.constructor ? "
                "e.constructor.name : typeof e) + ': ' + (e && e.message !== undefined ? e.message : String(e)); } })()");
  }
  // Full collection, then the releases it handed over.
  void collect() {
    runtime_->collectGarbage();
    queue_->drain();
  }
  void dropBinding() {
    binding_.reset();
    queue_->drain();
  }

 private:
  JsThread thread_{JsThread::Options{}};
  std::shared_ptr<JsReleaseQueue> queue_ = std::make_shared<JsReleaseQueue>();
  std::unique_ptr<js::V8Runtime> runtime_;
  std::shared_ptr<void> binding_;
  std::vector<AfterTaskHook> afterTasks_;
};

}  // namespace tavrin::player::testing
