// Deep links: the deep-link and clipboard plugins, the own plugin "links" and its self-test command.
#pragma once

#include <optional>
#include <string>

#include "webview/App.h"

namespace tavrin::shell::links {

inline constexpr std::string_view kSelfTestLink = "tavrin://self-test/ping";

// Adds the deep-link plugin, the clipboard plugin and the own plugin "links".
webview::Builder register_(webview::Builder builder);

// Makes this program the desktop's handler of the configured schemes, unless a self-test was requested.
// Runs on the blocking pool; a refusal is one line on standard error.
void register_scheme(webview::App& app);
void register_scheme_as(webview::App& app, bool selfTest);

// Every opened link brings the main window forward.
void focus_on_open(webview::App& app);

// The plugin's commands; false for a name it does not have.
bool invoke(webview::Invoke& call);

}  // namespace tavrin::shell::links
