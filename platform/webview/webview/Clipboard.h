// The clipboard plugin "clipboard-manager": write_text {text} puts the text on the desktop's clipboard
// (the CLIPBOARD selection), where it stays while the application runs or until another owner takes it.
#pragma once

#include <string_view>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kClipboardPlugin = "clipboard-manager";

Plugin clipboardPlugin();

}  // namespace tavrin::webview
