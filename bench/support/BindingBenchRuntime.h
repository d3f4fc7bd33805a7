#pragma once
// A runtime with one binding installed and a bare host function "bare" beside it, for benches that compare a
// binding's call cost with the cheapest call JS can make.
#include <functional>
#include <memory>
#include <string>

#include "host/PlayerInstallers.h"
#include "runtime/JsReleaseQueue.h"
#include "runtime/JsThread.h"
#include "tavrin/js/V8Runtime.h"

namespace tavrin::player {

class BindingBenchRuntime {
 public:
  using Installer = std::function<std::shared_ptr<void>(facebook::jsi::Runtime&, const PlayerBindingContext&)>;

  BindingBenchRuntime(const char* name, const Installer& install, unsigned bareArity)
      : runtime(js::V8Runtime::create(js::V8RuntimeConfig::hardened(name, 256ull << 20))) {
    namespace jsi = facebook::jsi;
    PlayerBindingContext context{thread};
    context.releases = queue;
    binding = install(*runtime, context);
    runtime->global().setProperty(
        *runtime, "bare",
        jsi::Function::createFromHostFunction(*runtime, jsi::PropNameID::forAscii(*runtime, "bare"), bareArity,
                                              [](jsi::Runtime&, const jsi::Value&, const jsi::Value*, size_t) {
                                                return jsi::Value::undefined();
                                              }));
  }
  ~BindingBenchRuntime() {
    binding.reset();
    queue->drain();
    queue->setClosing(true);
    runtime.reset();
    queue->setClosing(false);
    queue->drain();
    thread.stop();
  }
  facebook::jsi::Value run(const std::string& code) {
    facebook::jsi::Value value =
        runtime->evaluateJavaScript(std::make_shared<facebook::jsi::StringBuffer>(code), "bench.js");
    queue->drain();
    return value;
  }

  JsThread thread{JsThread::Options{}};
  std::shared_ptr<JsReleaseQueue> queue = std::make_shared<JsReleaseQueue>();
  std::unique_ptr<js::V8Runtime> runtime;
  std::shared_ptr<void> binding;
};

}  // namespace tavrin::player
