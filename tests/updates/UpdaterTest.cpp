/*
 * Takes the updater through a whole update and through the ways it must refuse one. The first test
 * follows a good package from its manifest to the running program. The next two change one thing
 * per case and compare the start of the error, which in runAll names the step that refused. The
 * last two test the HTTPS client's certificate, size and redirect rules, and the settings read
 * from a plugin entry. The server and its folder are shared by the suite, so cases publish under
 * names of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "UpdaterPeers.h"
#include "webview/Https.h"

namespace tavrin::updates_test {
namespace {

using webview::Json;

TEST_F(UpdaterPeers, ASignedNewerPackageIsCheckedDownloadedAndInstalled) {
  // The package's address redirects once, over https.
  peers_->setRedirects(R"({"/moved": "https://127.0.0.1:{port}/good"})");
  // The manifest names /moved while the bytes are served at /good, so the download can succeed
  // only by following the redirect.
  auto endpoint = publish("good", "1.0.2", package_, *keys_, nullptr, peers_->url("moved"));
  auto updater = this->updater(endpoint);

  auto checked = updater.check();
  // check has three outcomes: a string is an error, an empty optional means nothing newer, and a
  // filled one is the update. This assertion and the one on update tell them apart.
  ASSERT_TRUE(std::holds_alternative<std::optional<webview::Update>>(checked)) << std::get<std::string>(checked);
  const auto& update = std::get<std::optional<webview::Update>>(checked);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->metadata(),
            (Json{{"version", "1.0.2"}, {"currentVersion", kRunning}, {"notes", "Fixes"}, {"date", "2026-11-28T03:47:00Z"}}));

  std::vector<Json> events;
  ASSERT_EQ(updater.download([&](const Json& event) { events.push_back(event); }), std::nullopt);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  uint64_t received = 0;
  // Skips the Started and Finished events at the ends; the chunk lengths between them must add up
  // to exactly the package size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(received, package_.size());
  // Not installed until asked.
  EXPECT_NE(readFile(program_), package_);

  ASSERT_EQ(updater.install(), std::nullopt);
  EXPECT_EQ(readFile(program_), package_);
  struct stat info{};
  ASSERT_EQ(::stat(program_.c_str(), &info), 0);
  // The mask drops the file type bits; the new file must carry the same 0755 as the one it
  // replaced.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // The old program was a copy of false, which does not exit with 0, so this also shows that the
  // new one runs.
  EXPECT_EQ(runProgram({program_}), 0) << "the installed program runs";
  // No temporary is left beside the executable, and no package in the cache.
  for (const auto& entry : std::filesystem::directory_iterator(bench_.dir())) {
    auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "app" || !name.starts_with("app")) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(bench_.path("cache/updates")));
  // The same package cannot be installed twice.
  EXPECT_EQ(updater.install(), "no downloaded update to install");
}

TEST_F(UpdaterPeers, BadPackagesSignaturesAndAddressesAreRefusedBeforeInstall) {
  std::string oneByte = package_;
  // The size is unchanged and the signature is made over the untouched package, so the download
  // passes and the refusal comes at install.
  oneByte[oneByte.size() / 2] ^= 0x01;
  peers_->setRedirects(R"({"/to-http": "http://127.0.0.1:{port}/plain", "/manifest-to-http": "http://127.0.0.1:{port}/good.json"})");
  struct Case {
    const char* name;
    std::string endpoint;
    const char* refusal;  // the start of the error
  };
  // publish runs while this table is built, so the packages and manifests are in place before the
  // first case. The last two manifests are valid but not newer: check finds no update and reports
  // no error, and runAll then fails at download. Numeric prerelease parts compare as numbers, so
  // 202611270346 is older than the running 202611270347.
  const Case cases[] = {
      {"a package changed by one byte", publish("changed", "1.0.2", oneByte, *keys_, &package_),
       "install: the update package was refused: the signature does not match the package"},
      {"a signature made with another key", publish("stranger", "1.0.2", package_, *otherKeys_),
       "install: the update package was refused: the signature was made with another key"},
      {"an http endpoint", "http://127.0.0.1:" + std::to_string(peers_->port()) + "/good.json",
       "check: only https addresses can be fetched: http://"},
      {"a package that redirects to http", publish("redirected", "1.0.2", package_, *keys_, nullptr, peers_->url("to-http")),
       "download: could not fetch https://"},
      {"a manifest that redirects to http", peers_->url("manifest-to-http"), "check: could not fetch https://"},
      {"a manifest that is not newer", publish("same", kRunning, package_, *keys_),
       "download: no update was found by a check to download"},
      {"an older manifest", publish("older", "1.0.1-nightly.202611270346", package_, *keys_),
       "download: no update was found by a check to download"},
  };
  const std::string before = readFile(program_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = this->updater(c.endpoint);
    auto error = runAll(updater);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(c.refusal)) << *error;
    EXPECT_EQ(readFile(program_), before);
    // Whichever step refused, nothing may stay behind for a later install, even when install
    // itself was that step.
    EXPECT_EQ(updater.install(), "no downloaded update to install");
  }
}

TEST_F(UpdaterPeers, BadManifestsGetAClearError) {
  auto serve = [&](const std::string& name, const std::string& body) {
    writeFile(peers_->served(name), body);
    return peers_->url(name);
  };
  // The tool signs a file, so the lambda, called on the spot, writes the package and gives its
  // path.
  std::string signature = base64(signFile(*keys_, [&] {
    writeFile(bench_.path("p"), package_);
    return bench_.path("p");
  }()));
  Json good = {{"version", "2.0.0"}, {"url", peers_->url("good")}, {"signature", signature}};
  // This helper and the next edit a copy, so their cases differ from the good manifest in one
  // field.
  auto without = [&](const char* key) {
    Json manifest = good;
    manifest.erase(key);
    return manifest.dump();
  };
  auto with = [&](const char* key, Json value) {
    Json manifest = good;
    manifest[key] = std::move(value);
    return manifest.dump();
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::string bad = "the update manifest is not valid: ";
  // 2.0 lacks the patch number a semantic version needs. The last two cases separate two checks:
  // *** fails as base64, while the encoded hello decodes well and then fails as a signature file.
  const Case cases[] = {
      {"not JSON", "{", bad + "it is not a JSON object"},
      {"an array", "[]", bad + "it is not a JSON object"},
      {"no version", without("version"), bad + "\"version\" is missing"},
      {"no url", without("url"), bad + "\"url\" is missing"},
      {"no signature", without("signature"), bad + "\"signature\" is missing"},
      {"a number for notes", with("notes", 5), bad + "\"notes\" is not a string"},
      {"a version that is not semantic", with("version", "2.0"), bad + "\"version\" is not a semantic version: "},
      {"an http package", with("url", "http://127.0.0.1/p"), bad + "\"url\" is not an https address"},
      {"a signature that is not base64", with("signature", "***"), bad + "\"signature\" is not base64"},
      {"a signature that is not a signature file", with("signature", base64("hello")),
       bad + "the signature is not a minisign signature: "},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto updater = this->updater(serve("bad" + std::to_string(i) + ".json", c.body));
    auto checked = updater.check();
    ASSERT_TRUE(std::holds_alternative<std::string>(checked));
    EXPECT_TRUE(std::get<std::string>(checked).starts_with(c.error)) << std::get<std::string>(checked);
  }
}

TEST_F(UpdaterPeers, TheClientRefusesWhatItCannotTrust) {
  // Without the test's CA the server's certificate is not trusted.
  webview::HttpsClient system;
  std::string body;
  auto error = system.getText(peers_->url("anything"), 1024, body);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("could not fetch https://")) << *error;

  webview::HttpsClient trusted({peers_->caFile()});
  writeFile(peers_->served("small"), "0123456789");
  // The limit is inclusive: ten bytes pass under a limit of 10 and fail under 9.
  EXPECT_EQ(trusted.getText(peers_->url("small"), 10, body), std::nullopt);
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(trusted.getText(peers_->url("small"), 9, body), "the answer is larger than 9 bytes: " + peers_->url("small"));
  EXPECT_EQ(trusted.getText(peers_->url("missing"), 10, body), "the server answered 404 for " + peers_->url("missing"));

  // hopN redirects to hopN+1 and hop11 to the file: from hop2 that is ten redirects, from hop1 eleven.
  std::string chain = "{";
  // Writes the entries for hop1 to hop10, each with a trailing comma; the hop11 entry after the
  // loop has none, which keeps the JSON valid.
  for (int i = 1; i < 11; ++i) {
    chain += "\"/hop" + std::to_string(i) + "\": \"https://127.0.0.1:{port}/hop" + std::to_string(i + 1) + "\",";
  }
  chain += "\"/hop11\": \"https://127.0.0.1:{port}/small\"}";
  peers_->setRedirects(chain);
  EXPECT_EQ(trusted.getText(peers_->url("hop2"), 10, body), std::nullopt) << "ten redirects are followed";
  auto tooMany = trusted.getText(peers_->url("hop1"), 10, body);
  ASSERT_TRUE(tooMany);
  EXPECT_NE(tooMany->find("redirect"), std::string::npos) << *tooMany;
}

// Endpoints that are not strings, here 5, are dropped and the rest keep their order. An empty
// array in place of the entry gives settings without endpoints, which shows as an error at the
// check, not at construction.
TEST(UpdaterSettingsTest, SettingsComeFromThePluginEntry) {
  auto settings = webview::updaterSettings(
      Json{{"endpoints", Json::array({"https://a/latest.json", 5, "https://b/latest.json"})}, {"pubkey", "cHVi"}},
      "1.0.0", "/cache", {});
  EXPECT_EQ(settings.endpoints, (std::vector<std::string>{"https://a/latest.json", "https://b/latest.json"}));
  EXPECT_EQ(settings.pubkey, "cHVi");
  EXPECT_EQ(settings.downloadFolder, "/cache/updates");
  EXPECT_FALSE(settings.executable.empty());
  webview::Updater unconfigured(webview::updaterSettings(Json::array(), "1.0.0", "/cache"));
  auto checked = unconfigured.check();
  ASSERT_TRUE(std::holds_alternative<std::string>(checked));
  EXPECT_EQ(std::get<std::string>(checked), "no update endpoint is configured");
}

}  // namespace
}  // namespace tavrin::updates_test
