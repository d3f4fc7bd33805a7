// The file-access plugins in a real application under Xvfb: the fs plugin bounded by the scope and the
// grants, GTK's file chooser answered in this process, and the scope kept across a restart.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "files/access.h"
#include "files/download.h"
#include "support/AppCalls.h"
#include "webview/PersistedScope.h"

namespace tavrin::files_test {
namespace {

using webview::Json;

// The first file chooser that the application shows, once it is mapped.
GtkFileChooser* shownChooser() {
  // GTK hands out a new list here, but its windows still belong to GTK.
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    // The mapped check leaves out a dialog that exists but is not on screen. Null therefore means
    // that no chooser is shown, which is what the tests poll for and what accept() reads as the
    // click having been taken.
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
      found = GTK_FILE_CHOOSER(item->data);
    }
  }
  // Only the list is freed, not the windows in it.
  g_list_free(windows);
  return found;
}

// Each test works in its own folder below the shared home. SetUp does not build the application,
// so a test can plant files first, and a second build() within a test stands for a restart.
class FilesApp : public testing::Test, public AppCalls {
 protected:
  void SetUp() override {
    work_ = FilesHome::home() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    // The application ends before its files go. The call two steps down finds app_ empty and
    // builds a new one, just to learn where the saved scope lies.
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
    // The home is shared between the tests, so a saved scope left here would hand this test's
    // grants to the next application.
    std::filesystem::remove(webview::persistedScopeFile(dataFolderProbe()), ignored);
  }

  // Gives the current application, building one when there is none. The reference holds only until
  // app_ is reset or built again.
  const webview::App& dataFolderProbe() {
    if (!app_) build();
    return *app_;
  }

  // Runs the main loop until the chooser reports exactly this path. A click before that could
  // accept no name or an older one.
  void waitForChoice(GtkFileChooser* chooser, const std::string& path) {
    runUntil([&] {
      // The name is null while nothing is chosen and otherwise a new string, so each poll has to
      // free it; g_free takes null as well.
      gchar* name = gtk_file_chooser_get_filename(chooser);
      bool ready = name != nullptr && path == name;
      g_free(name);
      return ready;
    });
  }

  // Clicks the chooser's accept button until the chooser takes it: it holds back a click that comes
  // before its own queries of the folder are done.
  void accept(GtkFileChooser* chooser) {
    // One deadline covers all the clicks together, on the monotonic clock, so a change of the
    // system time does not move it.
    gint64 end = g_get_monotonic_time() + kGiveUpMicros;
    // Once the dialog is gone its pointer is only compared, not followed: the response is sent
    // right after this comparison found it still shown.
    while (shownChooser() == chooser) {
      // A fatal assertion returns from this helper only; the calling test goes on to its next
      // statement.
      ASSERT_LT(g_get_monotonic_time(), end) << "the chooser never took the click";
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
      // Up to 100 rounds with a sleep of 1 ms give the chooser about a tenth of a second before
      // the next click. The iteration does not block, so a quiet main loop cannot hold the test
      // past the deadline.
      for (int i = 0; i < 100 && shownChooser() == chooser; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
      }
    }
  }

  // Absolute and without a slash at the end; the tests append "/name" to it.
  std::string work_;
};

