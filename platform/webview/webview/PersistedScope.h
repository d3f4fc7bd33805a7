// The scope-persistence plugin "persisted-scope": what pages were allowed in the file-system scope
// (files, folders, recursive folders, and what was forbidden) is kept in the file ".persisted-scope"
// of the data folder (owner-only, written whole) and allowed again at the next start, each path
// with its own scope event.
#pragma once

#include <string>
#include <string_view>

#include "webview/App.h"

namespace tavrin::webview {

inline constexpr std::string_view kPersistedScopePlugin = "persisted-scope";
inline constexpr std::string_view kPersistedScopeFile = ".persisted-scope";

// The plugin's file for the application's data folder.
std::string persistedScopeFile(const App& app);

Plugin persistedScopePlugin();

}  // namespace tavrin::webview
