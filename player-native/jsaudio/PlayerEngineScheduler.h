#pragma once
// Calls from any thread of the audio binding (render workers) to the player's JS thread, over the link that
// the player cuts when it stops.

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "binding/JsCallScheduler.h"
#include "host/PlayerBindingContext.h"

namespace tavrin::player {

inline constexpr const char* kEngineCallRefused = "the JavaScript thread refused a call from the audio engine's binding";

// Calls from any thread of the audio binding (render workers) to the JS thread. A call the thread's full
// queue refuses is kept and handed over again after a later task; only a cut link drops calls.
class PlayerEngineScheduler final : public binding::JsCallScheduler {
 public:
  PlayerEngineScheduler(std::shared_ptr<JsSchedulerLink> link, DiagnosticFunction diagnostic)
      : link_(std::move(link)), diagnostic_(std::move(diagnostic)) {}

  void invokeAsync(binding::JsTask&& task) override {
    try {
      auto box = std::make_shared<binding::JsTask>(std::move(task));
      if (offer(box)) return;
      const bool linked = link_ && link_->ifLinked([this] {
        if (diagnostic_) diagnostic_("warn", kEngineCallRefused);
      });
      // Cut: the player is stopping, and the call goes here, on the calling thread.
      if (!linked) return;
      std::lock_guard lock(parkedMutex_);
      parked_.push_back(std::move(box));
    } catch (const std::exception&) {
    }
  }

  // JS thread, after every task: hands kept calls over again, in order, while the thread takes them.
  void handOverParked() {
    // Runs after every task: the common case, nothing parked, returns before making a deque (which allocates).
    {
      std::lock_guard lock(parkedMutex_);
      if (parked_.empty()) return;
    }
    std::deque<std::shared_ptr<binding::JsTask>> waiting;
    {
      std::lock_guard lock(parkedMutex_);
      waiting.swap(parked_);
    }
    try {
      while (!waiting.empty() && offer(waiting.front())) waiting.pop_front();
    } catch (const std::exception&) {
    }
    if (waiting.empty()) return;
    if (!link_ || !link_->ifLinked([] {})) return;  // cut meanwhile: dropped here
    std::lock_guard lock(parkedMutex_);
    waiting.insert(waiting.end(), std::make_move_iterator(parked_.begin()), std::make_move_iterator(parked_.end()));
    parked_.swap(waiting);
  }

  std::size_t parkedCount() {
    std::lock_guard lock(parkedMutex_);
    return parked_.size();
  }

 private:
  // The thread runs the task out of the box, so the box keeps it only while the thread has not taken it.
  bool offer(const std::shared_ptr<binding::JsTask>& box) {
    if (!link_) return false;
    return link_->invokeAsync([box](jsi::Runtime& runtime) {
      binding::JsTask run = std::move(*box);
      if (run) run(runtime);
    });
  }

  std::shared_ptr<JsSchedulerLink> link_;
  DiagnosticFunction diagnostic_;
  std::mutex parkedMutex_;
  std::deque<std::shared_ptr<binding::JsTask>> parked_;
};

}  // namespace tavrin::player
