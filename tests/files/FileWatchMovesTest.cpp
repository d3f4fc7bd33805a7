// Another program moves watched folders into a denied folder, out of the home and elsewhere in the scope:
// the watch follows where it may, stops and says so where it may not, and never tells a name from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/HomeTree.h"
#include "support/TempDir.h"
#include "webview/FsAccess.h"
#include "webview/FsWatch.h"

namespace tavrin::trust_test {
namespace {

using files_test::HomeTree;
using files_test::TempDir;
using webview::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixture that records each change a watch reports and lets a test wait for one. The callback uses
// this fixture's members, so a watch has to end before them; the tests keep it in a local
// variable, which is destroyed when the test body returns.
class TrustWatch : public testing::Test {
 protected:
  void SetUp() override {
    tree_ = HomeTree{temp_.path("home"), temp_.path("outside"), temp_.path("home/.local/share/app")};
    tree_.plant();
    scope_ = tree_.grantedScope();
    home_ = tree_.home;
  }

  // A watch as the plugin makes it: judged by the scope as it is at each change.
  std::unique_ptr<webview::FsWatch> watch(const std::string& path, bool recursive) {
    const webview::FsJudge judge{*scope_, {}};
    // The callback stores the change under mutex_ before it notifies, so a waiting test finds it
    // when it wakes. The last function asks the live judge about each path it is handed, so a
    // later forbid counts without making a new watch.
    auto made = std::make_unique<webview::FsWatch>(
        [this](const Json& change) {
          std::lock_guard lock(mutex_);
          changes_.push_back(change);
          wake_.notify_all();
          return true;
        },
        [] { return true; }, recursive,
        [reach = webview::fsLiveJudgeOf(judge)](const std::string& seen) { return reach.allows(seen); });
    // The path is added before the watch starts. This is an EXPECT because an ASSERT cannot be
    // used in a function that returns a value.
    EXPECT_EQ(made->add(path, true), std::nullopt);
    made->start();
    return made;
  }

  // Looks through everything recorded so far, so a change that came before the call counts too,
  // and neither order nor extra changes matter. The limit is only a ceiling: the wait returns as
  // soon as the change is there.
  bool seen(const Json& change, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit,
                          [&] { return std::find(changes_.begin(), changes_.end(), change) != changes_.end(); });
  }
  static Json change(const std::string& type, std::vector<std::string> paths) {
    return Json{{"type", type}, {"paths", paths}};
  }
  // Changes are compared whole, so a plain "remove" without the "watch" key does not match a
  // "remove" that says "stopped".
  static Json watchChange(const std::string& type, std::vector<std::string> paths, const std::string& watch) {
    return Json{{"type", type}, {"paths", paths}, {"watch", watch}};
  }

  // Every path the page was told, each of which the scope allows now.
  void expectNothingFrom(const std::vector<std::string>& places) {
    std::lock_guard lock(mutex_);
    for (const auto& told : changes_) {
      for (const auto& path : told["paths"]) {
        EXPECT_TRUE(scope_->isAllowedCanonical(path.get<std::string>())) << told;
        // find() gives 0 only when the path begins with the place. A place ending in a slash
        // therefore still lets the folder's own name through: with "/w/sub/", "/w/sub" passes and
        // "/w/sub/id_new" fails.
        for (const auto& place : places) EXPECT_NE(path.get<std::string>().find(place), 0u) << told;
      }
    }
  }

