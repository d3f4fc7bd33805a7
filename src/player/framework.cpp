/*
 * Gives the player code its access to the application, either through AppFramework, which forwards
 * each request to webview::App, or through a replacement set by tests. Framework::of picks between
 * them on each call, under a mutex shared with use_framework_for_tests.
 */
#include "player/framework.h"

#include <glib.h>

#include <mutex>
#include <thread>

#include "player/player.h"

namespace tavrin::shell::player {

namespace {

std::mutex overrideMutex;
std::function<std::shared_ptr<Framework>(webview::App&)> overrideMake;  // guarded by overrideMutex

}  // namespace

void Framework::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// The replacement maker runs while the lock is held, so it must not call Framework::of or
// use_framework_for_tests itself: the mutex is not recursive.
std::shared_ptr<Framework> Framework::of(webview::App& app) {
  {
    std::lock_guard lock(overrideMutex);
    if (overrideMake) return overrideMake(app);
  }
  return std::make_shared<AppFramework>(app);
}

void use_framework_for_tests(std::function<std::shared_ptr<Framework>(webview::App&)> make) {
  std::lock_guard lock(overrideMutex);
  overrideMake = std::move(make);
}

std::shared_ptr<PlayerState> AppFramework::state() { return app_.state<PlayerState>(); }
std::optional<std::string> AppFramework::to_main(webview::Task task) { return app_.post(std::move(task)); }
// GLib answers by ownership of the default main context, which a thread holds while it runs that
// context's loop. Before the loop runs, even the thread that will run it may get false.
bool AppFramework::on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }
void AppFramework::spawn(webview::Task task) { app_.spawn(std::move(task)); }
void AppFramework::spawn_blocking(webview::Task task) { app_.spawnBlocking(std::move(task)); }
std::optional<std::string> AppFramework::set_background(std::string_view label, std::optional<webview::Rgba> colour) {
  return app_.setBackgroundColour(label, colour);
}
std::optional<std::string> AppFramework::minimize(std::string_view label) { return app_.minimize(label); }
std::optional<std::string> AppFramework::unminimize(std::string_view label) { return app_.unminimize(label); }
std::optional<std::string> AppFramework::hide(std::string_view label) { return app_.hide(label); }
std::optional<std::string> AppFramework::show(std::string_view label) { return app_.show(label); }
std::variant<bool, std::string> AppFramework::is_minimized(std::string_view label) { return app_.isMinimized(label); }
bool AppFramework::is_x11() { return default_display_is_x11(); }

}  // namespace tavrin::shell::player
