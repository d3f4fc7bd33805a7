// The application context: configuration, package information, window icon, the web-asset table and
// the command permission tables, built once at start-up.
#pragma once

#include <memory>

#include "context/Config.h"
#include "webview/Assets.h"
#include "webview/Config.h"

namespace tavrin::context {

// Builds the context around the given asset table. Throws when a constant does not parse (the
// version, the development URL, a window pattern of the permission tables).
webview::Context build(std::shared_ptr<const webview::AssetTable> assets);

}  // namespace tavrin::context
