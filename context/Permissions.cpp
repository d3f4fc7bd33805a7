/*
 * Turns constant tables of commands and plugins into the lookup tables that say which windows are
 * granted which commands and paths. accessControlList() builds a manifest for the application, one
 * per plugin row and the "core" umbrella; mainWindowCapability() lists what the main window holds;
 * resolve() expands those references through expand(), drops permissions meant for other platforms
 * and files the rest as allowed commands, denied commands or global scopes. The parts refer to
 * each other by text, so a misspelt reference in the capability compiles and shows up as an
 * exception when the tables are resolved.
 */
#include "context/Permissions.h"

#include <stdexcept>

#include "context/Commands.h"

namespace tavrin::context {

namespace {

using webview::Json;

// Compared with the platform lists of permissions in resolve(). With "linux",
// "deny-webview-data-windows" is dropped and its Linux counterpart is kept.
constexpr std::string_view kPlatform = "linux";
// Spelled separately from kMainWindowLabel in Config.h. If the window's label changes, both have
// to change, or the grants name a window that does not exist.
constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kUnknownPermission = "the capability names an unknown permission: ";
constexpr std::string_view kUnknownManifest = "the capability names an unknown manifest: ";

// A plugin whose manifest follows the common pattern: "allow-"/"deny-" per command and a default set.
struct PluginTable {
  // The key in the access control list, and the part before the last colon in a reference such as
  // "core:app:default".
  std::string_view manifest;
  // Goes into command keys and scope keys, and can differ from the manifest key: "core:app" has
  // the prefix "app", so its command is "plugin:app|version".
  std::string_view prefix;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> defaults;  // commands whose "allow-" permission is in the default set
  // When false, the manifest gets no default set at all, so a reference such as "links:default"
  // throws instead of expanding to nothing.
  bool hasDefault = true;
};

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// An empty default list means different things by row: for a "core:" manifest it stands for every
// listed command, for others an empty default set.
const std::vector<PluginTable>& pluginTables() {
  static const std::vector<PluginTable> tables = {
      {"core:app", "app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "app_hide", "app_show", "default_window_icon", "set_app_theme"},
       {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version"}},
      {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}},
      {"core:image", "image", {"from_bytes", "from_path", "new", "rgba", "size"},
       {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"core:menu", "menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {}},
      {"core:path", "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"core:resources", "resources", {"close"}, {"close"}},
      {"core:tray", "tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview", "webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size", "create_webview",
        "print", "set_webview_zoom"},
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:window", "window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "close", "create", "destroy",
        "set_title", "set_size", "show", "hide"},
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
        "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"clipboard-manager", "clipboard-manager",
       {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {}},
      {"deep-link", "deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
      {"dialog", "dialog", {"ask", "confirm", "message", "open", "save"}, {"message", "save", "open"}},
      {"opener", "opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
      {"process", "process", {"exit", "restart"}, {"exit", "restart"}},
      {"store", "store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"},
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"}},
      {"updater", "updater", {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"}},
      {"window-state", "window-state", {"filename", "restore_state", "save_window_state"},
       {"filename", "restore_state", "save_window_state"}},
      {"fs", "fs",
       {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
        "read_file", "read_text_file", "read_text_file_lines", "remove", "rename", "seek", "size", "stat",
        "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"},
       {}},
      {"links", "links", {"self_test_deep_link"}, {}, false},
  };
  return tables;
}

// Makes the hyphenated form used in permission identifiers: "read_text_file" becomes
// "read-text-file". Two commands that differ only in "_" and "-" would get the same identifier,
// and emplace would keep just the first.
std::string kebab(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

Json pathEntry(std::string_view path) { return Json{{"path", std::string(path)}}; }

// Web view data under the local data folder that no grant may reach (the Linux entries).
constexpr std::string_view kWebviewDataLinux[] = {
    "$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",         "$APPLOCALDATA/hsts-storage.sqlite",
    "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
    "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",     "$APPLOCALDATA/storage/**",
};

// Paths that the main window's capability itself keeps closed, whatever the user grants later.
constexpr std::string_view kCapabilityDeniedPaths[] = {
    "$APPDATA/.persisted-scope*", "$HOME/.ssh/**", "$HOME/.gnupg/**",
    "$HOME/.aws/**",              "$HOME/.kube/**", "$HOME/.config/gcloud/**",
};

struct FsBaseFolder {
  std::string_view name;
  std::string_view variable;
};

constexpr FsBaseFolder kFsBaseFolders[] = {
    {"app", "$APP"},         {"appcache", "$APPCACHE"}, {"appconfig", "$APPCONFIG"}, {"appdata", "$APPDATA"},
    {"applocaldata", "$APPLOCALDATA"}, {"applog", "$APPLOG"}, {"audio", "$AUDIO"}, {"cache", "$CACHE"},
    {"config", "$CONFIG"},   {"data", "$DATA"},         {"desktop", "$DESKTOP"},     {"document", "$DOCUMENT"},
    {"download", "$DOWNLOAD"}, {"exe", "$EXE"},         {"font", "$FONT"},           {"home", "$HOME"},
    {"localdata", "$LOCALDATA"}, {"log", "$LOG"},       {"picture", "$PICTURE"},     {"public", "$PUBLIC"},
    {"resource", "$RESOURCE"}, {"runtime", "$RUNTIME"}, {"temp", "$TEMP"},           {"template", "$TEMPLATE"},
    {"video", "$VIDEO"},
};

struct FsAccess {
  std::string_view identifier;
  std::vector<std::string_view> commands;
};

// Unlike pluginTables(), this is filled during the static initialisation of this source file, so
// accessControlList() must not run from a static initialiser elsewhere. The names are commands of
// the "fs" row with their underscores; addFsScopes() copies them as they are.
const std::vector<FsAccess> kFsAccessPermissions = {
    {"read-dirs", {"read_dir"}},
    {"read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "seek"}},
    {"read-meta", {"exists", "stat", "lstat", "fstat", "size"}},
    {"read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines", "seek", "exists",
                  "stat", "lstat", "fstat", "size", "watch", "unwatch"}},
    {"write-files", {"write", "write_file", "write_text_file", "open", "create", "truncate", "ftruncate"}},
    {"write-all", {"write", "write_file", "write_text_file", "open", "create", "truncate", "ftruncate", "mkdir",
                   "copy_file", "remove", "rename"}},
    // Reaches of the file system that the application names at run time; no command of its own.
    {"scope", {}},
};

// Adds to the "fs" manifest what the common pattern does not cover: path permissions, permissions
// by kind of access, and sets that combine them. The caller has already added the per-command
// permissions and the default set from the table, and this function replaces that default set.
void addFsScopes(Manifest& fs) {
  Permission linux{"deny-webview-data-linux", {}, {}, {}, {}, std::vector<std::string>{"linux"}};
  for (auto path : kWebviewDataLinux) linux.scopeDeny.push_back(pathEntry(path));
  Permission windows{"deny-webview-data-windows", {}, {}, {}, {}, std::vector<std::string>{"windows"}};
  windows.scopeDeny.push_back(pathEntry("$APPLOCALDATA/EBWebView/**"));
  fs.permissions.emplace(linux.identifier, linux);
  fs.permissions.emplace(windows.identifier, windows);
  // Names the entries of both platforms; the choice between them falls later, in resolve(), which
  // skips a permission whose platform list lacks the current one.
  fs.sets.emplace("deny-default", PermissionSet{"deny-default", {linux.identifier, windows.identifier}});

  // Read and write permissions by kind of access; they name commands and no paths.
  for (const auto& [identifier, commands] : kFsAccessPermissions) {
    Permission access{std::string(identifier), {}, {}, {}, {}, std::nullopt};
    for (auto command : commands) access.allow.emplace_back(command);
    fs.permissions.emplace(access.identifier, access);
  }
  // Per base folder: the folder itself, its direct entries, or everything below it; and the sets that
  // pair an access kind with one of those reaches.
  for (const auto& [folder, variable] : kFsBaseFolders) {
    std::string name(folder);
    std::string root(variable);
    Permission index{"scope-" + name + "-index", {}, {}, {pathEntry(root)}, {}, std::nullopt};
    Permission direct{"scope-" + name, {}, {}, {pathEntry(root), pathEntry(root + "/*")}, {}, std::nullopt};
    Permission recursive{"scope-" + name + "-recursive", {}, {}, {pathEntry(root), pathEntry(root + "/**")}, {}, std::nullopt};
    for (const auto& scope : {index, direct, recursive}) fs.permissions.emplace(scope.identifier, scope);
    // Registers one set under the folder's name: for "home", "-read" gives "allow-home-read" with
    // the members "read-all" and "scope-home". Neither member has a colon, so expand() looks both
    // up in this same manifest. Plain "-meta" is paired with the index reach and so covers the
    // folder itself, not its entries.
    auto set = [&](std::string_view suffix, std::string_view access, const Permission& reach) {
      std::string identifier = "allow-" + name + std::string(suffix);
      fs.sets.emplace(identifier, PermissionSet{identifier, {std::string(access), reach.identifier}});
    };
    set("-read", "read-all", direct);
    set("-write", "write-all", direct);
    set("-meta", "read-meta", index);
    set("-read-recursive", "read-all", recursive);
    set("-write-recursive", "write-all", recursive);
    set("-meta-recursive", "read-meta", recursive);
  }
  // "allow-mkdir" comes from the command loop in accessControlList(), not from this function.
  // Members are plain text and are looked up only on expansion, so a set may be added before or
  // after what it names.
  fs.sets.emplace("create-app-specific-dirs",
                  PermissionSet{"create-app-specific-dirs", {"allow-mkdir", "scope-app-index", "scope-appdata-index",
                                                             "scope-applocaldata-index", "scope-appcache-index",
                                                             "scope-applog-index", "scope-appconfig-index"}});
  fs.sets.emplace("read-app-specific-dirs-recursive",
                  PermissionSet{"read-app-specific-dirs-recursive",
                                {"read-all", "scope-app-recursive", "scope-appdata-recursive",
                                 "scope-applocaldata-recursive", "scope-appcache-recursive", "scope-applog-recursive",
                                 "scope-appconfig-recursive"}});
  // Overrides the empty set that the table row produced. Its members are sets themselves, so
  // expansion goes two levels down before it reaches permissions.
  fs.defaultSet = PermissionSet{"default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}};
}

// The opener's links a page may hand the desktop; carried in its default set, granted to no window (the shell
// opens outside links itself).
constexpr std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Has to run after the default set is assigned: without one the permission is still added, but
// "opener:default" would not include it. With the present table that set becomes "allow-open-url",
// "allow-reveal-item-in-dir" and "allow-default-urls".
void addOpenerUrls(Manifest& opener) {
  Permission urls{"allow-default-urls", {}, {}, {}, {}, std::nullopt};
  for (auto pattern : kOpenerDefaultUrls) urls.scopeAllow.push_back(Json{{"url", std::string(pattern)}});
  opener.permissions.emplace(urls.identifier, urls);
  if (opener.defaultSet) opener.defaultSet->permissions.push_back(urls.identifier);
}

// One permission found by expand(). The pointers lead into the access control list and hold only
// while that list lives unchanged; the key is a copy because the view passed to expand() can come
// from a temporary substring.
struct Expanded {
  std::string manifestKey;
  const Manifest* manifest;
  const Permission* permission;
};

// Expands a permission or set reference to its permissions; a member "<manifest>:<identifier>" of a
// set refers to another manifest (the core umbrella set does that).
void expand(const AccessControlList& acl, std::string_view manifestKey, std::string_view identifier,
            std::vector<Expanded>& out, int depth) {
  // Stops a set that contains itself, directly or through others, from recursing without end.
  // Present nesting is far below the limit: "core:default" is at depth 0, "core:app:default" at 1
  // and its permissions at 2.
  if (depth > 8) throw std::invalid_argument("permission sets nest too deeply in " + std::string(manifestKey));
  auto found = acl.find(manifestKey);
  if (found == acl.end()) throw std::invalid_argument(std::string(kUnknownManifest) + std::string(manifestKey));
  const Manifest& manifest = found->second;
  auto member = [&](const std::string& reference) {
    // Splits at the last colon because manifest keys can contain one: "core:app:default" is
    // "default" in "core:app". Splitting at the first would look for "app:default" in "core". A
    // reference with no colon stays in the current manifest.
    size_t colon = reference.rfind(':');
    if (colon == std::string::npos) {
      expand(acl, manifestKey, reference, out, depth + 1);
    } else {
      expand(acl, reference.substr(0, colon), reference.substr(colon + 1), out, depth + 1);
    }
  };
  // A manifest without a default set falls through to the lookups below and, unless something
  // there is called "default", ends in the exception.
  if (identifier == "default" && manifest.defaultSet) {
    for (const auto& reference : manifest.defaultSet->permissions) member(reference);
    return;
  }
  // Sets are looked up before permissions, so a set would hide a permission with the same
  // identifier.
  if (auto set = manifest.sets.find(identifier); set != manifest.sets.end()) {
    for (const auto& reference : set->second.permissions) member(reference);
    return;
  }
  if (auto permission = manifest.permissions.find(identifier); permission != manifest.permissions.end()) {
    // Repeats are kept, so a permission reached by two routes appears twice. For commands
    // addGrant() in resolve() absorbs that; scope entries would be listed twice.
    out.push_back({std::string(manifestKey), &manifest, &permission->second});
    return;
  }
  throw std::invalid_argument(std::string(kUnknownPermission) + std::string(manifestKey) + ":" +
                              std::string(identifier));
}

// Gives the key under which a command is granted: "read_dir" of the "fs" manifest becomes
// "plugin:fs|read_dir", while an application command such as "midi_send" keeps its bare name.
// Underscores stay, unlike in permission identifiers.
std::string commandKey(const Manifest& manifest, std::string_view command) {
  if (manifest.commandPrefix.empty()) return std::string(command);
  return "plugin:" + manifest.commandPrefix + "|" + std::string(command);
}

}  // namespace

std::string permissionName(std::string_view prefix, std::string_view command) {
  return std::string(prefix) + kebab(command);
}

AccessControlList accessControlList() {
  AccessControlList acl;

  // No prefix is set here, which is how commandKey() tells application commands from plugin
  // commands.
  Manifest app;
  for (auto command : kApplicationCommands) {
    Permission allow{permissionName("allow-", command), {std::string(command)}, {}, {}, {}, std::nullopt};
    Permission deny{permissionName("deny-", command), {}, {std::string(command)}, {}, {}, std::nullopt};
    app.permissions.emplace(allow.identifier, allow);
    app.permissions.emplace(deny.identifier, deny);
  }
  acl.emplace(kAppManifestKey, std::move(app));

  Manifest core;
  // Starts empty and collects one reference, such as "core:menu:default", per "core:" row in the
  // loop below, so it can be added to the list only after the loop.
  core.defaultSet = PermissionSet{"default", {}};
  for (const auto& table : pluginTables()) {
    Manifest manifest;
    manifest.commandPrefix = std::string(table.prefix);
    for (auto command : table.commands) {
      Permission allow{permissionName("allow-", command), {std::string(command)}, {}, {}, {}, std::nullopt};
      Permission deny{permissionName("deny-", command), {}, {std::string(command)}, {}, {}, std::nullopt};
      manifest.permissions.emplace(allow.identifier, allow);
      manifest.permissions.emplace(deny.identifier, deny);
    }
    // Examples of the choice below: "dialog" gets its three listed defaults, "core:menu" lists
    // none and so gets all its commands, and "clipboard-manager" lists none and gets an empty set,
    // which expands to nothing without an exception.
    if (table.hasDefault) {
      PermissionSet defaults{"default", {}};
      // Core areas default to every command they list unless a narrower list is given.
      const auto& members = table.defaults.empty() && table.manifest.substr(0, 5) == "core:" ? table.commands
                                                                                          : table.defaults;
      for (auto command : members) defaults.permissions.push_back(permissionName("allow-", command));
      manifest.defaultSet = defaults;
    }
    // Both additions change the manifest's default set, so they have to follow its assignment
    // above.
    if (table.manifest == "fs") addFsScopes(manifest);
    if (table.manifest == "opener") addOpenerUrls(manifest);
    if (table.manifest.substr(0, 5) == "core:") core.defaultSet->permissions.push_back(std::string(table.manifest) + ":default");
    acl.emplace(std::string(table.manifest), std::move(manifest));
  }
  acl.emplace("core", std::move(core));
  return acl;
}

// Lists what the main window holds, as references that resolve() looks up. References without a
// colon belong to the application manifest, the others name their manifest first. Identifiers take
// the hyphenated form: "fs:allow-read-dir", not "fs:allow-read_dir".
Capability mainWindowCapability() {
  Capability capability;
  capability.windows = {std::string(kMainWindow)};
  for (auto command : kApplicationCommands) capability.permissions.push_back(permissionName("allow-", command));
  for (std::string_view permission :
       {"core:default", "clipboard-manager:allow-write-text", "deep-link:default", "dialog:allow-open",
        "dialog:allow-save", "fs:allow-exists", "fs:allow-mkdir", "fs:allow-open", "fs:allow-read-dir",
        "fs:allow-read-file", "fs:allow-remove", "fs:allow-rename", "fs:allow-stat", "fs:allow-watch",
        "fs:allow-write", "fs:allow-write-file", "fs:deny-default", "links:allow-self-test-deep-link",
        "process:allow-restart", "store:allow-delete", "store:allow-entries", "store:allow-get",
        "store:allow-get-store", "store:allow-reload", "store:allow-save", "store:allow-set", "updater:allow-check",
        "updater:allow-download", "updater:allow-install"}) {
    capability.permissions.emplace_back(permission);
  }
  // The key has to equal the plugin's command prefix, because resolve() files the scopes of
  // permissions under that prefix; only then do these paths join those of "fs:deny-default" in one
  // list.
  auto& fs = capability.scopes["fs"];
  for (auto path : kCapabilityDeniedPaths) fs.deny.push_back(pathEntry(path));
  return capability;
}

// Works in two passes: the first indexes every permission in the list whether granted or not, the
// second follows only the capability's references. An unknown manifest or permission ends the
// whole call with an exception, so no partly filled tables are returned.
webview::ResolvedAcl resolve(const AccessControlList& acl, const Capability& capability, std::string_view platform) {
  for (const auto& pattern : capability.windows) webview::validateGlob(pattern);
  webview::ResolvedAcl tables;
  tables.hasAppManifest = acl.contains(kAppManifestKey);

  for (const auto& [key, manifest] : acl) {
    for (const auto& [id, permission] : manifest.permissions) {
      // Commands count as known even when nobody is granted them: "plugin:fs|truncate" is listed
      // here although the main window's capability does not include it.
      for (const auto& command : permission.allow) tables.knownCommands.insert(commandKey(manifest, command));
      for (const auto& command : permission.deny) tables.knownCommands.insert(commandKey(manifest, command));
      // Application permissions are indexed by bare identifier, as in "allow-midi-send", others
      // with their manifest, as in "fs:allow-open". A permission without commands still gets an
      // entry, with empty lists.
      auto& index = tables.permissions[key == kAppManifestKey ? id : key + ":" + id];
      for (const auto& command : permission.allow) index.allow.push_back(commandKey(manifest, command));
      for (const auto& command : permission.deny) index.deny.push_back(commandKey(manifest, command));
    }
  }

  webview::CommandGrant grant;
  grant.context = webview::ExecutionContext::Local;
  grant.windows = capability.windows;
  // Adds the shared grant to a command's list unless an equal one is there. If a capability named
  // both "fs:read-all" and "fs:allow-open", "plugin:fs|open" would still get a single grant.
  auto addGrant = [&](auto& table, const std::string& key) {
    auto& grants = table[key];
    for (const auto& existing : grants) {
      if (existing.windows == grant.windows && existing.context == grant.context) return;
    }
    grants.push_back(grant);
  };

  // Scope entries of the capability's permissions come first, then its own inline entries.
  for (const auto& reference : capability.permissions) {
    size_t colon = reference.rfind(':');
    std::string manifestKey = colon == std::string::npos ? std::string(kAppManifestKey) : reference.substr(0, colon);
    std::string identifier = colon == std::string::npos ? reference : reference.substr(colon + 1);
    std::vector<Expanded> permissions;
    expand(acl, manifestKey, identifier, permissions, 0);
    for (const auto& [key, manifest, permission] : permissions) {
      // No platform list means the permission applies everywhere; a list that is present but empty
      // would match no platform.
      if (permission->platforms) {
        bool here = false;
        for (const auto& p : *permission->platforms) here = here || p == platform;
        if (!here) continue;
      }
      for (const auto& command : permission->allow) addGrant(tables.allowed, commandKey(*manifest, command));
      // Denials are kept in a table of their own and do not remove anything from the allowed one,
      // so a command can stand in both.
      for (const auto& command : permission->deny) addGrant(tables.denied, commandKey(*manifest, command));
      // Only a permission that names no command adds to the global scope.
      // "deny-webview-data-linux" qualifies and adds its nine paths to the deny list of "fs";
      // "read-all" has commands and adds grants alone.
      if (permission->allow.empty() && permission->deny.empty() &&
          (!permission->scopeAllow.empty() || !permission->scopeDeny.empty())) {
        // Uses the prefix rather than the manifest key, so that scopes are filed under the same
        // name as in the command keys.
        std::string scopeKey = manifest->commandPrefix.empty() ? key : manifest->commandPrefix;
        auto& scope = tables.globalScopes[scopeKey];
        scope.allow.insert(scope.allow.end(), permission->scopeAllow.begin(), permission->scopeAllow.end());
        scope.deny.insert(scope.deny.end(), permission->scopeDeny.begin(), permission->scopeDeny.end());
      }
    }
  }
  // Inline entries are appended without a platform test. For the main window, "fs" ends with
  // fifteen denied paths: nine from "fs:deny-default" and the capability's own six.
  for (const auto& [plugin, lists] : capability.scopes) {
    auto& scope = tables.globalScopes[plugin];
    scope.allow.insert(scope.allow.end(), lists.allow.begin(), lists.allow.end());
    scope.deny.insert(scope.deny.end(), lists.deny.begin(), lists.deny.end());
  }
  return tables;
}

// Builds everything anew on each call. The list and the capability are temporaries that last until
// resolve() returns, which is long enough for the pointers in Expanded, as these are used only
// inside it.
webview::ResolvedAcl resolvedTables() { return resolve(accessControlList(), mainWindowCapability(), kPlatform); }

}  // namespace tavrin::context
