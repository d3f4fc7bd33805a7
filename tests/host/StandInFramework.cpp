/*
 * Lets host tests run the player's code without a real application, window or compositor, by
 * answering requests from fields the test sets and logging them as plain text. Main-thread work is
 * queued on the GLib default context and waits there until a test iterates it, so the waiting
 * helpers below must be called from the thread that owns that context. Logs and the minimized flag
 * are shared between threads under a mutex, while the clock and the counters are atomics. The
 * recording compositor hands out closures that write into its own log, which a test then takes and
 * compares.
 */
#include "StandInFramework.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "tavrin_player.h"

namespace tavrin::host_test {

namespace {

// With %g a value has at most six significant digits and no trailing zeros, so 640.0 is logged as
// "640" and 10.25 as "10.25". Expected texts in the tests depend on this form.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string frameText(const shell::player::view::Frame& f) {
  return number(f.x) + "," + number(f.y) + "," + number(f.width) + "," + number(f.height) + "," + number(f.scale);
}

}  // namespace

std::optional<std::string> StandInFramework::to_main(webview::Task task) {
  // A refusal is checked before dropMain, so with both set the caller hears the refusal. A dropped
  // task, by contrast, is reported as success.
  if (refusal) return refusal;
  if (dropMain) return std::nullopt;  // the task goes here, unrun
  webview::runOnMainThread(std::move(task));
  return std::nullopt;
}

void StandInFramework::spawn_blocking(webview::Task task) {
  if (dropBlocking) return;
  if (blockingBudget >= 0 && blockingBudget-- <= 0) return;
  runtime_.spawnBlocking(std::move(task));
}

void StandInFramework::record(std::string request) {
  // The flag goes one way: a single request from another thread leaves it false for the rest of
  // this object's life.
  if (!on_main_thread()) requestsOnMain_ = false;
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

std::optional<std::string> StandInFramework::set_background(std::string_view label,
                                                            std::optional<webview::Rgba> colour) {
  record("background " + std::string(label) + " " +
         (colour ? number(colour->red) + "," + number(colour->green) + "," + number(colour->blue) + "," +
                       number(colour->alpha)
                 : std::string("default")));
  // The request is already in the log by now, so a test finds it there even when the call answers
  // with a failure.
  return backgroundFailure;
}

std::optional<std::string> StandInFramework::minimize(std::string_view label) {
  record("minimize " + std::string(label));
  // record() has released this mutex by the time it returns. Holding it across that call would
  // lock a std::mutex twice on one thread.
  std::lock_guard lock(mutex_);
  if (minimizeTakes) minimized_ = true;
  return std::nullopt;
}

std::optional<std::string> StandInFramework::unminimize(std::string_view label) {
  record("unminimize " + std::string(label));
  std::lock_guard lock(mutex_);
  minimized_ = false;
  return std::nullopt;
}

std::optional<std::string> StandInFramework::hide(std::string_view label) {
  record("hide " + std::string(label));
  return std::nullopt;
}

std::optional<std::string> StandInFramework::show(std::string_view label) {
  record("show " + std::string(label));
  return std::nullopt;
}

std::variant<bool, std::string> StandInFramework::is_minimized(std::string_view label) {
  record("isMinimized " + std::string(label));
  std::lock_guard lock(mutex_);
  return minimized_;
}

bool StandInFramework::is_x11() {
  record("isX11");
  return x11;
}

std::chrono::steady_clock::time_point StandInFramework::now() {
  return start_ + std::chrono::milliseconds(sleptMs_.load());
}

void StandInFramework::sleep_for(std::chrono::milliseconds duration) {
  sleptMs_ += duration.count();
  // The clock has moved before the callback runs, so onSleep sees now() with this sleep included.
  const int n = ++sleeps_;
  if (onSleep) onSleep(n);
}

std::vector<std::string> StandInFramework::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool iterateMainUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the main context never got there";
      return false;
    }
    // FALSE keeps the iteration from blocking when no source is ready; the condition may be met by
    // another thread, so it has to be polled.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(200);
  }
  return true;
}

void drainMain() {
  // The flag is shared with the queued task because the wait can give up after its deadline, and
  // the task may then run when this function has already returned.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  webview::runOnMainThread([reached] { *reached = true; });
  iterateMainUntil([&] { return reached->load(); });
}

shell::player::view::Compositor RecordingCompositor::calls_into() {
  shell::player::view::Compositor c;
  // The closures keep a pointer to this recorder, so it must outlive the compositor record
  // returned here.
  auto note = [this](std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  };
  c.sink_target = [this, note]() -> shell::player::Result<const TavrinPlayerFrameSink*> {
    // The call is noted before the failure is looked at, so a refused sink still shows up in the
    // log.
    note("sink_target");
    if (sinkFailure) return shell::player::Error{*sinkFailure};
    return static_cast<const TavrinPlayerFrameSink*>(&sink);
  };
  c.attached = [note](const shell::player::view::Frame& f) { note("attached " + frameText(f)); };
  c.detached = [note] { note("detached"); };
  c.set_visible = [note](bool visible) { note(visible ? "set_visible true" : "set_visible false"); };
  c.moved = [note](const shell::player::view::Frame& f) { note("moved " + frameText(f)); };
  c.route_state = [this] {
    std::lock_guard lock(mutex);
    return route;
  };
  return c;
}

std::vector<std::string> RecordingCompositor::take() {
  std::lock_guard lock(mutex);
  return std::exchange(calls, {});
}

}  // namespace tavrin::host_test
