// The window-state plugin "window-state": each window's size, position and maximized state, kept in
// one file of the configuration folder, restored when a window with that label is made, recorded as
// they change and written (whole, by a rename) shortly after the last change, when the window goes and
// when the application exits.
// File layout: {"<label>": {"width", "height", "x", "y", "maximized"}, ...}; size and position are
// those of the window when it was last neither maximized nor full screen.
#pragma once

#include <string_view>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kWindowStatePlugin = "window-state";
inline constexpr std::string_view kWindowStateFile = "window-state.json";

Plugin windowStatePlugin();

}  // namespace tavrin::webview
