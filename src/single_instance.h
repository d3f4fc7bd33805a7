// One running copy: a later launch hands its command line to the running copy, which reports its links
// as opened and brings the main window forward.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/App.h"

namespace tavrin::shell::single_instance {

// The single-instance plugin with `on_launch`, unless a self-test was requested.
webview::Builder register_(webview::Builder builder);
webview::Builder register_as(webview::Builder builder, bool selfTest);

// A later launch: its links go to the deep-link plugin when there is one, then the window comes forward.
// The working directory is not used. Any thread.
void on_launch(webview::App& app, const std::vector<std::string>& commandLine, const std::string& workingDirectory);

// The three requests that bring a window forward. Managed on the builder, they replace the window's
// own (tests record them there). Each answers the error text when it could not be delivered.
struct WindowRequests {
  using Request = std::function<std::optional<std::string>(webview::App& app, std::string_view label)>;
  Request show;
  Request unminimize;
  Request focus;
};

// Brings the main window forward: show, unminimize, set focus, each posted to the main thread only once
// the one before was delivered. Nothing without a main window; "could not focus the running app: " and
// the error on standard error when a request fails, and no further request. Any thread.
void focus(webview::App& app);

}  // namespace tavrin::shell::single_instance
