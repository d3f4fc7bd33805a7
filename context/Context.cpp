/*
 * Assembles the start-up context from the build's constants and the given asset table, and lets
 * exceptions from the checks reach the caller.
 */
#include "context/Context.h"

#include "context/Permissions.h"
#include "context/SemVer.h"

namespace tavrin::context {

webview::Context build(std::shared_ptr<const webview::AssetTable> assets) {
  webview::Context context;
  context.config = appConfig();
  // The parsed result is dropped; the call matters only for throwing.
  SemVer::parse(context.config.version);
  checkHttpUrl(context.config.devUrl);
  context.package = packageInfo();
  context.icon = webview::Icon{kIconSize, kIconSize, std::span<const uint8_t>(windowIcon())};
  context.assets = std::move(assets);
  context.acl = resolvedTables();
  return context;
}

}  // namespace tavrin::context
