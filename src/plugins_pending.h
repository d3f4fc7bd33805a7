// Stand-ins for the plugins whose commands the main window is granted but that are not built yet.
#pragma once

#include "webview/Acl.h"
#include "webview/App.h"

namespace tavrin::shell::plugins_pending {

// Adds one plugin for each "plugin:" prefix that the tables grant; every command that reaches it
// answers that the plugin is not available yet, so a page can tell a granted command from a name
// that does not exist. Added after every feature, so a plugin a feature registers answers first.
webview::Builder register_(webview::Builder builder, const webview::ResolvedAcl& tables);

}  // namespace tavrin::shell::plugins_pending
