// The updater against python3's TLS server, packages signed with the minisign tool, installed into a
// temporary copy of an executable.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/Peers.h"
#include "webview/Updater.h"

namespace tavrin::updates_test {

using webview::Json;

inline constexpr const char* kRunning = "1.0.1-nightly.202611270347";

class UpdaterPeers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();
    keys_ = new MinisignKeys(makeKeys(peers_->bench(), "release"));
    otherKeys_ = new MinisignKeys(makeKeys(peers_->bench(), "stranger"));
  }
  static void TearDownTestSuite() {
    delete otherKeys_;
    delete keys_;
    delete peers_;
  }

  void SetUp() override {
    // The running program: a copy of `false`; the package: `true`, so that installing it is visible.
    program_ = bench_.path("app");
    writeFile(program_, readFile("/bin/false"), 0755);
    package_ = readFile("/bin/true");
    ASSERT_FALSE(package_.empty());
    ASSERT_NE(package_, readFile(program_));
    peers_->setRedirects("{}");
  }

  // Publishes a package under the name with its manifest; the signature is made over `signed` when given.
  std::string publish(const std::string& name, const std::string& version, const std::string& bytes,
                      const MinisignKeys& keys, const std::string* signedBytes = nullptr,
                      const std::string& packageUrl = "") {
    std::string signedFile = bench_.path(name + ".signed");
    writeFile(signedFile, signedBytes ? *signedBytes : bytes);
    std::string signature = signFile(keys, signedFile);
    writeFile(peers_->served(name), bytes);
    Json manifest = {{"version", version},
                     {"notes", "Fixes"},
                     {"date", "2026-11-28T03:47:00Z"},
                     {"url", packageUrl.empty() ? peers_->url(name) : packageUrl},
                     {"signature", base64(signature)}};
    writeFile(peers_->served(name + ".json"), manifest.dump());
    return peers_->url(name + ".json");
  }

  webview::Updater updater(const std::string& endpoint) { return webview::Updater(settings(endpoint)); }

  webview::UpdaterSettings settings(const std::string& endpoint) {
    webview::UpdaterSettings settings;
    settings.endpoints = {endpoint};
    settings.pubkey = base64(keys_->publicText());
    settings.currentVersion = kRunning;
    settings.downloadFolder = bench_.path("cache/updates");
    settings.executable = program_;
    settings.https.caFile = peers_->caFile();
    return settings;
  }

  // Check, download and install in order; the first error, or nothing.
  std::optional<std::string> runAll(webview::Updater& updater) {
    auto checked = updater.check();
    if (auto* error = std::get_if<std::string>(&checked)) return "check: " + *error;
    if (auto error = updater.download([](const Json&) {})) return "download: " + *error;
    if (auto error = updater.install()) return "install: " + *error;
    return std::nullopt;
  }

  static inline Peers* peers_ = nullptr;
  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* otherKeys_ = nullptr;
  Workbench bench_;
  std::string program_;
  std::string package_;
};

}  // namespace tavrin::updates_test
