// What a page of the web UI opened is closed whenever a page load starts or its window closes; and the
// steps on exit.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "webview/App.h"

namespace tavrin::shell {

struct ShutdownStep {
  std::string_view name;
  void (*run)(webview::App& app);
};

// Told the name of every teardown and exit step as it starts. Managed state, for tests that watch
// the order; absent in the application.
struct StepObserver {
  std::function<void(std::string_view step)> seen;
};

// Runs each step once, in order, whatever the earlier ones did.
void runSteps(webview::App& app, std::span<const ShutdownStep> steps);

}  // namespace tavrin::shell

namespace tavrin::shell::page_load {

std::span<const ShutdownStep> teardown();

webview::Builder register_(webview::Builder builder);

// The hook: the teardown when a load starts and when the page's window closes; nothing on "finished".
void on_page_load(webview::App& app, webview::PageLoadEvent event);

}  // namespace tavrin::shell::page_load
