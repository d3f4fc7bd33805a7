// Watches of files and folders: changes below a watched folder reach the page, links lead nowhere, and
// nothing of what the scope denies is watched or told.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "support/HomeTree.h"
#include "support/TempDir.h"
#include "webview/FsAccess.h"
#include "webview/FsWatch.h"

namespace tavrin::files_test {
namespace {

using webview::Json;

class FilesWatch : public testing::Test {
 protected:
  webview::FsWatch::Send collect() {
    return [this](const Json& change) {
      std::lock_guard lock(mutex_);
      changes_.push_back(change);
      wake_.notify_all();
      return true;
    };
  }

  // Waits, with a generous deadline, until a change of this kind for the path arrived.
  bool seen(const std::string& type, const std::string& path) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& change : changes_) {
        if (change["type"] == type && change["paths"] == Json::array({path})) return true;
      }
      return false;
    });
  }

  std::vector<Json> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  TempDir temp_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Json> changes_;
  std::atomic<bool> open_{true};
};

TEST_F(FilesWatch, ARecursiveWatchSeesChangesInOldAndNewFoldersButNotThroughLinks) {
  auto dir = temp_.make("songs/old");
  auto outside = temp_.make("outside");
  ASSERT_EQ(::symlink(outside.c_str(), temp_.path("songs/door").c_str()), 0);
  webview::FsWatch watch(collect(), [this] { return open_.load(); }, true);
  ASSERT_EQ(watch.add(temp_.path("songs"), true), std::nullopt);
  watch.start();

  temp_.write("songs/old/a.txt", "a");
  EXPECT_TRUE(seen("create", dir + "/a.txt"));
  temp_.make("songs/new");
  EXPECT_TRUE(seen("create", temp_.path("songs/new")));
  // The new folder is watched before its own change is told, so a file written now is seen.
  temp_.write("songs/new/b.txt", "b");
  EXPECT_TRUE(seen("create", temp_.path("songs/new/b.txt")));
  std::filesystem::remove(dir + "/a.txt");
  EXPECT_TRUE(seen("remove", dir + "/a.txt"));
  temp_.write("outside/secret.txt", "s");
  temp_.write("songs/old/last.txt", "l");
  EXPECT_TRUE(seen("create", dir + "/last.txt"));
  for (const auto& change : changes()) {
    EXPECT_EQ(change["paths"][0].get<std::string>().find(outside), std::string::npos) << change;
    EXPECT_EQ(change["paths"][0].get<std::string>().find("door/"), std::string::npos) << change;
  }
}

TEST_F(FilesWatch, AWatchOfAGrantedHomeTellsNothingOfItsDeniedFoldersOldOrNew) {
  HomeTree tree{temp_.path("home"), temp_.path("outside"), temp_.path("home/.local/share/app")};
  tree.plant();
  const auto scope = tree.grantedScope();
  const webview::FsJudge judge{*scope, {}};
  webview::FsWatch watch(collect(), [this] { return open_.load(); }, true,
                         [reach = webview::fsLiveJudgeOf(judge)](const std::string& path) {
                           return reach.allows(path);
                         });
  ASSERT_EQ(watch.add(tree.home, true), std::nullopt);
  watch.start();

  // Folders that were there when the watch began, one made while it runs, and one moved in from outside.
  temp_.write("home/.ssh/id_new", "key");
  temp_.write("home/.config/gcloud/token", "refreshed");
  temp_.write("home/.local/share/app/.persisted-scope", "{}");
  temp_.make("home/.gnupg");
  temp_.write("home/.gnupg/pubring.kbx", "ring");
  temp_.make("outside/.aws");
  std::filesystem::rename(temp_.path("outside/.aws"), temp_.path("home/.aws"));
  temp_.write("home/.aws/credentials", "aws");
  // A change the watch may tell, written last: once it is seen, the ones before it would have been too.
  temp_.write("home/proj/last.txt", "l");
  EXPECT_TRUE(seen("create", tree.home + "/proj/last.txt"));
  for (const auto& change : changes()) {
    const std::string path = change["paths"][0].get<std::string>();
    EXPECT_TRUE(judge.allows(path)) << change;
  }
  EXPECT_FALSE(judge.allows(tree.home + "/.gnupg/pubring.kbx")) << "the deny list holds the folder";
}

TEST_F(FilesWatch, AWatchEndsWhenItsPageIsGoneAndAMissingPathIsRefused) {
  webview::FsWatch watch(collect(), [this] { return open_.load(); }, false);
  EXPECT_NE(watch.add(temp_.path("missing"), true), std::nullopt);
  ASSERT_EQ(watch.add(temp_.dir(), true), std::nullopt);
  watch.start();
  open_ = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!watch.finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.finished());
}

}  // namespace
}  // namespace tavrin::files_test
