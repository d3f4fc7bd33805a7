// The web UI's key-value store "state.json" in an owner-only data folder, and, outside self-test
// runs, the main window's size, position and maximized state kept between runs.
#pragma once

#include <optional>
#include <string>

#include "webview/App.h"

namespace tavrin::shell::storage {

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStoragePlugin = "tavrin-storage";

// The store plugin, "tavrin-storage", then the window-state plugin unless a self-test was requested.
webview::Builder register_(webview::Builder builder);
webview::Builder register_as(webview::Builder builder, bool selfTest);

// The own plugin: no commands, and `open_store` as its set-up step.
webview::Plugin state_file();

// Restricts the data folder and "state.json" to their owner, then opens the store with its automatic
// save. Never fails: what goes wrong is one line on standard error. Main thread, at set-up.
void open_store(webview::App& app);

// The folder made (with its parents) and set to 0700, "state.json" in it made exclusively at 0600
// holding "{}", or tightened to 0600 untouched when it existed. The error text of the first failure.
std::optional<std::string> restrict_to_owner(const std::string& folder);

}  // namespace tavrin::shell::storage
