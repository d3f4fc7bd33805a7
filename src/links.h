// Deep links: the own plugin "links" and its self-test command.
#pragma once

#include "webview/App.h"

namespace tavrin::shell::links {

// Adds the plugin "links". The deep-link and clipboard plugins are not built yet.
webview::Builder register_(webview::Builder builder);

// The plugin's commands; false for a name it does not have.
bool invoke(webview::Invoke& call);

}  // namespace tavrin::shell::links