  TempDir temp_;
  HomeTree tree_;
  std::unique_ptr<webview::FsScope> scope_;
  std::string home_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Json> changes_;
};

TEST_F(TrustWatch, FoldersMovedOutOfReachStopAndTellNothingMoreAndTheRestGoesOn) {
  temp_.make("home/w/sub");
  temp_.make("home/w/keep");
  auto watching = watch(home_ + "/w", true);

  // Into a denied folder, then written there under the folder's new name.
  fs::rename(home_ + "/w/sub", home_ + "/.ssh/sub");
  // Waiting for the stop first means the file below is written when the watch has already let the
  // folder go.
  EXPECT_TRUE(seen(watchChange("remove", {home_ + "/w/sub"}, "stopped")));
  temp_.write("home/.ssh/sub/id_new", "key");
  // Out of the home.
  temp_.make("home/w/away");
  // The new folder has to be reported before it is moved, or the move could overtake the watch's
  // learning of it.
  ASSERT_TRUE(seen(change("create", {home_ + "/w/away"})));
  fs::rename(home_ + "/w/away", tree_.outside + "/away");
  EXPECT_TRUE(seen(watchChange("remove", {home_ + "/w/away"}, "stopped")));
  temp_.write("outside/away/o.txt", "o");
  // Within the watched folder: followed, and told under its new name.
  temp_.make("home/w/in");
  ASSERT_TRUE(seen(change("create", {home_ + "/w/in"})));
  fs::rename(home_ + "/w/in", home_ + "/w/keep/in");
  EXPECT_TRUE(seen(watchChange("rename", {home_ + "/w/in", home_ + "/w/keep/in"}, "moved")));
  temp_.write("home/w/keep/in/f.txt", "f");
  EXPECT_TRUE(seen(change("create", {home_ + "/w/keep/in/f.txt"})));

  // Taken before the write, so the measured time covers the whole way from the write to the
  // report: after two stops and one move the watch still has to answer within two seconds.
  const auto written = std::chrono::steady_clock::now();
  temp_.write("home/w/keep/last.txt", "l");
  EXPECT_TRUE(seen(change("create", {home_ + "/w/keep/last.txt"}), 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - written, 2s);
  // The old folder names carry a slash because the names themselves were rightly told in the
  // "remove" and "rename" changes; only paths below them would be wrong.
  expectNothingFrom({home_ + "/.ssh", tree_.outside, home_ + "/w/sub/", home_ + "/w/away/", home_ + "/w/in/"});
}

TEST_F(TrustWatch, AWatchedPathFollowsItsFolderInsideTheScopeAndEndsWhenItLeaves) {
  temp_.make("home/t");
  auto watching = watch(home_ + "/t", false);
  fs::rename(home_ + "/t", home_ + "/proj/t");
  // Each move is awaited before the next, so every report names the step just made: t to proj/t,
  // then proj/t to moved-t.
  EXPECT_TRUE(seen(watchChange("rename", {home_ + "/t", home_ + "/proj/t"}, "moved")));
  temp_.write("home/proj/t/x.txt", "x");
  EXPECT_TRUE(seen(change("create", {home_ + "/proj/t/x.txt"})));
  fs::rename(home_ + "/proj/t", home_ + "/moved-t");
  // Still in the home: followed.
  EXPECT_TRUE(seen(watchChange("rename", {home_ + "/proj/t", home_ + "/moved-t"}, "moved")));
  fs::rename(home_ + "/moved-t", home_ + "/.ssh/t");
  EXPECT_TRUE(seen(watchChange("remove", {home_ + "/moved-t"}, "stopped")));
  temp_.write("home/.ssh/t/y.txt", "y");
  // The "stopped" report and finished() are separate signals, so the test polls with its own
  // deadline instead of expecting both at once.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!watching->finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watching->finished()) << "nothing is left to watch";
  expectNothingFrom({home_ + "/.ssh"});
}

TEST_F(TrustWatch, AFolderForbiddenAfterTheWatchBeganIsToldNoMore) {
  temp_.make("home/p/private");
  auto watching = watch(home_ + "/p", true);
  temp_.write("home/p/private/before.txt", "b");
  // Proves that the private folder really was watched, so its later silence comes from the forbid.
  ASSERT_TRUE(seen(change("create", {home_ + "/p/private/before.txt"})));
  ASSERT_EQ(scope_->forbidDirectory(home_ + "/p/private", true), std::nullopt);
  temp_.write("home/p/private/after.txt", "a");
  // Written after the forbidden file as a marker: once ok.txt has been told, the record is
  // searched for after.txt.
  temp_.write("home/p/ok.txt", "o");
  EXPECT_TRUE(seen(change("create", {home_ + "/p/ok.txt"})));
  // The watch is still running and may add changes, so the record is read under the lock.
  std::lock_guard lock(mutex_);
  for (const auto& told : changes_) EXPECT_NE(told["paths"][0], home_ + "/p/private/after.txt") << told;
}

}  // namespace
}  // namespace tavrin::trust_test
