#include <gtest/gtest.h>

#include <set>
#include <string>

#include "context/Commands.h"
#include "context/Permissions.h"
#include "webview/Acl.h"

namespace tavrin::context {
namespace {

using webview::Authority;
using webview::Caller;
using webview::ExecutionContext;

const webview::ResolvedAcl& tables() {
  static const webview::ResolvedAcl resolved = resolvedTables();
  return resolved;
}

const Authority& authority() {
  static const Authority instance(tables());
  return instance;
}

constexpr Caller kMainLocal{"main", "main", ExecutionContext::Local};

TEST(Permissions, ApplicationCommandsAreSortedUniqueSnakeCaseNames) {
  std::set<std::string_view> unique(kApplicationCommands.begin(), kApplicationCommands.end());
  EXPECT_EQ(unique.size(), 117u);
  EXPECT_TRUE(std::is_sorted(kApplicationCommands.begin(), kApplicationCommands.end()));
  for (auto name : kApplicationCommands) {
    EXPECT_GE(name.size(), 8u) << name;
    EXPECT_LE(name.size(), 27u) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
  }
}

TEST(Permissions, EveryApplicationCommandHasItsAllowAndDenyPermission) {
  auto acl = accessControlList();
  const Manifest& app = acl.at(std::string(kAppManifestKey));
  EXPECT_EQ(app.permissions.size(), 234u);
  EXPECT_FALSE(app.defaultSet.has_value());
  EXPECT_TRUE(app.sets.empty());
  for (auto name : kApplicationCommands) {
    std::string kebab(name);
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
  EXPECT_EQ(resolved.allowed.size(), 236u);
  EXPECT_TRUE(resolved.denied.empty());
  EXPECT_TRUE(resolved.commandScopes.empty());
  for (const auto& [key, grants] : resolved.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, ExecutionContext::Local) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scopeId.has_value());
  }
  for (auto name : kApplicationCommands) EXPECT_TRUE(resolved.allowed.contains(name)) << name;

  std::map<std::string, int> perPrefix;
  for (const auto& [key, grants] : resolved.allowed) {
    if (key.rfind("plugin:", 0) == 0) perPrefix[key.substr(7, key.find('|') - 7)]++;
  }
  std::map<std::string, int> expected{{"app", 8},       {"event", 4},   {"image", 5},  {"menu", 22},
                                      {"path", 8},      {"resources", 1}, {"tray", 12}, {"webview", 4},
                                      {"window", 28},   {"clipboard-manager", 1}, {"deep-link", 1},
                                      {"dialog", 2},    {"fs", 11},     {"links", 1},  {"process", 1},
                                      {"store", 7},     {"updater", 3}};
  EXPECT_EQ(perPrefix, expected);
}

TEST(Permissions, FileSystemGlobalScopeDeniesFifteenPathsInOrder) {
  const auto& scopes = tables().globalScopes;
  ASSERT_EQ(scopes.size(), 1u);
  const auto& fs = scopes.at("fs");
  EXPECT_TRUE(fs.allow.empty());
  std::vector<std::string> paths;
  for (const auto& entry : fs.deny) {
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
    EXPECT_EQ(authority().check(name, {"main2", "main2", ExecutionContext::Local}), refusal);
  }
}

struct PluginCase {
  const char* key;
  bool allowed;
};

class PluginCommands : public testing::TestWithParam<PluginCase> {};

TEST_P(PluginCommands, AnswerAsTheCapabilitySays) {
  auto result = authority().check(GetParam().key, kMainLocal);
  if (GetParam().allowed) {
    EXPECT_EQ(result, std::nullopt);
  } else {
    EXPECT_EQ(result, "Command " + std::string(GetParam().key) + " not allowed by ACL");
  }
}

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

TEST(Permissions, NamesNoManifestKnowsAreNotFound) {
  for (const char* name : {"Player_start", "player_star", "player_start ", "", "plugin:nope|x", "plugin:fs|"}) {
    EXPECT_EQ(authority().check(name, kMainLocal), "Command " + std::string(name) + " not found") << name;
  }
}

TEST(Permissions, ResolutionRefusesBrokenReferences) {
  auto acl = accessControlList();
  Capability capability = mainWindowCapability();
  capability.permissions.push_back("fs:allow-everything");
  EXPECT_THROW(resolve(acl, capability, "linux"), std::invalid_argument);
  capability = mainWindowCapability();
  capability.permissions.push_back("nowhere:allow-x");
  EXPECT_THROW(resolve(acl, capability, "linux"), std::invalid_argument);
  capability = mainWindowCapability();
  capability.windows = {""};
  EXPECT_THROW(resolve(acl, capability, "linux"), std::invalid_argument);
}

TEST(Permissions, PlatformRestrictedScopesFollowThePlatform) {
  auto windows = resolve(accessControlList(), mainWindowCapability(), "windows");
  const auto& deny = windows.globalScopes.at("fs").deny;
  ASSERT_EQ(deny.size(), 7u);
  EXPECT_EQ(deny[0].at("path"), "$APPLOCALDATA/EBWebView/**");
}

}  // namespace
}  // namespace tavrin::context
