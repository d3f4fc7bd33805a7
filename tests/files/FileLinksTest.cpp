// Another program links a denied file into the granted home, and the user revokes a folder while the page
// holds a file there open: the page's commands, as the main window's page calls them, get nothing of either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/AppCalls.h"
#include "support/HomeTree.h"

namespace tavrin::trust_test {
namespace {

using files_test::AppCalls;
using files_test::FilesHome;
using files_test::HomeTree;
using files_test::TempDir;
using webview::Json;

// Fixture for tests that call the page's commands through run(), which returns a success flag with
// the answer or the error text. Each test starts from a newly planted home that is allowed
// recursively, so a refusal comes from a denied place or a later revoke and not from a missing
// grant.
class TrustFiles : public testing::Test, public AppCalls {
 protected:
  // The order matters: build() comes before tree_ because the tree takes its data folder from
  // app_, and plant() comes before the grant so the home already holds its files when it is
  // allowed.
  void SetUp() override {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(FilesHome::root())) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    std::filesystem::create_directories(FilesHome::home());
    build();
    tree_ = HomeTree{FilesHome::home(), FilesHome::root() + "/outside", app_->folders().data};
    tree_.plant();
    ASSERT_EQ(app_->fsScope().allowDirectory(tree_.home, true), std::nullopt);
  }
  void TearDown() override { app_.reset(); }

  // The stream truncates, so old content is replaced. It is a temporary that closes at the end of
  // the statement, so the bytes are in the file before the next command runs.
  static void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // The error quotes the path as the page gave it, not the denied name behind it.
  std::pair<bool, Json> refusal(const std::string& path) const { return {false, Json("forbidden path: " + path)}; }

  HomeTree tree_;
};

TEST_F(TrustFiles, AHardLinkToADeniedFileIsRefusedByEveryCommandThatReadsOrWritesIt) {
  const std::string key = tree_.home + "/.ssh/id";
  const std::string token = tree_.home + "/.config/gcloud/token";
  const std::string state = tree_.data + "/state.json";
  const std::string keyBytes = TempDir::read(key);
  std::filesystem::create_directories(tree_.home + "/proj/deep");
  struct Link {
    std::string name;
    std::string target;
  };
  const Link links[] = {{tree_.home + "/proj/id-copy", key},
                        {tree_.home + "/proj/deep/token", token},
                        {tree_.home + "/state", state}};
  // A hard link needs both names on one file system. A failure ends the test here, since the
  // refusals below would prove nothing without the link.
  for (const auto& link : links) ASSERT_EQ(::link(link.target.c_str(), link.name.c_str()), 0) << link.name;
  for (const auto& link : links) {
    SCOPED_TRACE(link.name);
    // Read through the denied name, which shares its bytes with the link, so a change made through
    // either name would show.
    const std::string before = TempDir::read(link.target);
    EXPECT_EQ(run("plugin:fs|read_file", {{"path", link.name}}), refusal(link.name));
    EXPECT_EQ(run("plugin:fs|stat", {{"path", link.name}}), refusal(link.name));
    EXPECT_EQ(run("plugin:fs|open", {{"path", link.name}, {"options", {{"read", true}}}}), refusal(link.name));
    // Opening with truncate empties a file at once, so the judgement has to come before the open:
    // a refusal given afterwards would already have cost the target its content.
    EXPECT_EQ(run("plugin:fs|open", {{"path", link.name}, {"options", {{"write", true}, {"truncate", true}}}}),
              refusal(link.name));
    EXPECT_EQ(run("plugin:fs|write_file", {{"path", link.name}, {"data", {120}}}), refusal(link.name));
    EXPECT_EQ(run("plugin:fs|write_file", {{"path", link.name}, {"data", {120}}, {"options", {{"append", true}}}}),
              refusal(link.name));
    EXPECT_EQ(TempDir::read(link.target), before) << "left whole, not emptied before the refusal";
  }
  // A file opened while it had one name, linked to a denied name since: its writes end there.
  const std::string mine = tree_.home + "/proj/mine.txt";
  put(mine, "m");
  auto [opened, rid] = run("plugin:fs|open", {{"path", mine}, {"options", {{"write", true}}}});
  ASSERT_TRUE(opened) << rid;
  ASSERT_EQ(::link(mine.c_str(), (tree_.home + "/.ssh/planted").c_str()), 0);
  // The open was allowed while the file had one name, so the write has to judge again. Without
  // that, the byte 1 would replace the "m", which is now also the content of .ssh/planted.
  EXPECT_EQ(run("plugin:fs|write", {{"rid", rid}, {"data", {1}}}), refusal(mine));
  EXPECT_EQ(TempDir::read(mine), "m");
  EXPECT_EQ(TempDir::read(key), keyBytes);
}

TEST_F(TrustFiles, TwoNamesInsideTheScopeKeepTheirAnswers) {
  const std::string a = tree_.home + "/proj/a.txt";
  const std::string twin = tree_.home + "/proj/sub/twin.txt";
  ASSERT_EQ(::link(a.c_str(), twin.c_str()), 0);
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", twin}}), std::make_pair(true, Json("a")));
  EXPECT_EQ(run("plugin:fs|write_file", {{"path", twin}, {"data", {98}}}), std::make_pair(true, Json()));
  // The byte 98 is "b". Reading it back through the first name shows that the write went into the
  // shared file; replacing twin.txt with a new file would have left "a" here.
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", a}}), std::make_pair(true, Json("b")));
  auto [ok, stat] = run("plugin:fs|stat", {{"path", twin}});
  ASSERT_TRUE(ok) << stat;
  EXPECT_EQ(stat["nlink"], 2);
}

TEST_F(TrustFiles, AWriteThroughAHandleOpenedBeforeARevokeIsRefused) {
  const std::string kept = tree_.home + "/proj/keep.txt";
  const std::string other = tree_.home + "/other.txt";
  put(kept, "k");
  put(other, "o");
  auto [opened, rid] = run("plugin:fs|open", {{"path", kept}, {"options", {{"write", true}, {"append", true}}}});
  ASSERT_TRUE(opened) << rid;
  auto [alsoOpened, otherRid] = run("plugin:fs|open", {{"path", other}, {"options", {{"append", true}}}});
  ASSERT_TRUE(alsoOpened) << otherRid;
  EXPECT_EQ(run("plugin:fs|write", {{"rid", rid}, {"data", {49}}}), std::make_pair(true, Json(1)));
  ASSERT_EQ(app_->fsScope().forbidDirectory(tree_.home + "/proj", true), std::nullopt);
  // The byte 49 made "k" into "k1" before the revoke. The handle is still open, but this write of
  // 50 is refused, so the file does not become "k12".
  EXPECT_EQ(run("plugin:fs|write", {{"rid", rid}, {"data", {50}}}), refusal(kept));
  EXPECT_EQ(TempDir::read(kept), "k1");
  // A handle outside the revoked folder goes on; one moved into it does not.
  EXPECT_EQ(run("plugin:fs|write", {{"rid", otherRid}, {"data", {51}}}), std::make_pair(true, Json(1)));
  std::filesystem::rename(other, tree_.home + "/proj/other.txt");
  // The rename leaves the handle on the same file, now inside the revoked folder. Its old path is
  // still allowed, so the refusal has to come from where the file is now, though the error quotes
  // the path it was opened by.
  EXPECT_EQ(run("plugin:fs|write", {{"rid", otherRid}, {"data", {52}}}), refusal(other));
  EXPECT_EQ(TempDir::read(tree_.home + "/proj/other.txt"), "o3");
}

}  // namespace
}  // namespace tavrin::trust_test
