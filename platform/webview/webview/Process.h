// The process plugin "process": "restart" ends the event loop, so that the application's exit steps run
// as on any exit, and the program is then executed again with its arguments; "exit" {code} ends the
// event loop with the code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kProcessPlugin = "process";

// Records the program's path and arguments as they are at start, so that a restart after an update
// runs the new file at that path.
Plugin processPlugin();

namespace process {

// Any thread.
void requestRestart();
bool restartRequested();

// When a restart was requested, executes the program again and does not return; otherwise, or when
// it could not, returns the error text or nothing. Main thread, once the application is gone.
std::optional<std::string> restartIfRequested();

// The program and arguments a restart executes: the executable's path, then the command line.
std::vector<std::string> restartCommand();

}  // namespace process

}  // namespace tavrin::webview