TEST_F(FilesApp, NothingIsReadableUntilAFolderIsGrantedAndDenialsWinOverTheGrant) {
  std::string home = FilesHome::home();
  std::string note = work_ + "/note.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // command reads it.
  std::ofstream(note) << "hello";
  std::filesystem::create_directories(home + "/.ssh");
  std::ofstream(home + "/.ssh/id") << "secret";
  std::filesystem::create_directories(home + "/.config/gcloud");
  std::ofstream(home + "/.config/gcloud/token") << "secret";
  build();

  // The note already exists, so this refusal comes from the scope and not from a missing file.
  auto read = run("plugin:fs|read_file", {{"path", note}});
  EXPECT_EQ(read, std::make_pair(false, Json("forbidden path: " + note)));
  EXPECT_EQ(app_->authority().runtimeCapabilities(), std::vector<std::string>{});

  // An empty optional means that the grant was taken. The flag makes it recursive, without which
  // the note in the test's own folder below the home would stay out of reach.
  ASSERT_EQ(app_->fsScope().allowDirectory(home, true), std::nullopt);
  // The grant itself brings in the capability; the list was empty just before.
  EXPECT_EQ(app_->authority().runtimeCapabilities(), std::vector<std::string>{"files-hidden-entries-0"});
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", note}}), std::make_pair(true, Json("hello")));
  // A hidden entry of the granted home is readable; the denied folders and the data folder are not.
  std::ofstream(home + "/.profile-test") << "p";
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", home + "/.profile-test"}}), std::make_pair(true, Json("p")));
  // The data folder gets a real file, so that the refusals below cannot be mistaken for missing
  // entries.
  std::string data = app_->folders().data;
  std::filesystem::create_directories(data);
  std::ofstream(data + "/state.json") << "{}";
  ASSERT_EQ(app_->fsScope().allowFile(work_ + "/picked.txt"), std::nullopt);  // writes the persisted scope
  for (const std::string& path : {home + "/.ssh/id", home + "/.config/gcloud/token", data + "/state.json",
                                  webview::persistedScopeFile(*app_), data}) {
    // The same path is tried twice: exists has to fail as well, rather than answer true or false,
    // or a page could learn which denied files are there.
    EXPECT_EQ(run("plugin:fs|read_file", {{"path", path}}), std::make_pair(false, Json("forbidden path: " + path)));
    EXPECT_FALSE(run("plugin:fs|exists", {{"path", path}}).first) << path;
  }
  EXPECT_EQ(run("plugin:fs|read_dir", {{"path", home + "/.ssh"}}).first, false);
}

