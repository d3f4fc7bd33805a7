/*
 * Collects plugin names from the granted keys of the ACL tables and registers, for each, a handler
 * that answers calls with an error naming the plugin.
 */
#include "plugins_pending.h"

#include <set>

namespace tavrin::shell::plugins_pending {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kNotAvailable = " plugin is not available yet in this build";

}  // namespace

webview::Builder register_(webview::Builder builder, const webview::ResolvedAcl& tables) {
  std::set<std::string, std::less<>> names;
  for (const auto& [key, grants] : tables.allowed) {
    if (key.rfind(kPluginPrefix, 0) != 0) continue;
    size_t bar = key.find('|');
    // The set folds a plugin's many commands into one name: "plugin:dialog|open" gives "dialog",
    // and a key without a bar gives none.
    if (bar != std::string::npos) names.insert(key.substr(kPluginPrefix.size(), bar - kPluginPrefix.size()));
  }
  for (const auto& name : names) {
    std::string message = "the " + name + std::string(kNotAvailable);
    builder.plugin({name, nullptr, [message](webview::Invoke& call) {
                      call.reply.error(message);
                      return true;
                    }});
  }
  return builder;
}

}  // namespace tavrin::shell::plugins_pending
