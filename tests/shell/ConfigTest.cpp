/*
 * Pins the values that the application's context carries: version, package details, window,
 * security, plugin settings, icon and assets. The tests read them through appConfig, packageInfo,
 * windowIcon and build(webAssets()) and compare them with literals, so a deliberate change to the
 * configuration has to be made here too. The version parser and the URL check are also tried on
 * bad texts, which they refuse by throwing std::invalid_argument.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <string>

#include "context/Config.h"
#include "context/Context.h"
#include "context/SemVer.h"
#include "context/WebAssets.h"

namespace tavrin::context {
namespace {

TEST(Config, VersionIsThePreReleaseBeforeItsRelease) {
  auto config = appConfig();
  EXPECT_EQ(config.version, "1.0.1-nightly.202611270347");
  SemVer version = SemVer::parse(config.version);
  EXPECT_EQ(version.major, 1u);
  EXPECT_EQ(version.minor, 0u);
  EXPECT_EQ(version.patch, 1u);
  EXPECT_EQ(version.pre, (std::vector<std::string>{"nightly", "202611270347"}));
  EXPECT_TRUE(version.build.empty());
  EXPECT_EQ(version.toString(), config.version);
  // The patch number is compared before the pre-release, so 1.0.1-nightly lies below 1.0.1 yet
  // above 1.0.0.
  EXPECT_TRUE(compare(version, SemVer::parse("1.0.1")) < 0);
  EXPECT_TRUE(compare(version, SemVer::parse("1.0.0")) > 0);
}

struct OrderCase {
  const char* lower;
  const char* higher;
};

class SemVerOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(SemVerOrder, LowerComesFirst) {
  auto a = SemVer::parse(GetParam().lower);
  auto b = SemVer::parse(GetParam().higher);
  EXPECT_TRUE(compare(a, b) < 0);
  EXPECT_TRUE(compare(b, a) > 0);
}

// Numeric identifiers compare as numbers and rank below words: beta.2 precedes beta.11, though as
// text 11 would sort before 2, and alpha.1 precedes alpha.beta. When one list is the start of the
// other, the longer ranks higher, as alpha.1 does over alpha.
INSTANTIATE_TEST_SUITE_P(Precedence, SemVerOrder,
                         testing::Values(OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"},
                                         OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                         OrderCase{"1.0.0-beta.2", "1.0.0-beta.11"},
                                         OrderCase{"1.0.0-rc.1", "1.0.0"}, OrderCase{"1.9.0", "1.10.0"},
                                         OrderCase{"1.0.1-nightly.202611270347", "1.0.1-nightly.202611280000"}));

TEST(Config, MalformedVersionsAreRefused) {
  // In turn: no text, missing parts (twice), a letter for a number, a leading zero, an empty
  // pre-release, an empty identifier between dots, a numeric identifier with a leading zero, and
  // empty build data.
  for (const char* text : {"", "1", "1.0", "1.0.x", "01.0.0", "1.0.0-", "1.0.0-a..b", "1.0.0-01", "1.0.0+"}) {
    EXPECT_THROW(SemVer::parse(text), std::invalid_argument) << text;
  }
  // Build data stays one string, dots included, while the pre-release is split at its dots.
  EXPECT_EQ(SemVer::parse("1.2.3+build.5").build, "build.5");
}

TEST(Config, PackageInformation) {
  auto package = packageInfo();
  EXPECT_EQ(package.name, "Tavrin");
  EXPECT_EQ(package.version, "1.0.1-nightly.202611270347");
  EXPECT_EQ(package.description, "Tavrin for the desktop");
  EXPECT_EQ(package.crateName, "tavrin-desktop");
  EXPECT_TRUE(package.authors.empty());
}

TEST(Config, MainWindowEntry) {
  auto config = appConfig();
  // An empty list must stop the test here, because the next line takes a reference to element 0.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_FALSE(main.create);
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tavrin");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.minWidth, 480);
  EXPECT_EQ(main.minHeight, 360);
  EXPECT_FALSE(main.maxWidth.has_value());
  EXPECT_FALSE(main.maxHeight.has_value());
  EXPECT_TRUE(main.center && main.resizable && main.decorations && main.visible && main.focus);
  EXPECT_FALSE(main.fullscreen || main.maximized || main.alwaysOnTop || main.skipTaskbar);
}

TEST(Config, SecurityAndBuild) {
  auto config = appConfig();
  EXPECT_EQ(config.security.csp, "frame-ancestors 'none'; form-action 'self'");
  EXPECT_TRUE(config.security.assetProtocol);
  EXPECT_EQ(config.security.assetScope, (std::vector<std::string>{"$APPCACHE/player-exports/*"}));
  EXPECT_EQ(config.frontendDist, "../dist");
  EXPECT_EQ(config.devUrl, "http://localhost:3000/");
}

TEST(Config, PluginConfigurationHasExactlyThreeEntries) {
  auto plugins = appConfig().plugins;
  // The count comes before the lookups, since indexing this mutable copy with an absent key would
  // add an entry.
  ASSERT_EQ(plugins.size(), 3u);
  EXPECT_EQ(plugins["deep-link"], webview::Json::parse(R"({"desktop":{"schemes":["tavrin"]}})"));
  EXPECT_EQ(plugins["fs"], webview::Json::parse(R"({"requireLiteralLeadingDot":false})"));
  const auto& updater = plugins["updater"];
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // 34 is the length of the expected ending; an endpoint shorter than that would wrap the
  // subtraction and make substr throw.
  EXPECT_EQ(endpoint.substr(endpoint.size() - 34), "/desktop/nightly/linux/latest.json");
  EXPECT_EQ(updater["requireSignedVersion"], true);
  EXPECT_EQ(updater["windows"]["installMode"], "passive");
  for (const char* absent : {"store", "dialog", "window-state", "clipboard-manager", "opener", "process",
                             "single-instance", "persisted-scope"}) {
    EXPECT_FALSE(plugins.contains(absent)) << absent;
  }
}

TEST(Config, UpdaterKeyIsABase64PublicKeyFile) {
  std::string key = appConfig().plugins["updater"]["pubkey"];
  ASSERT_EQ(key.size(), 152u);
  gsize length = 0;
  guchar* decoded = g_base64_decode(key.c_str(), &length);
  // Built with the explicit length and before g_free, as the string must own its bytes once the
  // decoded buffer is gone.
  std::string text(reinterpret_cast<char*>(decoded), length);
  g_free(decoded);
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(text.rfind("untrusted comment: ", 0), 0u);
  EXPECT_EQ(text.substr(newline + 1, 2), "RW");
  EXPECT_EQ(text.back(), '\n');
}

TEST(Config, WindowIconIs32By32Rgba) {
  // 32 by 32 pixels at four bytes each make 4096 bytes.
  EXPECT_EQ(windowIcon().size(), 4096u);
  auto context = build(webAssets());
  EXPECT_EQ(context.icon.width, 32u);
  EXPECT_EQ(context.icon.height, 32u);
  EXPECT_EQ(context.icon.rgba.size(), 4096u);
}

TEST(Config, ContextCarriesTablesAndAssets) {
  auto context = build(webAssets());
  EXPECT_EQ(context.config.identifier, kIdentifier);
  EXPECT_TRUE(context.acl.hasAppManifest);
  EXPECT_FALSE(context.acl.allowed.empty());
  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->get("/index.html").has_value());
}

TEST(Config, UrlCheck) {
  EXPECT_NO_THROW(checkHttpUrl("http://localhost:3000/"));
  EXPECT_NO_THROW(checkHttpUrl("https://download.tavrin.app/desktop/nightly/linux/latest.json"));
  // In turn: empty, no http scheme, a different scheme, no host before the path, no host at all,
  // and a space inside the host.
  for (const char* bad : {"", "localhost:3000", "ftp://host/", "http:///path", "https://", "http://a b/"}) {
    EXPECT_THROW(checkHttpUrl(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace tavrin::context
