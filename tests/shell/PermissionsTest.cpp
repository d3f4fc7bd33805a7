/*
 * Follows command permissions from the manifests to the answer a caller gets. accessControlList
 * gives the manifests, resolve joins them with the main window's capability for one platform into
 * allowed commands and global scopes, and Authority turns those tables into either no error or a
 * refusal text. The resolved tables and the authority are built once and shared read-only between
 * tests; a test that needs a different capability changes its own copy and resolves again. Many
 * counts are exact, so adding a command or permission means updating them here.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "context/Commands.h"
#include "context/Permissions.h"
#include "webview/Acl.h"

namespace tavrin::context {
namespace {

using webview::Authority;
using webview::Caller;
using webview::ExecutionContext;

// Built on the first call and kept for the whole run, so references into it stay valid across
// tests.
const webview::ResolvedAcl& tables() {
  static const webview::ResolvedAcl resolved = resolvedTables();
  return resolved;
}

// Calling tables() while this static is being built makes the tables finish first, and so be
// destroyed last. They therefore outlive the authority whether or not it refers to them.
const Authority& authority() {
  static const Authority instance(tables());
  return instance;
}

// The one caller the capability accepts: both labels are main and the page is local. The refusal
// tests depart from it in the labels or in the context.
constexpr Caller kMainLocal{"main", "main", ExecutionContext::Local};

TEST(Permissions, ApplicationCommandsAreSortedUniqueSnakeCaseNames) {
  std::set<std::string_view> unique(kApplicationCommands.begin(), kApplicationCommands.end());
  // The set merges repeats, so this counts distinct names. The sort check below would not notice a
  // repeat by itself, because equal neighbours still count as sorted.
  EXPECT_EQ(unique.size(), 117u);
  EXPECT_TRUE(std::is_sorted(kApplicationCommands.begin(), kApplicationCommands.end()));
  for (auto name : kApplicationCommands) {
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 27u) << name;
    // npos means no character outside the set was found; a digit, capital or hyphen in a name
    // fails here.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
  }
}

TEST(Permissions, EveryApplicationCommandHasItsAllowAndDenyPermission) {
  auto acl = accessControlList();
  const Manifest& app = acl.at(std::string(kAppManifestKey));
  // Two permissions for each of the 117 commands, one allowing and one denying, make 234.
  EXPECT_EQ(app.permissions.size(), 234u);
  EXPECT_FALSE(app.defaultSet.has_value());
  EXPECT_TRUE(app.sets.empty());
  for (auto name : kApplicationCommands) {
    std::string kebab(name);
    // Permission names use hyphens where command names use underscores, so player_start is looked
    // up as allow-player-start. A missing entry makes at() throw, which fails the test.
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    const Permission& allow = app.permissions.at("allow-" + kebab);
    const Permission& deny = app.permissions.at("deny-" + kebab);
    EXPECT_EQ(allow.allow, std::vector<std::string>{std::string(name)});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{std::string(name)});
    EXPECT_TRUE(deny.allow.empty());
    EXPECT_TRUE(allow.scopeAllow.empty() && allow.scopeDeny.empty() && !allow.platforms);
  }
  EXPECT_EQ(permissionName("allow-", "player_start"), "allow-player-start");
}

TEST(Permissions, ResolvedTablesGrantExactlyTheCapability) {
  const auto& resolved = tables();
  EXPECT_TRUE(resolved.hasAppManifest);
  // The 117 application commands plus the 119 plugin commands listed in expected below make 236.
  EXPECT_EQ(resolved.allowed.size(), 236u);
  EXPECT_TRUE(resolved.denied.empty());
  EXPECT_TRUE(resolved.commandScopes.empty());
  for (const auto& [key, grants] : resolved.allowed) {
    // This must stop the test on a wrong count, since the lines after it index grants[0].
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, ExecutionContext::Local) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scopeId.has_value());
  }
  for (auto name : kApplicationCommands) EXPECT_TRUE(resolved.allowed.contains(name)) << name;

  std::map<std::string, std::vector<std::string>> perPlugin;
  for (const auto& [key, grants] : resolved.allowed) {
    if (key.rfind("plugin:", 0) != 0) continue;
    // In "plugin:fs|remove" the bar is at 9, so the plugin is the two characters from 7, "fs", and
    // the command is the rest from 10, "remove".
    size_t bar = key.find('|');
    perPlugin[key.substr(7, bar - 7)].push_back(key.substr(bar + 1));
  }
  // The commands are compared in the order the allowed table yields its keys, so each list here
  // has to stay alphabetical. Both a missing and an extra grant fail the comparison.
  const std::map<std::string, std::vector<std::string>> expected{
      {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}},
      {"clipboard-manager", {"write_text"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"open", "save"}},
      {"fs", {"exists", "mkdir", "open", "read_dir", "read_file", "remove", "rename", "stat", "watch", "write",
              "write_file"}},
      {"links", {"self_test_deep_link"}},
      {"process", {"restart"}},
      {"store", {"delete", "entries", "get", "get_store", "reload", "save", "set"}},
      {"updater", {"check", "download", "install"}},
  };
  EXPECT_EQ(perPlugin, expected);
}

// The entries still carry their variables, such as $HOME, unexpanded. Order matters because the
// paths are compared as a list.
TEST(Permissions, FileSystemGlobalScopeDeniesFifteenPathsInOrder) {
  const auto& scopes = tables().globalScopes;
  ASSERT_EQ(scopes.size(), 1u);
  const auto& fs = scopes.at("fs");
  EXPECT_TRUE(fs.allow.empty());
  std::vector<std::string> paths;
  for (const auto& entry : fs.deny) {
    // Each entry must hold its path and nothing else; an added field would otherwise pass unseen.
    ASSERT_EQ(entry.size(), 1u);
    paths.push_back(entry.at("path"));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
                       "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**",
                       "$APPLOCALDATA/databases/**", "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",
                       "$APPLOCALDATA/storage/**", "$APPDATA/.persisted-scope*", "$HOME/.ssh/**", "$HOME/.gnupg/**",
                       "$HOME/.aws/**", "$HOME/.kube/**", "$HOME/.config/gcloud/**"}));
}

TEST(Permissions, EveryApplicationCommandPassesOnlyFromTheMainWindowsOwnPages) {
  for (auto name : kApplicationCommands) {
    std::string refusal = "Command " + std::string(name) + " not allowed by ACL";
    EXPECT_EQ(authority().check(name, kMainLocal), std::nullopt) << name;
    EXPECT_EQ(authority().check(name, {"other", "other", ExecutionContext::Local}), refusal);
    EXPECT_EQ(authority().check(name, {"main", "main", ExecutionContext::Remote}), refusal);
    // "main2" shows that the label has to match as a whole and not just by its beginning.
    EXPECT_EQ(authority().check(name, {"main2", "main2", ExecutionContext::Local}), refusal);
  }
}

struct PluginCase {
  const char* key;
  bool allowed;
};

class PluginCommands : public testing::TestWithParam<PluginCase> {};

// A refusal here says "not allowed by ACL", which is the answer for a command that a manifest
// knows but the capability does not grant. Unknown names get "not found" instead, as tested
// further down.
TEST_P(PluginCommands, AnswerAsTheCapabilitySays) {
  auto result = authority().check(GetParam().key, kMainLocal);
  if (GetParam().allowed) {
    EXPECT_EQ(result, std::nullopt);
  } else {
    EXPECT_EQ(result, "Command " + std::string(GetParam().key) + " not allowed by ACL");
  }
}

// Several pairs come from the same plugin, such as write_text allowed and read_text refused, to
// show that granting one command does not open its neighbours.
INSTANTIATE_TEST_SUITE_P(
    Capability, PluginCommands,
    testing::Values(PluginCase{"plugin:fs|copy_file", false}, PluginCase{"plugin:fs|read_text_file", false},
                    PluginCase{"plugin:fs|remove", true}, PluginCase{"plugin:fs|read_file", true},
                    PluginCase{"plugin:opener|open_url", false},
                    PluginCase{"plugin:window-state|save_window_state", false},
                    PluginCase{"plugin:clipboard-manager|read_text", false},
                    PluginCase{"plugin:clipboard-manager|write_text", true},
                    PluginCase{"plugin:process|exit", false}, PluginCase{"plugin:process|restart", true},
                    PluginCase{"plugin:dialog|message", false}, PluginCase{"plugin:dialog|open", true},
                    PluginCase{"plugin:updater|download_and_install", false},
                    PluginCase{"plugin:updater|install", true}, PluginCase{"plugin:store|load", false},
                    PluginCase{"plugin:store|get_store", true}, PluginCase{"plugin:links|self_test_deep_link", true},
                    PluginCase{"plugin:deep-link|get_current", true}, PluginCase{"plugin:window|title", true},
                    PluginCase{"plugin:window|close", false}, PluginCase{"plugin:menu|popup", true}));

TEST(Permissions, TheOpenersDefaultSetCarriesItsUrlsWithoutGrantingThem) {
  const auto acl = context::accessControlList();
  const auto& opener = acl.at("opener");
  EXPECT_EQ(opener.permissions.size(), 7u);
  ASSERT_TRUE(opener.defaultSet.has_value());
  EXPECT_EQ(opener.defaultSet->permissions,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  const auto& urls = opener.permissions.at("allow-default-urls");
  // This permission names no command and carries only URL patterns, so by itself it could not let
  // a call through.
  EXPECT_TRUE(urls.allow.empty());
  std::vector<std::string> patterns;
  for (const auto& entry : urls.scopeAllow) patterns.push_back(entry.at("url").get<std::string>());
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  // The main window's capability names nothing of the opener.
  EXPECT_EQ(context::resolve(acl, context::mainWindowCapability(), "linux").globalScopes.count("opener"), 0u);
}

TEST(Permissions, NamesNoManifestKnowsAreNotFound) {
  // Near misses of player_start by case, length and a trailing space show that lookup is exact.
  // The plugin cases cover an unknown plugin and a known one without a command.
  for (const char* name : {"Player_start", "player_star", "player_start ", "", "plugin:nope|x", "plugin:fs|"}) {
    EXPECT_EQ(authority().check(name, kMainLocal), "Command " + std::string(name) + " not found") << name;
  }
}

TEST(Permissions, ResolutionRefusesBrokenReferences) {
  auto acl = accessControlList();
  Capability capability = mainWindowCapability();
  // The manifest exists but the permission does not; the next case names a manifest that does not
  // exist, and the last an empty window label.
  capability.permissions.push_back("fs:allow-everything");
  EXPECT_THROW(resolve(acl, capability, "linux"), std::invalid_argument);
  // Starting again from a fresh capability leaves one fault per case, so an earlier one cannot
  // cause the later throw.
  capability = mainWindowCapability();
  capability.permissions.push_back("nowhere:allow-x");
  EXPECT_THROW(resolve(acl, capability, "linux"), std::invalid_argument);
  capability = mainWindowCapability();
  capability.windows = {""};
  EXPECT_THROW(resolve(acl, capability, "linux"), std::invalid_argument);
}

TEST(Permissions, TheFileSystemManifestCarriesItsFolderSetsWithoutGrantingThem) {
  auto acl = accessControlList();
  const Manifest& fs = acl.at("fs");
  // The 25 folders below with six suffixes each account for 150 of these sets.
  EXPECT_EQ(fs.sets.size(), 153u);
  ASSERT_TRUE(fs.defaultSet.has_value());
  EXPECT_EQ(fs.defaultSet->permissions,
            (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
  for (const char* folder : {"app", "appcache", "appconfig", "appdata", "applocaldata", "applog", "audio", "cache",
                             "config", "data", "desktop", "document", "download", "exe", "font", "home", "localdata",
                             "log", "picture", "public", "resource", "runtime", "temp", "template", "video"}) {
    for (const char* suffix : {"-read", "-write", "-meta", "-read-recursive", "-write-recursive", "-meta-recursive"}) {
      EXPECT_TRUE(fs.sets.contains("allow-" + std::string(folder) + suffix)) << folder << suffix;
    }
    // The scope entries are single permissions, not sets, so they are looked up in the other map.
    // The empty suffix gives the plain name, such as scope-home.
    for (const char* suffix : {"", "-index", "-recursive"}) {
      EXPECT_TRUE(fs.permissions.contains("scope-" + std::string(folder) + suffix)) << folder << suffix;
    }
  }
  // Carried, not granted: the global scope allows nothing and copy_file stays refused.
  EXPECT_TRUE(tables().globalScopes.at("fs").allow.empty());
  EXPECT_FALSE(tables().allowed.contains("plugin:fs|copy_file"));

  // Granting a folder set reaches its paths and its commands, and the capability's denials stay beside it.
  Capability capability = mainWindowCapability();
  capability.permissions.push_back("fs:allow-home-read-recursive");
  // Resolving yields separate tables, so the grant added here does not reach the shared ones.
  auto granted = resolve(acl, capability, "linux");
  std::vector<std::string> allowedPaths;
  for (const auto& entry : granted.globalScopes.at("fs").allow) allowedPaths.push_back(entry.at("path"));
  EXPECT_EQ(allowedPaths, (std::vector<std::string>{"$HOME", "$HOME/**"}));
  EXPECT_TRUE(granted.allowed.contains("plugin:fs|read_text_file"));
  // The set added is for reading, so read_text_file becomes allowed while copy_file stays out.
  EXPECT_FALSE(granted.allowed.contains("plugin:fs|copy_file"));
  EXPECT_EQ(granted.globalScopes.at("fs").deny.size(), 15u);
}

// The same manifests and capability give 7 denied paths for "windows" and 15 in the shared tables,
// so the platform argument alone selects the entries.
TEST(Permissions, PlatformRestrictedScopesFollowThePlatform) {
  auto windows = resolve(accessControlList(), mainWindowCapability(), "windows");
  const auto& deny = windows.globalScopes.at("fs").deny;
  ASSERT_EQ(deny.size(), 7u);
  EXPECT_EQ(deny[0].at("path"), "$APPLOCALDATA/EBWebView/**");
}

}  // namespace
}  // namespace tavrin::context
