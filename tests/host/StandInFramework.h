// A stand-in for the application framework: the GLib default context is the main thread (the test's
// own thread owns and iterates it), the framework's runtime gives the pools, window requests are only
// recorded, and the probe's clock is a counter that each sleep advances.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "player/framework.h"
#include "player/view.h"
#include "player/window.h"
#include "webview/Runtime.h"

namespace tavrin::host_test {

class StandInFramework : public shell::player::Framework {
 public:
  StandInFramework(std::shared_ptr<shell::player::PlayerState> state, webview::Runtime& runtime)
      : state_(std::move(state)), runtime_(runtime) {}

  std::shared_ptr<shell::player::PlayerState> state() override { return state_; }
  std::optional<std::string> to_main(webview::Task task) override;
  bool on_main_thread() override { return g_main_context_is_owner(g_main_context_default()) != FALSE; }
  void spawn(webview::Task task) override { runtime_.spawn(std::move(task)); }
  void spawn_blocking(webview::Task task) override;
  std::optional<std::string> set_background(std::string_view label, std::optional<webview::Rgba> colour) override;
  std::optional<std::string> minimize(std::string_view label) override;
  std::optional<std::string> unminimize(std::string_view label) override;
  std::optional<std::string> hide(std::string_view label) override;
  std::optional<std::string> show(std::string_view label) override;
  std::variant<bool, std::string> is_minimized(std::string_view label) override;
  bool is_x11() override;
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  // Set before use.
  std::optional<std::string> refusal;  // every hop to the main thread is refused with it
  std::atomic<bool> dropMain{false};    // hops are taken and dropped unrun
  std::atomic<bool> dropBlocking{false};
  std::atomic<int> blockingBudget{-1};  // when not negative: this many blocking tasks run, later ones are dropped
  std::atomic<bool> x11{true};
  std::atomic<bool> minimizeTakes{true};  // whether a minimize request makes the window minimized
  std::optional<std::string> backgroundFailure;
  std::function<void(int sleep)> onSleep;  // called with the sleep's number, from 1

  std::vector<std::string> requests();  // "minimize main", "isMinimized main", "background main 0,0,0,0", ...
  int sleeps() const { return sleeps_.load(); }
  std::chrono::milliseconds slept() const { return std::chrono::milliseconds(sleptMs_.load()); }
  // Whether every main-thread request ran on the main thread.
  bool requestsOnMain() const { return requestsOnMain_.load(); }

 private:
  void record(std::string request);

  std::shared_ptr<shell::player::PlayerState> state_;
  webview::Runtime& runtime_;
  std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  bool minimized_ = false;             // guarded by mutex_
  std::atomic<int> sleeps_{0};
  std::atomic<int64_t> sleptMs_{0};
  std::atomic<bool> requestsOnMain_{true};
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Iterates the main context until `done`; fails the test after ten seconds without it.
bool iterateMainUntil(const std::function<bool()>& done);
// Runs every task queued for the main thread so far.
void drainMain();

// Runs an asynchronous operation and iterates the main context until it answers.
template <class T>
shell::player::Result<T> awaitOn(const std::function<void(shell::player::window::Then<T>)>& start) {
  auto answer = std::make_shared<std::optional<shell::player::Result<T>>>();
  auto mutex = std::make_shared<std::mutex>();
  start([answer, mutex](shell::player::Result<T> result) {
    std::lock_guard lock(*mutex);
    answer->emplace(std::move(result));
  });
  iterateMainUntil([&] {
    std::lock_guard lock(*mutex);
    return answer->has_value();
  });
  std::lock_guard lock(*mutex);
  if (!answer->has_value()) return shell::player::Error{"(no answer)"};
  return std::move(**answer);
}

// A compositor that records its calls; its sink record is a fixed one of its own.
struct RecordingCompositor {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<std::string> sinkFailure;
  shell::player::view::RouteState route;
  TavrinPlayerFrameSink sink{};

  shell::player::view::Compositor calls_into();
  std::vector<std::string> take();
};

}  // namespace tavrin::host_test
