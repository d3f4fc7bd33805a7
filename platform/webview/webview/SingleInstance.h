// The single-instance plugin "single-instance": the first copy of the program owns a name on the
// D-Bus session bus, derived from the application identifier, and offers one method there,
// Launch(as commandLine, s workingDirectory). A later copy finds the name taken, calls the method with
// its own command line and working directory and ends with exit code 0 before it opens any window.
// Without a session bus a copy runs alone and says so in one line on standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kSingleInstancePlugin = "single-instance";

// Called with a later launch's command line (program name first) and working directory, on the plugin's
// launch thread, one launch after the other in the order they came; at most 64 wait, past that the oldest
// waiting one is dropped. The command line is handed over, not copied.
using LaunchCallback =
    std::function<void(App& app, std::vector<std::string> commandLine, const std::string& workingDirectory)>;

struct SingleInstanceBusNames {
  std::string name;
  std::string path;
  std::string interface;
};

// Identifier parts keep [A-Za-z0-9_]; anything else becomes "_", and a part may not start with a digit.
SingleInstanceBusNames singleInstanceBusNames(const std::string& identifier);

// The session bus's address: DBUS_SESSION_BUS_ADDRESS when set (an empty value means none), otherwise
// the user's bus socket in XDG_RUNTIME_DIR when there is one. Never starts a bus.
std::optional<std::string> sessionBusAddress();

Plugin singleInstancePlugin(LaunchCallback callback);

}  // namespace tavrin::webview
