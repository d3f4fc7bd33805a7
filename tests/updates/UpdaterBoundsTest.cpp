/*
 * Tests the updater's limits on size, memory and time. The tests point an updater at a manifest on
 * the local HTTPS server and drive check, download and install in that order, since each step
 * works on the result of the one before. The size cases go through runAll, whose error starts with
 * the name of the failing step, so they also show where a limit takes effect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Resident.h"
#include "UpdaterPeers.h"

namespace tavrin::updates_test {
namespace {

// Sizes past the manifest's "size" or the ceiling stop the download as they stream; a manifest that asks
// for more than the ceiling is refused at the check.
TEST_F(UpdaterPeers, APackagePastItsBoundIsRefusedWhileItStreams) {
  const uint64_t size = package_.size();
  struct Case {
    const char* name;
    Json manifestSize;       // null: none given
    uint64_t ceiling;
    std::string refusal;     // the start of runAll's error; empty: installed
  };
  const std::string tooLarge = "download: the update package is larger than ";
  // For a package of 1000 bytes: a size of 999 stops the download at that bound, 1001 under a
  // ceiling of 1001 lets it finish and then fails on the mismatch, and 1001 under a ceiling of
  // 1000 already fails the check.
  const Case cases[] = {
      {"no size, within the ceiling", nullptr, size, ""},
      {"its own size", size, size, ""},
      {"no size, past the ceiling", nullptr, size - 1, tooLarge + std::to_string(size - 1) + " bytes"},
      {"a size one short", size - 1, size, tooLarge + std::to_string(size - 1) + " bytes"},
      {"a size one over", size + 1, size + 1,
       "download: the update package was refused: the package is not the size its manifest gives"},
      {"a size past the ceiling", size + 1, size,
       "check: the update manifest is not valid: \"size\" is larger than " + std::to_string(size)},
      {"a size that is not a count", -1, size, "check: the update manifest is not valid: \"size\" is not a byte count"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // An earlier case may have installed the package, so each one starts again from the old
    // program.
    writeFile(program_, readFile("/bin/false"), 0755);
    const std::string name = "sized" + std::to_string(i);
    auto endpoint = publish(name, "1.0.2", package_, *keys_);
    // The package signature does not cover the manifest, so the size can be added after signing.
    if (!c.manifestSize.is_null()) {
      Json manifest = Json::parse(readFile(peers_->served(name + ".json")));
      manifest["size"] = c.manifestSize;
      writeFile(peers_->served(name + ".json"), manifest.dump());
    }
    auto settings = this->settings(endpoint);
    settings.maxPackageBytes = c.ceiling;
    webview::Updater updater(settings);
    auto error = runAll(updater);
    if (c.refusal.empty()) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(readFile(program_), package_);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(c.refusal)) << *error;
    EXPECT_NE(readFile(program_), package_);
    EXPECT_TRUE(std::filesystem::is_empty(bench_.path("cache/updates"))) << "nothing of it is kept";
  }
}

// A package of 96 MiB is checked as it is copied over the executable: the process does not grow by it.
TEST_F(UpdaterPeers, AGreatPackageIsCheckedWithoutBeingHeldInMemory) {
  std::string great(96u << 20, '\0');
  // Writes the block number into the first byte of each 4096-byte block, cut to eight bits: offset
  // 8192 gets 2, and block 256 gets 0 again.
  for (size_t i = 0; i < great.size(); i += 4096) great[i] = static_cast<char>(i >> 12);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "signed whole" : "signed prehashed");
    writeFile(program_, readFile("/bin/false"), 0755);
    std::string signedFile = bench_.path("great.signed");
    writeFile(signedFile, great);
    writeFile(peers_->served("great"), great);
    Json manifest = {{"version", "1.0.2"}, {"url", peers_->url("great")},
                     {"signature", base64(signFile(*keys_, signedFile, legacy))}};
    writeFile(peers_->served("great.json"), manifest.dump());
    auto updater = this->updater(peers_->url("great.json"));
    auto checked = updater.check();
    ASSERT_TRUE(std::holds_alternative<std::optional<webview::Update>>(checked));
    ASSERT_EQ(updater.download([](const Json&) {}), std::nullopt);
    // Taken after the download, with the test's own copy of the package already in memory, so only
    // growth during install is measured.
    const size_t before = test::residentBytes();
    size_t peak = before;
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak, test::residentBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto error = updater.install();
    // Must come before join, or the watcher loops for ever. This thread reads peak only after
    // join, so it needs no lock. A fatal assertion before join would destroy a joinable thread and
    // end the process.
    done = true;
    watch.join();
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(std::filesystem::file_size(program_), great.size());
    // Only the prehashed form is held to 20 MiB: a plain Ed25519 signature is over the package
    // itself, not over a hash of it.
    if (!legacy) EXPECT_LT(peak - before, 20u << 20) << "resident growth while installing";
  }
}

// A manifest server that sends a byte every 0.9 s never trips the read timeout; the check's own time
// limit ends it.
TEST_F(UpdaterPeers, ASlowManifestEndsTheCheckAtItsTimeLimit) {
  auto settings = this->settings(peers_->url("drip/latest.json"));
  settings.checkTime = std::chrono::milliseconds(2500);
  webview::Updater updater(settings);
  const auto start = std::chrono::steady_clock::now();
  auto checked = updater.check();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<std::string>(checked));
  EXPECT_EQ(std::get<std::string>(checked), "the update check took longer than 2500 ms");
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrin::updates_test
