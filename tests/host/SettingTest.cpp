// The native-preview setting file: what reads as off, what a write leaves, and how a write fails.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ScriptedPlayer.h"
#include "player/player.h"
#include "player/setting.h"

namespace tavrin::host_test {
namespace {

namespace fs = std::filesystem;
namespace setting = shell::player::setting;
using shell::player::PlayerState;

// Gives each test a fresh folder, so a setting file left by one cannot be read by another.
class SettingFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/tavrin-setting-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeFile(const std::string& text) {
    // The stream closes at the end of the function, so the text is on file before the test reads
    // it.
    std::ofstream out(dir_ / setting::kFileName, std::ios::binary);
    out << text;
  }
  std::string readFile() {
    std::ifstream in(dir_ / setting::kFileName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Stands for one launch of the app: the saved value is read once, here, so a file must be
  // written before this call to affect the state.
  std::shared_ptr<PlayerState> stateFor(std::optional<fs::path> folder) {
    PlayerState::Init init;
    init.entry = &scriptedEntryPoints();
    init.settings_dir = folder;
    init.preview_saved = setting::read_saved(folder);
    return std::make_shared<PlayerState>(std::move(init));
  }

  fs::path dir_;
};

// Anything but one top-level "enabled" with the literal false leaves the preview on: a string, 0,
// another case of the key, a repeated key, text after the object or broken JSON.
TEST_F(SettingFile, OnlyAWellFormedFalseTurnsThePreviewOff) {
  struct Case {
    const char* text;
    bool saved;
  };
  const std::vector<Case> cases = {
      {R"({"enabled":false})", false},
      {" {\n \"enabled\" : false , \"other\": [1, {\"x\": null}] }\n", false},
      {R"({"other":true,"enabled":false})", false},
      {R"({"enabled":true})", true},
      {R"({"enabled":"false"})", true},
      {R"({"enabled":0})", true},
      {R"({"enabled":false,"enabled":false})", true},
      {R"({"enabled":false} x)", true},
      {R"({"enabled":false}{})", true},
      {R"([false])", true},
      {R"({"Enabled":false})", true},
      {"", true},
      {"{", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(c.text);
    EXPECT_EQ(setting::read_saved(dir_), c.saved);
  }
  // A missing file, a directory in the file's place and no folder at all each read as on.
  fs::remove(dir_ / setting::kFileName);
  EXPECT_TRUE(setting::read_saved(dir_));
  fs::create_directory(dir_ / setting::kFileName);
  EXPECT_TRUE(setting::read_saved(dir_));
  EXPECT_TRUE(setting::read_saved(std::nullopt));
}

TEST_F(SettingFile, TheStateReportsTheRunsValueAndTheSavedOne) {
  auto state = stateFor(std::nullopt);
  EXPECT_EQ(state->setting().to_json().dump(),
            R"({"isAvailable":true,"isEnabled":true,"isFailureForced":false,"isSaved":true})");
  writeFile(R"({"enabled":false})");
  auto off = stateFor(dir_);
  EXPECT_EQ(off->setting().to_json().dump(),
            R"({"isAvailable":true,"isEnabled":false,"isFailureForced":false,"isSaved":false})");
  ASSERT_TRUE(shell::player::set_setting(*off, true).ok());
  // The saved value follows at once; the run keeps its own until the next launch.
  EXPECT_EQ(off->setting().to_json().dump(),
            R"({"isAvailable":true,"isEnabled":false,"isFailureForced":false,"isSaved":true})");
  // A new state reads the file again, as the next launch would, and so picks up the value just
  // written.
  EXPECT_TRUE(stateFor(dir_)->setting().is_enabled);
}

TEST_F(SettingFile, AWriteLeavesExactlyTheTextAndNoTemporary) {
  // Neither folder exists yet, so the first write has to create both.
  auto state = stateFor(dir_ / "a" / "b");
  ASSERT_TRUE(shell::player::set_setting(*state, true).ok());
  const fs::path folder = dir_ / "a" / "b";
  // The text {"enabled":true} is 16 bytes, with no newline at the end; the false form below is 17.
  EXPECT_EQ(fs::file_size(folder / setting::kFileName), 16u);
  ASSERT_TRUE(shell::player::set_setting(*state, false).ok());
  std::ifstream in(folder / setting::kFileName, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"enabled":false})");
  EXPECT_EQ(text.size(), 17u);
  EXPECT_FALSE(fs::exists(folder / setting::kTemporaryName));
  EXPECT_FALSE(state->setting().is_saved);
}

TEST_F(SettingFile, AFailedWriteAnswersTheSystemsTextAndKeepsTheSavedValue) {
  auto state = stateFor(dir_);
  // A directory under the file's name makes the write fail, whoever runs the test, without
  // changing permissions.
  fs::create_directory(dir_ / setting::kFileName);
  auto failed = shell::player::set_setting(*state, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  // The state started without a file and so with true; the failed write of false must not change
  // it.
  EXPECT_TRUE(state->setting().is_saved);

  // A file where the folder should be.
  std::ofstream(dir_ / "plain") << "x";
  auto blocked = stateFor(dir_ / "plain" / "inner");
  auto notDir = shell::player::set_setting(*blocked, false);
  ASSERT_FALSE(notDir.ok());
  // Only the form of the message is checked, as the number depends on which step fails.
  EXPECT_NE(notDir.error().find(" (os error "), std::string::npos) << notDir.error();

  auto homeless = stateFor(std::nullopt);
  EXPECT_EQ(shell::player::set_setting(*homeless, false).error(), "the app has no configuration folder");
}

// Whichever writer comes last, the file and the value in memory must be from the same write.
TEST_F(SettingFile, OverlappingWritesEndWithTheFileAndTheSavedValueAgreeing) {
  auto state = stateFor(dir_);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      // Neighbouring threads write opposite values: in round 0 threads 0 and 2 write true, 1 and 3
      // false, and the next round swaps them.
      writers.emplace_back([&, i] { ASSERT_TRUE(shell::player::set_setting(*state, (i + round) % 2 == 0).ok()); });
    }
    for (auto& w : writers) w.join();
    const bool saved = state->setting().is_saved;
    // Read only after the joins. Comparing the whole text also catches a file mixed from two
    // writes.
    EXPECT_EQ(readFile(), saved ? R"({"enabled":true})" : R"({"enabled":false})");
  }
}

}  // namespace
}  // namespace tavrin::host_test
