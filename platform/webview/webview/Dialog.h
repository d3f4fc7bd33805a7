// The file-dialog plugin "dialog": open and save dialogs on GTK's file chooser. What the user picks
// enters the file-system scope before the page hears of it: each opened file, each opened folder (with
// everything below it when the page asks for "recursive"), and the chosen save path as one file.
//
// Commands ("plugin:dialog|<command>", JSON arguments; the answer is null when the user cancels):
//   open {options?: {title, defaultPath, multiple, directory, recursive, filters: [{name, extensions}]}}
//        -> a path, or a list of paths when "multiple"
//   save {options?: {title, defaultPath, filters}} -> a path
#pragma once

#include <string_view>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kDialogPlugin = "dialog";

Plugin dialogPlugin();

}  // namespace tavrin::webview
