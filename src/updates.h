// Self-update: the updater plugin and the process plugin, and whether any update address is configured.
#pragma once

#include "webview/App.h"

namespace tavrin::shell::updates {

// The updater plugin (reading its settings from the plugin configuration), then the process plugin.
webview::Builder register_(webview::Builder builder);

// True exactly when the configuration's "updater" entry is an object whose "endpoints" is a non-empty array.
bool has_endpoints(const webview::Json& plugins);

// After the application is gone: executes the program again when the process plugin asked for it.
// Returns only when no restart was asked for, or with the exit code of a restart that failed.
int restart_if_requested(int exitCode);

}  // namespace tavrin::shell::updates
