#pragma once
// How work reaches the JavaScript runtime from any thread: a scheduler runs a function with the runtime on the
// JS thread; the link is the cuttable scheduler that bindings hold instead of the thread itself.

#include <functional>
#include <mutex>

namespace facebook::jsi {
class Runtime;
}

namespace tavrin::player {

namespace jsi = facebook::jsi;

// A unit of work that needs the runtime; runs on the JS thread only.
using RuntimeTask = std::function<void(jsi::Runtime&)>;

class JsCallScheduler {
 public:
  virtual ~JsCallScheduler() = default;
  // Any thread. True when accepted; a refused function is destroyed unrun.
  virtual bool invokeAsync(RuntimeTask fn) = 0;
};

class JsThread;

class JsSchedulerLink final : public JsCallScheduler {
 public:
  explicit JsSchedulerLink(JsThread* thread) : thread_(thread) {}

  // Any thread. Holds the link's mutex across the hand-over, so cutting waits for calls in flight.
  bool invokeAsync(RuntimeTask fn) override;

  // Called by JsThread::stop (any thread but under no other lock): every later call refuses.
  void cut();

  // Any thread. Runs fn under the link's mutex when the link still has its thread, so a cut waits for it;
  // answers whether it ran. fn must not call back into the link.
  template <class Fn>
  bool ifLinked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (!thread_) return false;
    fn();
    return true;
  }

 private:
  std::mutex mutex_;
  JsThread* thread_;
};

}  // namespace tavrin::player
