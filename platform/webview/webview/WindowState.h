// The window-state plugin "window-state": each window's size, position and maximized state, kept in
// one file of the configuration folder, restored when a window with that label is made, recorded as
// they change and written (whole, by a rename) shortly after the last change, when the window goes and
// when the application exits.
// File layout: {"<label>": {"width", "height", "x", "y", "maximized"}, ...}; size and position are
// those of the window when it was last neither maximized nor full screen.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kWindowStatePlugin = "window-state";
inline constexpr std::string_view kWindowStateFile = "window-state.json";

struct KeptWindow {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool hasSize = false;
  bool hasPosition = false;
};

// The windows a file keeps, by label; nothing when the text is not a JSON object (or nests past the JSON
// bound). Numbers are held to X11's coordinates; sizes that are not positive are no sizes.
std::optional<std::map<std::string, KeptWindow>> readKeptWindows(std::string_view text);

// Holds a kept size to the largest screen (`widest` x `tallest`) and to limits::kMaxWindowSide; whether
// it changed.
bool fitKeptWindow(KeptWindow& kept, int widest, int tallest);

Plugin windowStatePlugin();

}  // namespace tavrin::webview
