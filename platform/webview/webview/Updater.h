// The updater plugin "updater": checks the configured address for a manifest of a newer version,
// downloads its package into the cache folder and installs it over the running executable once its
// minisign signature matches the configured public key.
//
// The manifest is a JSON object: "version" (a semantic version), "notes", "date", "url" (the package's
// https address), "signature" (base64 of the package's minisign signature file) and, optionally, "size"
// (the package's length in bytes). The package is the new executable itself; it is never longer than
// its "size", nor than limits::kMaxPackageBytes, and it is checked against its signature as it is copied
// over the executable, never held whole in memory. A check, all endpoints together, ends after
// limits::kUpdateCheckTime.
//
// Commands ("plugin:updater|<command>"):
//   check                        -> null, or {"version", "currentVersion", "notes", "date"} of a newer version
//   download {onEvent: channel}  -> null once the package is in the cache folder; the channel gets
//                                   {"event":"Started","data":{"contentLength"}}, {"event":"Progress",
//                                   "data":{"chunkLength"}} ..., {"event":"Finished"}
//   install                      -> null once the downloaded package replaced the executable
//   download_and_install {onEvent} -> both
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "input_limits.h"
#include "webview/App.h"
#include "webview/Https.h"
#include "webview/Minisign.h"

namespace tavrin::webview {

inline constexpr std::string_view kUpdaterPlugin = "updater";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // base64 of a minisign public key file
  std::string currentVersion;
  std::string downloadFolder;          // where packages are kept until installed
  std::string executable;              // the file that install replaces
  HttpsOptions https;
  // Bounds; tests shorten them, no command reaches them.
  std::chrono::milliseconds checkTime = limits::kUpdateCheckTime;
  std::chrono::milliseconds downloadTime = limits::kUpdateDownloadTime;
  uint64_t maxPackageBytes = limits::kMaxPackageBytes;
};

struct Update {
  std::string version;
  std::string currentVersion;
  std::string notes;
  std::string date;
  std::string url;
  std::optional<uint64_t> size;  // the package's length, when the manifest gives it
  minisign::Signature signature;

  // What the web UI sees of it.
  Json metadata() const;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // The newer version that a manifest offers, or nothing; remembered for download. Any thread.
  std::variant<std::optional<Update>, std::string> check();
  // Streams the checked update's package into the download folder. Any thread.
  using Progress = std::function<void(const Json& event)>;
  std::optional<std::string> download(const Progress& onEvent);
  // Verifies the downloaded package, then writes it beside the executable and renames it over it.
  // Nothing changes unless the signature holds; a refused package is deleted. Any thread.
  std::optional<std::string> install();

  const UpdaterSettings& settings() const { return settings_; }

 private:
  struct Downloaded {
    std::string path;
    uint64_t size = 0;
    Update update;
  };
  struct Refusal {
    std::string text;
    bool forget = false;  // the package itself is at fault
  };
  std::variant<Update, std::string> readManifest(const std::string& endpoint, std::chrono::milliseconds within) const;
  // The package copied beside the executable with the executable's mode, once its signature holds: the
  // copy's path, or the refusal. Called with work_ held.
  std::variant<std::string, Refusal> stagePackage(const Downloaded& downloaded, const minisign::PublicKey& key,
                                                  mode_t mode) const;
  // Removes the package and its record. Called with work_ held.
  void forget(const Downloaded& downloaded);

  const UpdaterSettings settings_;
  const HttpsClient client_;
  std::mutex mutex_;
  std::optional<Update> checked_;        // guarded by mutex_
  std::optional<Downloaded> downloaded_;  // guarded by mutex_
  // One download or install at a time.
  std::mutex work_;
};

// Settings for tests: the CA file and the executable to replace. No command reaches them.
struct UpdaterOverrides {
  HttpsOptions https;
  std::optional<std::string> executable;
};

// The settings from the plugin's configuration entry ("endpoints", "pubkey") and the application.
UpdaterSettings updaterSettings(const Json& config, std::string currentVersion, std::string cacheFolder,
                                const UpdaterOverrides& overrides = {});

// Manages the Updater built from the plugin's configuration.
Plugin updaterPlugin(UpdaterOverrides overrides = {});

}  // namespace tavrin::webview
