// Command permissions: the manifests of the application and of each plugin, the one capability of the
// main window, and the resolution that turns them into the tables the framework's authority checks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "webview/Acl.h"
#include "webview/Json.h"

namespace tavrin::context {

// The access-control list's key for the application's own manifest.
inline constexpr std::string_view kAppManifestKey = "__app__";

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::vector<webview::Json> scopeAllow;
  std::vector<webview::Json> scopeDeny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // identifiers in the same manifest
};

struct Manifest {
  std::string commandPrefix;  // "" for the application's commands
  std::optional<PermissionSet> defaultSet;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> sets;
};

using AccessControlList = std::map<std::string, Manifest, std::less<>>;

struct Capability {
  std::vector<std::string> windows;      // glob patterns on window labels
  std::vector<std::string> permissions;  // "<manifest>:<identifier>", or a bare identifier of the application
  std::map<std::string, webview::ScopeLists, std::less<>> scopes;  // inline scope entries by plugin
};

// "allow-player-start" for "player_start".
std::string permissionName(std::string_view prefix, std::string_view command);

AccessControlList accessControlList();
Capability mainWindowCapability();

// Expands sets, drops entries of other platforms, grants each allowed command in the local context for
// the capability's windows and gathers scope entries. Throws std::invalid_argument on a reference
// to a permission that does not exist or a window pattern that does not compile.
webview::ResolvedAcl resolve(const AccessControlList& acl, const Capability& capability, std::string_view platform);

// The tables of this program: its access-control list resolved with the main window's capability on Linux.
webview::ResolvedAcl resolvedTables();

}  // namespace tavrin::context
