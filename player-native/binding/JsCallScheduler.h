#pragma once
// The audio binding's one way to ask for work on the JS thread: results of offline renders come back
// through it. The player implements it over its cuttable link to the JS thread.

#include <functional>

namespace facebook::jsi {
class Runtime;
}

namespace tavrin::binding {

using JsTask = std::function<void(facebook::jsi::Runtime&)>;

class JsCallScheduler {
 public:
  virtual ~JsCallScheduler() = default;
  // Any thread; never throws. The task runs later on the JS thread, or is dropped when it cannot be delivered.
  virtual void invokeAsync(JsTask&& task) = 0;
};

}  // namespace tavrin::binding
