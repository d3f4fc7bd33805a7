#pragma once
// Small helpers for tests that hand work to other threads: a gate that holds a thread, and a bounded wait
// that turns a hang into a failure instead of timing anything.

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <thread>

#include "runtime/JsThread.h"

namespace tavrin::player::testing {

// Waits up to 20 s for the condition; the bound only catches hangs.
inline bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Holds the JS thread inside one task until opened, so that posts pile up behind it.
class Gate {
 public:
  // Posts the holding task and returns once it runs; `inside` runs on the JS thread before it blocks.
  bool hold(JsThread& thread, std::function<void()> inside = {}) {
    // Shared by value: the holding task may still be waking up when the test lets go of the gate.
    auto entered = std::make_shared<std::promise<void>>();
    auto enteredFuture = entered->get_future();
    const bool posted = thread.post([entered, open = open_, inside = std::move(inside)] {
      if (inside) inside();
      entered->set_value();
      open.wait();
    });
    if (!posted) return false;
    return enteredFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }
  void open() { opener_.set_value(); }

 private:
  std::promise<void> opener_;
  std::shared_future<void> open_ = opener_.get_future().share();
};

// Runs fn on the JS thread and waits for it.
inline bool runOn(JsThread& thread, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!thread.post([done, fn = std::move(fn)] {
        fn();
        done->set_value();
      }))
    return false;
  return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Returns once a unit of work has run and the after-task hook that follows it has finished.
inline bool settle(JsThread& thread) { return runOn(thread, [] {}) && runOn(thread, [] {}); }

}  // namespace tavrin::player::testing
