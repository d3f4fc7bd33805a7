#pragma once
// A script host with the full installer table and an export folder of its own under the system's temporary
// folder; `dir` in the program names that folder. Results of program code read as "ok <value>" or as
// "<ErrorClass>: <message>".

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "media/PlayerExports.h"
#include "TestPaths.h"

namespace tavrin::player::testing {

namespace fs = std::filesystem;

inline fs::path exportTestRoot() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "-" + test->name();
  std::replace(name.begin(), name.end(), '/', '_');
  return fs::temp_directory_path() / ("tavrin-export-" + std::to_string(getpid()) + "-" + name);
}

inline std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a command and returns what it printed on its standard output.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

// The export read back by fixtures/peer.py: "png" through Pillow, "wav" through Python's wave.
inline std::string peer(const std::string& kind, const fs::path& file) {
  std::string command = TAVRIN_PYTHON3;
  command += " ";
  command += tavrin::test::testPath(TAVRIN_EXPORT_PEER);
  command += " " + kind + " '" + file.string() + "' 2>&1";
  return commandOutput(command);
}

class ExportRig {
 public:
  // `folder` false: the host names no export folder (no PlayerExports at all).
  explicit ExportRig(bool folder = true) : root_(exportTestRoot()) {
    fs::remove_all(root_);
    fs::create_directories(dir());
    HostConfig config;
    config.timeLimitMs = 5000;
    config.heapLimit = 256ull << 20;
    if (folder) {
      exports = std::make_shared<PlayerExports>(dir().string());
      config.exports = exports;
    }
    host = std::make_unique<HostHarness>(std::move(config));
    const HostResult started = host->start();
    EXPECT_FALSE(started) << started->message;
    run("globalThis.dir = '" + dir().string() + "';");
  }
  ~ExportRig() {
    host.reset();
    fs::remove_all(root_);
  }
  ExportRig(const ExportRig&) = delete;
  ExportRig& operator=(const ExportRig&) = delete;

  const fs::path& root() const { return root_; }
  fs::path dir() const { return root_ / "exports"; }

  void run(const std::string& code) {
    const HostResult failure = host->run(code);
    ASSERT_FALSE(failure) << failure->message << "\n in: " << code;
  }

  // "ok " + String(value) of the expression, or the class and message of what it threw.
  std::string outcome(const std::string& expression) {
    return host->text("(() => { try { return 'ok ' + String(" + expression +
                      "); } catch (e) { return (e && e.constructor ? e.constructor.name : typeof e) + ': ' + "
                      "(e && e.message !== undefined ? e.message : String(e)); } })()");
  }

  // The folder's entries, sorted, links and folders included.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  bool partialLeft() const {
    for (const auto& name : listing())
      if (name.rfind(".partial-", 0) == 0) return true;
    return false;
  }

  std::shared_ptr<PlayerExports> exports;
  std::unique_ptr<HostHarness> host;

 private:
  fs::path root_;
};

}  // namespace tavrin::player::testing
