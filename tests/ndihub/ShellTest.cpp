// The NDI plug-ins in the assembled shell: whether NDI reception takes pictures follows the player's saved
// preview setting, which must exist by the time the NDI set-ups run.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "frames/registry.h"
#include "lib.h"
#include "ndi/ndi.h"
#include "ndi/plugin.h"
#include "ndi_send/send.h"
#include "player/player.h"

namespace ndihub_shell_test {
namespace {

namespace shell = tavrin::shell;

// Gives each test its own tree for data, settings and cache, so none reads a setting that another
// saved. app_ stays null until the test calls assemble itself, because the saved setting has to be
// chosen before the app is built.
class NdiInTheShell : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/tavrin-ndihub-XXXXXX";
    temp_ = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (temp_ / "cache").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  }
  void TearDown() override {
    // The app goes first, so that it is gone before its folders are. The error_code overload keeps
    // a failed removal from throwing out of the tear-down.
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }

  void assemble(std::optional<bool> saved_preview) {
    auto context = tavrin::context::build(tavrin::context::webAssets());
    if (saved_preview) {
      // The folder is named after the built context's identifier, so the file can only be written
      // between building the context and building the app.
      auto folder = temp_ / "config" / context.config.identifier;
      std::filesystem::create_directories(folder);
      // The temporary stream closes at the end of this statement, so the text is written out
      // before the set-ups run.
      std::ofstream(folder / "native-preview.json") << (*saved_preview ? R"({"enabled":true})" : R"({"enabled":false})");
    }
    app_ = shell::assemble(tavrin::webview::Builder()).build(std::move(context));
  }

  std::filesystem::path temp_;
  std::unique_ptr<tavrin::webview::App> app_;
};

TEST_F(NdiInTheShell, ThePreviewOnTakesPictures) {
  assemble(std::nullopt);  // the preview is on unless saved off
  ASSERT_TRUE(shell::player::owns_previews(*app_));
  auto ndi = app_->state<shell::ndi::Ndi>();
  ASSERT_NE(ndi, nullptr);
  EXPECT_FALSE(ndi->audio_only()) << "the player's state must exist when NDI sets up";
  EXPECT_TRUE(shell::frames::Registry::process().source_kind("ndi"));
  EXPECT_NE(app_->state<shell::ndi_send::NdiSend>(), nullptr);
  EXPECT_NE(shell::frames::Registry::process().publish_target("ndi"), nullptr);
}

TEST_F(NdiInTheShell, ThePreviewSavedOffMakesReceptionSoundOnly) {
  assemble(false);
  ASSERT_FALSE(shell::player::owns_previews(*app_));
  auto ndi = app_->state<shell::ndi::Ndi>();
  ASSERT_NE(ndi, nullptr);
  EXPECT_TRUE(ndi->audio_only());
}

TEST(NdiSelfTestRequirement, OnlyExactlyRequired) {
  struct Case {
    const char* value;
    bool required;
  };
  for (const auto& c : {Case{nullptr, false}, Case{"required", true}, Case{"Required", false}, Case{"required ", false},
                        Case{"", false}}) {
    // A null value stands for an unset variable, which setenv cannot express and which differs
    // from the empty string tested last.
    if (c.value) {
      setenv("TAVRIN_DESKTOP_SELF_TEST_NDI", c.value, 1);
    } else {
      unsetenv("TAVRIN_DESKTOP_SELF_TEST_NDI");
    }
    EXPECT_EQ(shell::ndi::self_test_required(), c.required) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TAVRIN_DESKTOP_SELF_TEST_NDI");
}

}  // namespace
}  // namespace ndihub_shell_test
