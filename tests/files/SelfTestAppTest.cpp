// The files module of a self-test run: this process is started as one, with its report in a folder
// of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "files/access.h"
#include "self_test/request.h"
#include "support/TempDir.h"

namespace tavrin::files_test {
namespace {

using webview::Json;

// Prepares the process as a self-test run and checks what the files module sets up for it. The
// environment points the home, the XDG folders and the report path into one temporary folder
// before any test runs. The test then builds an application, looks at its state, scope and
// authority, and calls the module's commands directly. Every expected path is built from the same
// temporary folder, which exists only between SetUp and TearDown.
class SelfTestRun : public testing::Environment {
 public:
  void SetUp() override {
    temp_ = std::make_unique<TempDir>();
    setenv("HOME", temp_->dir().c_str(), 1);
    setenv("XDG_DATA_HOME", (temp_->dir() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp_->dir() + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (temp_->dir() + "/cache").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    // Through a link, so that the folder's canonical form differs from the report's path.
    std::filesystem::create_directories(temp_->dir() + "/real/run");
    std::filesystem::create_directory_symlink(temp_->dir() + "/real", temp_->dir() + "/linked");
    setenv("TAVRIN_DESKTOP_SELF_TEST", (temp_->dir() + "/linked/run/report.json").c_str(), 1);
  }
  void TearDown() override { temp_.reset(); }
  static std::string dir() { return temp_->dir(); }

 private:
  // Static so that a test can reach the folder through dir() without holding the environment
  // object.
  static inline std::unique_ptr<TempDir> temp_;
};

// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it.
const testing::Environment* const kSelfTestRun = testing::AddGlobalTestEnvironment(new SelfTestRun);

struct Answer {
  // Tells a command that never replied apart from one that replied with an error.
  bool answered = false;
  bool ok = false;
  Json value;
};

// Calls the command function itself rather than going through the application's dispatch. It does
// not wait, so the callers read the answer right away and count on the command replying before it
// returns. The reply shares ownership of the answer and can safely outlive this call.
std::shared_ptr<Answer> call(webview::App& app, void (*command)(webview::Invoke&), const std::string& name, Json args) {
  auto answer = std::make_shared<Answer>();
  auto link = std::make_shared<webview::WebviewLink>();
  link->label = "main";
  webview::Invoke invoke{name, Json::parse(args.dump()), {}, link, &app,
                         webview::Reply([answer](webview::ReplyKind kind, std::string text) {
                           answer->answered = true;
                           answer->ok = kind != webview::ReplyKind::Error;
                           // The text must be JSON, for an error as well; anything else makes the
                           // parser throw.
                           answer->value = Json::parse(text);
                         }),
                         {}};
  command(invoke);
  return answer;
}

TEST(FilesSelfTestApp, TheFolderBesideTheReportIsReadyAllowedAndCoveredAndItsCommandsAnswer) {
  // Asserted first, because the checks below make sense only if the process counts as a self-test
  // run.
  ASSERT_TRUE(shell::self_test::request());
  webview::Builder builder;
  builder = shell::files::register_(std::move(builder));
  auto app = builder.build(context::build(context::webAssets()));
  // The report was named through "linked", but the canonical folder under "real" is expected
  // everywhere below.
  std::string files = SelfTestRun::dir() + "/real/run/files";

  auto managed = app->state<shell::files::SelfTestFilesDir>();
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->dir, std::optional<std::string>(files));
  EXPECT_TRUE(std::filesystem::is_directory(files));
  // Neither name exists; the check covers depth and a leading dot at once.
  EXPECT_TRUE(app->fsScope().isAllowed(files + "/any/.thing"));
  EXPECT_EQ(app->authority().runtimeCapabilities(), std::vector<std::string>{"files-hidden-entries-0"});
  // A grant separate from the scope above: this one belongs to the read command as called from
  // "main".
  EXPECT_EQ(app->authority().commandScope("plugin:fs|read_file", "main").allow, (std::vector<Json>{{{"path", files + "/**"}}}));

  auto dir = call(*app, shell::files::self_test_files_dir_command, "self_test_files_dir", Json::object());
  ASSERT_TRUE(dir->answered);
  EXPECT_TRUE(dir->ok);
  EXPECT_EQ(dir->value, files);
  // The second round finds the folder already there and must give the same answer.
  for (int round = 0; round < 2; ++round) {
    auto made = call(*app, shell::files::self_test_local_folder_command, "self_test_local_folder", {{"name", "alpha"}});
    ASSERT_TRUE(made->answered);
    EXPECT_TRUE(made->ok);
    EXPECT_EQ(made->value, files + "/alpha");
  }
  EXPECT_EQ(TempDir::read(files + "/alpha/.hidden/c.txt"), "c");
  EXPECT_EQ(TempDir::read(files + "/alpha/.gitignore"), "ignored/");
  // ".." would name the parent of the files folder, so it must be refused as a name.
  auto refused = call(*app, shell::files::self_test_local_folder_command, "self_test_local_folder", {{"name", ".."}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, ".. is not a plain folder name");
}

}  // namespace
}  // namespace tavrin::files_test
