// What the view and the performance window ask of the application framework: the managed state, the
// main thread, the async runtime's pools, the calling window's requests and the display check. The
// application gives `of(app)`; tests give stand-ins that record. Always held by a shared_ptr: closures
// that outlive a call keep it alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "webview/App.h"

typedef struct _GdkDisplay GdkDisplay;

namespace tavrin::shell::player {

struct PlayerState;

class Framework : public std::enable_shared_from_this<Framework> {
 public:
  virtual ~Framework() = default;

  // Null when the player host's state is not managed. Any thread.
  virtual std::shared_ptr<PlayerState> state() = 0;

  // Hands the task to the main thread after the tasks handed earlier; the framework's text when it
  // takes no more (the task is then dropped). Any thread.
  virtual std::optional<std::string> to_main(webview::Task task) = 0;
  virtual bool on_main_thread() = 0;
  // The async runtime's workers and its blocking pool. A task that never runs is dropped.
  virtual void spawn(webview::Task task) = 0;
  virtual void spawn_blocking(webview::Task task) = 0;

  // Main thread only. Requests to a window and its web view, named by the window's label.
  virtual std::optional<std::string> set_background(std::string_view label, std::optional<webview::Rgba> colour) = 0;
  virtual std::optional<std::string> minimize(std::string_view label) = 0;
  virtual std::optional<std::string> unminimize(std::string_view label) = 0;
  virtual std::optional<std::string> hide(std::string_view label) = 0;
  virtual std::optional<std::string> show(std::string_view label) = 0;
  virtual std::variant<bool, std::string> is_minimized(std::string_view label) = 0;
  // Main thread only: whether the default display is an X11 display.
  virtual bool is_x11() = 0;

  // The probe's clock.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  virtual void sleep_for(std::chrono::milliseconds duration);

  // The application's own; it keeps the application's address, so it must not outlive it.
  static std::shared_ptr<Framework> of(webview::App& app);
};

// The application's own framework; tests derive from it to replace one call (the display check).
class AppFramework : public Framework {
 public:
  explicit AppFramework(webview::App& app) : app_(app) {}

  std::shared_ptr<PlayerState> state() override;
  std::optional<std::string> to_main(webview::Task task) override;
  bool on_main_thread() override;
  void spawn(webview::Task task) override;
  void spawn_blocking(webview::Task task) override;
  std::optional<std::string> set_background(std::string_view label, std::optional<webview::Rgba> colour) override;
  std::optional<std::string> minimize(std::string_view label) override;
  std::optional<std::string> unminimize(std::string_view label) override;
  std::optional<std::string> hide(std::string_view label) override;
  std::optional<std::string> show(std::string_view label) override;
  std::variant<bool, std::string> is_minimized(std::string_view label) override;
  bool is_x11() override;

 private:
  webview::App& app_;
};

// Whether GDK's default display is an X11 display. Main thread only.
bool default_display_is_x11();
// Whether this GDK display is an X11 display (a null display is not).
bool display_is_x11(GdkDisplay* display);

// Makes `Framework::of` answer this framework for every application until it is given null; for tests
// that drive the commands through a real application with one call replaced.
void use_framework_for_tests(std::function<std::shared_ptr<Framework>(webview::App&)> make);

}  // namespace tavrin::shell::player
