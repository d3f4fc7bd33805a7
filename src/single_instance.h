// One running copy: a later launch hands its command line to the running copy, which reports its links
// as opened and brings the main window forward.
#pragma once

#include <mutex>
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

// A later launch's command line as far as it is looked at: the program's name and the first
// limits::kLaunchArguments arguments after it, without those longer than a link may be. Says so on
// standard error.
std::vector<std::string> bounded_command_line(std::vector<std::string> commandLine);

// A later launch: its links go to the deep-link plugin when there is one, then the window comes forward.
// The working directory is not used. Any thread.
void on_launch(webview::App& app, std::vector<std::string> commandLine, const std::string& workingDirectory);

// The three requests that bring a window forward. Managed on the builder, they replace the window's
// own (tests record them there). Each answers the error text when it could not be delivered.
struct WindowRequests {
  using Request = std::function<std::optional<std::string>(webview::App& app, std::string_view label)>;
  Request show;
  Request unminimize;
  Request focus;
};

// Whether a chain of the requests below is on its way, and whether another was asked for meanwhile;
// managed by register_as.
struct FocusInFlight {
  std::mutex mutex;
  bool running = false;  // guarded by mutex
  bool again = false;    // guarded by mutex
};

// Brings the main window forward: show, unminimize, set focus, each posted to the main thread only once
// the one before was delivered. Nothing without a main window; "could not focus the running app: " and
// the error on standard error when a request fails, and no further request. Requests while a chain is on
// its way make one more chain after it, however many they are. Any thread.
void focus(webview::App& app);

}  // namespace tavrin::shell::single_instance