// The steps build on each other: x.txt is written as "hi", moved to y.txt and extended to "hi!",
// and then the folder it came from is removed.
TEST_F(FilesApp, TheFsCommandsWorkInsideTheScopeOnly) {
  build();
  std::string dir = work_ + "/project";
  std::filesystem::create_directories(dir);
  // Only project is granted; its sibling, outside, is not.
  ASSERT_EQ(app_->fsScope().allowDirectory(dir, true), std::nullopt);
  std::string outside = work_ + "/outside";
  std::filesystem::create_directories(outside);

  EXPECT_EQ(run("plugin:fs|mkdir", {{"path", dir + "/a/b"}, {"options", {{"recursive", true}}}}), std::make_pair(true, Json()));
  // 104 and 105 are the bytes of "hi", hence the size of 2 in the stat answer below.
  EXPECT_EQ(run("plugin:fs|write_file", {{"path", dir + "/a/b/x.txt"}, {"data", {104, 105}}}), std::make_pair(true, Json()));
  // The raw form, as the page sends large files.
  std::string encoded = dir + "/a/raw%20file.bin";
  // Path and options travel percent-encoded beside the raw body: %20 is the space in the file's
  // name, and the options decode to {"append":true}. The file does not exist yet, so append has to
  // create it.
  auto raw = wait(call("plugin:fs|write_file", Json(), {{"path", encoded}, {"options", "%7B%22append%22%3Atrue%7D"}},
                       webview::Bytes{1, 2, 3}));
  EXPECT_EQ(raw, std::make_pair(true, Json()));
  EXPECT_EQ(TempDir::read(dir + "/a/raw file.bin"), std::string("\1\2\3"));
  EXPECT_EQ(run("plugin:fs|exists", {{"path", dir + "/a/b/x.txt"}}), std::make_pair(true, Json(true)));
  auto stat = run("plugin:fs|stat", {{"path", dir + "/a/b/x.txt"}});
  ASSERT_TRUE(stat.first);
  EXPECT_EQ(stat.second["size"], 2);
  EXPECT_EQ(stat.second["isFile"], true);
  // JSON arrays compare in order, so "b" has to come before "raw file.bin".
  EXPECT_EQ(run("plugin:fs|read_dir", {{"path", dir + "/a"}}),
            std::make_pair(true, Json::parse(R"([{"name":"b","isDirectory":true,"isFile":false,"isSymlink":false},
                                                {"name":"raw file.bin","isDirectory":false,"isFile":true,"isSymlink":false}])")));
  EXPECT_EQ(run("plugin:fs|rename", {{"oldPath", dir + "/a/b/x.txt"}, {"newPath", dir + "/y.txt"}}), std::make_pair(true, Json()));
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", dir + "/y.txt"}}), std::make_pair(true, Json("hi")));
  // The answer is the handle that the write below passes back as rid.
  auto opened = run("plugin:fs|open", {{"path", dir + "/y.txt"}, {"options", {{"append", true}}}});
  ASSERT_TRUE(opened.first) << opened.second;
  // The write answers with the number of bytes taken: one, 33, which is "!".
  EXPECT_EQ(run("plugin:fs|write", {{"rid", opened.second}, {"data", {33}}}), std::make_pair(true, Json(1)));
  EXPECT_EQ(TempDir::read(dir + "/y.txt"), "hi!");
  EXPECT_EQ(run("plugin:fs|remove", {{"path", dir + "/a"}, {"options", {{"recursive", true}}}}), std::make_pair(true, Json()));
  EXPECT_FALSE(std::filesystem::exists(dir + "/a"));

  // Out of the scope: refused before anything is touched, also through a link or "..".
  std::filesystem::create_symlink(outside, dir + "/door");
  // Three spellings of one folder. The last two begin with the granted folder's own path, so
  // comparing text alone would let them through; the refusal still names the path as the page
  // wrote it.
  for (const std::string& path : {outside + "/new.txt", dir + "/door/new.txt", dir + "/../outside/new.txt"}) {
    EXPECT_EQ(run("plugin:fs|write_file", {{"path", path}, {"data", {1}}}), std::make_pair(false, Json("forbidden path: " + path)));
  }
  // Both ends of a rename have to be in scope. The checks at the end show that the source stayed
  // and nothing arrived outside.
  EXPECT_EQ(run("plugin:fs|rename", {{"oldPath", dir + "/y.txt"}, {"newPath", outside + "/y.txt"}}).first, false);
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", "relative.txt"}}), std::make_pair(false, Json("the path must be absolute: relative.txt")));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_TRUE(std::filesystem::exists(dir + "/y.txt"));
}

TEST_F(FilesApp, AFolderGrantedInOneRunIsInScopeWithItsHiddenEntriesAfterARestart) {
  build();
  std::string kept = work_ + "/kept";
  std::filesystem::create_directories(kept);
  std::ofstream(kept + "/.hidden") << "h";
  ASSERT_EQ(app_->fsScope().allowDirectory(kept, true), std::nullopt);
  std::string file = webview::persistedScopeFile(*app_);
  struct stat info {};
  // Nothing runs between the grant and this check, so the file has to be written by the time
  // allowDirectory returns.
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write the list of grants.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The grant is not repeated after this restart, so what follows can only come from the saved
  // file.
  build();
  EXPECT_TRUE(app_->fsScope().isAllowed(kept + "/.hidden"));
  EXPECT_EQ(app_->authority().runtimeCapabilities(), std::vector<std::string>{"files-hidden-entries-0"});
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", kept + "/.hidden"}}), std::make_pair(true, Json("h")));
  EXPECT_EQ(app_->authority().commandScope("plugin:fs|read_file", "main").allow,
            (std::vector<Json>{{{"path", kept + "/**"}}}));
}

TEST_F(FilesApp, TheFileChooserIsAnsweredAndItsPicksLandInTheScope) {
  build();
  std::string folder = work_ + "/chosen";
  std::filesystem::create_directories(folder + "/deep");
  std::ofstream(folder + "/deep/.x") << "x";
  std::string saved = work_ + "/export.wav";

  // Started with call and not run: the answer comes only after the dialog is answered further
  // down, so waiting here would never end.
  auto save = call("plugin:dialog|save", {{"options", {{"title", "Export"}, {"defaultPath", work_}}}});
  GtkFileChooser* chooser = nullptr;
  runUntil([&] { return (chooser = shownChooser()) != nullptr; });
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Export");
  // Checked before the pick, so that the later check shows the pick itself made the grant.
  EXPECT_FALSE(app_->fsScope().isAllowed(saved));
  gtk_file_chooser_set_current_folder(chooser, work_.c_str());
  gtk_file_chooser_set_current_name(chooser, "export.wav");
  // The chooser takes a folder in over the main loop; the user's click comes once it shows the name.
  waitForChoice(chooser, saved);
  accept(chooser);
  EXPECT_EQ(wait(save), std::make_pair(true, Json(saved)));
  EXPECT_TRUE(app_->fsScope().isAllowed(saved));
  // Saving grants the one file and not the folder around it.
  EXPECT_FALSE(app_->fsScope().isAllowed(work_ + "/other.wav"));

  auto open = call("plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true}}}});
  runUntil([&] { return (chooser = shownChooser()) != nullptr; });
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // Untitled, the chooser says what it chooses rather than the program's name.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose a folder");
  ASSERT_TRUE(gtk_file_chooser_set_filename(chooser, folder.c_str()));
  waitForChoice(chooser, folder);
  accept(chooser);
  EXPECT_EQ(wait(open), std::make_pair(true, Json(folder)));
  // The file is hidden and one folder further down, so it needs both the recursive grant and the
  // hidden entries.
  EXPECT_TRUE(app_->fsScope().isAllowed(folder + "/deep/.x"));
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", folder + "/deep/.x"}}), std::make_pair(true, Json("x")));

  auto cancelled = call("plugin:dialog|open", Json::object());
  runUntil([&] { return (chooser = shownChooser()) != nullptr; });
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Choose a file");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // Cancelling is no error: the call succeeds with null.
  EXPECT_EQ(wait(cancelled), std::make_pair(true, Json()));
}

TEST_F(FilesApp, TheCommandsOfTheModuleAnswerThroughTheApplication) {
  build();
  // This process was started without a self-test request.
  auto dir = app_->state<shell::files::SelfTestFilesDir>();
  ASSERT_TRUE(dir);
  // The state is there in an ordinary run too, only with no folder in it.
  EXPECT_EQ(dir->dir, std::nullopt);

  std::string picked = work_ + "/picked";
  std::filesystem::create_directories(picked);
  // Only song.txt is allowed, so other.txt beside it is what gets refused below.
  ASSERT_EQ(app_->fsScope().allowFile(picked + "/song.txt"), std::nullopt);
  EXPECT_EQ(shell::files::app_data_dirs(*app_), (std::vector<std::string>{app_->folders().data, app_->folders().localData}));
  // Refused before any request: the address is not https, the target was not picked.
  auto link = std::make_shared<webview::WebviewLink>();
  link->label = "main";
  auto answer = std::make_shared<Answer>();
  // The invocation is put together by hand to call the command function directly. The reply holds
  // its own share of the answer, which therefore outlives whichever side finishes first.
  webview::Invoke invoke{"files_download", Json{{"url", "https://127.0.0.1:1/x"}, {"path", picked + "/other.txt"}}, {}, link,
                         app_.get(), webview::Reply([answer](webview::ReplyKind kind, std::string text) {
                           std::lock_guard lock(answer->mutex);
                           answer->answered = true;
                           answer->ok = kind != webview::ReplyKind::Error;
                           answer->body = std::move(text);
                         }),
                         {}};
  shell::files::files_download_command(invoke);
  EXPECT_EQ(wait(answer), std::make_pair(false, Json(picked + "/other.txt was not picked in a save dialog")));
}

}  // namespace
}  // namespace tavrin::files_test
