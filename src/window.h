// The main window "main": created from the configuration by the setup hook, with the navigation,
// new-window and permission rules on its web view.
#pragma once

#include <optional>
#include <string>

#include "webview/App.h"

namespace tavrin::shell::window {

// The setup hook; an error text fails start-up.
std::optional<std::string> create_main_window(webview::App& app);

// The same with the self-test flag given, so that both sizes can be tried in one process.
std::optional<std::string> create_main_window_as(webview::App& app, bool selfTest);

}  // namespace tavrin::shell::window
