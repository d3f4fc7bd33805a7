/*
 * Checks which request paths FileScope::resolve turns into a file to serve and which it refuses,
 * using real files and links on disk. The fixture builds a tree under /tmp, expands one folder
 * pattern into it and keeps the resulting scope in scope_. The tests pass paths to that scope and
 * look at the variant that comes back: a canonical path as a string, or an AssetRefusal with a
 * reason and a status. The last test needs no tree; it covers malformed patterns and the replacing
 * of folder variables.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "webview/FileScope.h"

namespace tavrin::webview {
namespace {

namespace fs = std::filesystem;

// A cache folder with the exports folder, a file in it, a file beside it and links of both kinds.
class FileScopeTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tavrin-scope-XXXXXX";
    root_ = mkdtemp(pattern);
    exports_ = root_ / "cache" / "player-exports";
    fs::create_directories(exports_ / "nested");
    write(exports_ / "take 1.png");
    write(exports_ / "nested" / "deep.png");
    write(root_ / "cache" / "secret.txt");
    fs::create_symlink(root_ / "cache" / "secret.txt", exports_ / "escape.png");
    fs::create_symlink(exports_ / "take 1.png", exports_ / "alias.png");
    // Points at the parent of the exports folder, so "up/secret.txt" names the file beside it.
    fs::create_symlink(root_ / "cache", exports_ / "up");
    BaseFolders folders{"", "", "", (root_ / "cache").string(), ""};
    scope_.emplace(std::vector<std::string>{expandScopeVariables("$APPCACHE/player-exports/*", folders)});
  }
  // remove_all deletes links without following them.
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path) { std::ofstream(path) << "x"; }

  // Encodes spaces alone, which is enough for the names above: "take 1.png" becomes
  // "take%201.png".
  std::string url(const fs::path& path) {
    std::string out;
    for (char c : path.string()) {
      if (c == ' ') {
        out += "%20";
      } else {
        out += c;
      }
    }
    return out;
  }

  fs::path root_;
  fs::path exports_;
  std::optional<FileScope> scope_;
};

TEST_F(FileScopeTest, ServesAFileDirectlyInsideTheFolder) {
  auto result = scope_->resolve(url(exports_ / "take 1.png"));
  ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<AssetRefusal>(result).reason;
  EXPECT_EQ(std::get<std::string>(result), fs::canonical(exports_ / "take 1.png").string());
}

TEST_F(FileScopeTest, ALinkThatStaysInsideIsServed) {
  auto result = scope_->resolve(url(exports_ / "alias.png"));
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  // The answer is the path of the link's target, not that of alias.png.
  EXPECT_EQ(std::get<std::string>(result), fs::canonical(exports_ / "take 1.png").string());
}

TEST_F(FileScopeTest, RefusesEverythingOutsideTheFolder) {
  std::string exports = exports_.string();
  for (const std::string& path : std::vector<std::string>{
           (root_ / "cache" / "secret.txt").string(),  // beside the folder
           exports + "/escape.png",                    // a link inside that points out
           exports + "/up/secret.txt",                 // a linked folder
           exports + "/nested/deep.png",               // below the folder: the pattern is one level
           exports + "/../secret.txt", exports + "/%2e%2e/secret.txt", exports + "/%2E%2E%2Fsecret.txt",
           exports + "/./take%201.png", exports + "//take%201.png", exports + "/missing.png", exports,
           exports + "/", "relative/take.png", exports + "/take%00.png", exports + "/bad%zz"}) {
    // Paths go in without url(), so the percent sequences reach resolve as written.
    EXPECT_TRUE(std::holds_alternative<AssetRefusal>(scope_->resolve(path))) << path;
  }
}

// The scope is judged before the disk: a page must not learn whether a file outside the folders exists.
TEST_F(FileScopeTest, OutsideTheFolderIsOneRefusalWhetherOrNotThePathExists) {
  std::string exports = exports_.string();
  std::string cache = (root_ / "cache").string();
  struct Case {
    std::string path;
    std::string reason;
    unsigned status;
  };
  const std::string outside = "the file is outside the allowed folders";
  for (const Case& c : std::vector<Case>{
           {"/etc/passwd", outside, 403},
           {"/etc/no-such-file", outside, 403},
           {"/no-such-folder/no-such-file", outside, 403},
           {cache + "/secret.txt", outside, 403},
           {cache + "/missing.txt", outside, 403},
           {exports + "/nested/deep.png", outside, 403},
           {exports + "/nested/missing.png", outside, 403},
           {exports + "/escape.png", outside, 403},      // a link inside pointing out
           {exports + "/up/secret.txt", outside, 403},   // through a linked folder
           {exports + "/up/missing.txt", outside, 403},
           {exports + "/missing.png", "the file does not exist", 404},
           {exports + "/nested", "the path is not a regular file", 403},
       }) {
    // Inside the folder a missing file gets 404, but nested/missing.png gets the same 403 as the
    // existing nested/deep.png. "/nested" itself matches the one-level pattern, so it is refused
    // later, for not being a regular file.
    auto result = scope_->resolve(c.path);
    ASSERT_TRUE(std::holds_alternative<AssetRefusal>(result)) << c.path;
    EXPECT_EQ(std::get<AssetRefusal>(result).reason, c.reason) << c.path;
    EXPECT_EQ(std::get<AssetRefusal>(result).status, c.status) << c.path;
  }
}

TEST(FileScope, PatternsMustNameAFolder) {
  EXPECT_THROW(FileScope({"/tmp/x"}), std::invalid_argument);
  EXPECT_THROW(FileScope({"/*"}), std::invalid_argument);
  // Five different values show which field a variable reads.
  BaseFolders folders{"/d", "/l", "/c", "/k", "/h"};
  EXPECT_EQ(expandScopeVariables("$APPLOCALDATA/x", folders), "/l/x");
  EXPECT_EQ(expandScopeVariables("$APPDATA/x", folders), "/d/x");
  EXPECT_EQ(expandScopeVariables("$APPCACHE", folders), "/k");
  // A variable name has to match whole, so a longer name is left as it stands.
  EXPECT_EQ(expandScopeVariables("$APPCACHEX/x", folders), "$APPCACHEX/x");
}

}  // namespace
}  // namespace tavrin::webview
