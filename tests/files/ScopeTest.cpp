// The file-system scope's patterns, its canonical test and its listeners.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "support/TempDir.h"
#include "webview/FsScope.h"

namespace tavrin::files_test {
namespace {

using webview::FsScope;
using webview::GlobOptions;
using webview::pathGlobMatch;

// Checks how the scope matches patterns and how it decides about real paths. The first tests call
// the matching, escaping and normalizing functions on plain text. The others grant or forbid
// folders on a scope, with real folders and links in a temporary folder, and then ask isAllowed.
// Granting and forbidding return an error text or nothing, so the tests assert std::nullopt before
// they rely on a grant.
struct GlobCase {
  const char* pattern;
  const char* path;
  // When set, a name with a leading dot matches only a pattern that spells the dot, as "/a/.*"
  // does.
  bool literalDot;
  bool matches;
};

TEST(FilesScopeGlob, MatchesNamesAndFolders) {
  const GlobCase cases[] = {
      {"/a/*", "/a/b", false, true},
      {"/a/*", "/a/b/c", false, false},      // "*" stays inside one name
      {"/a/**", "/a/b/c", false, true},
      {"/a/**", "/a", false, true},          // the folder itself
      {"/a/**", "/ab/c", false, false},
      {"/a/*", "/a/.hidden", false, true},
      {"/a/*", "/a/.hidden", true, false},   // a wildcard does not take a leading dot
      {"/a/**", "/a/.ssh/id", true, false},
      {"/a/.*", "/a/.hidden", true, true},
      {"/a/**/x.txt", "/a/b/c/x.txt", false, true},
      {"/a/b?.txt", "/a/b1.txt", false, true},
      {"/a/[xy].txt", "/a/y.txt", false, true},
      {"/a/[!xy].txt", "/a/y.txt", false, false},
      {"/a/[a-c]*", "/a/beta", false, true},
      {"/a/[*]", "/a/*", false, true},       // escaped: only the literal star
      {"/a/[*]", "/a/b", false, false},
      {"/a/*.persisted-scope*", "/a/x.persisted-scope.tmp", false, true},
      {"relative/*", "/relative/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathGlobMatch(c.pattern, c.path, GlobOptions{c.literalDot}), c.matches)
        << c.pattern << " against " << c.path << (c.literalDot ? " (literal dot)" : "");
  }
}

TEST(FilesScopeGlob, EscapedPathsMatchOnlyThemselves) {
  std::string folder = "/data/[draft] *final?";
  std::string pattern = webview::escapeGlob(folder) + "/**";
  EXPECT_TRUE(pathGlobMatch(pattern, folder + "/song.wav", {}));
  EXPECT_FALSE(pathGlobMatch(pattern, "/data/d anything/song.wav", {}));
  // Would match if "*" and "?" stayed wildcards beside escaped brackets: "*" would take "x " and
  // "?" the "!".
  EXPECT_FALSE(pathGlobMatch(pattern, "/data/[draft] x final!/song.wav", {}));
}

TEST(FilesScopeGlob, PathsAreNormalizedLexically) {
  // "." and the empty name between two slashes are dropped, and ".." cancels "c", which leaves
  // /a/b/d.
  EXPECT_EQ(webview::normalizePath("/a/./b//c/../d"), "/a/b/d");
  // ".." at the root stays at the root.
  EXPECT_EQ(webview::normalizePath("/.."), "/");
  // A relative path has no normal form here and gives an empty string.
  EXPECT_EQ(webview::normalizePath("a/b"), "");
}

class FilesScope : public testing::Test {
 protected:
  TempDir temp_;
  // Literal dot is off, so a recursive grant also covers names such as ".ssh" until they are
  // forbidden.
  FsScope scope_{webview::BaseFolders{}, GlobOptions{false}};
};

TEST_F(FilesScope, FoldersAreAllowedWithOrWithoutWhatIsBelow) {
  auto dir = temp_.make("music");
  temp_.write("music/sub/a.txt", "a");
  ASSERT_EQ(scope_.allowDirectory(dir, false), std::nullopt);
  EXPECT_TRUE(scope_.isAllowed(dir));
  EXPECT_TRUE(scope_.isAllowed(dir + "/sub"));
  EXPECT_FALSE(scope_.isAllowed(dir + "/sub/a.txt"));
  ASSERT_EQ(scope_.allowDirectory(dir, true), std::nullopt);
  EXPECT_TRUE(scope_.isAllowed(dir + "/sub/a.txt"));
  auto patterns = scope_.allowedPatterns();
  // Both grants include the folder itself, yet it is listed once.
  EXPECT_EQ(patterns, (std::vector<std::string>{dir, dir + "/*", dir + "/**"}));
}

TEST_F(FilesScope, ForbiddenWinsAndRelativePathsAreRefused) {
  auto dir = temp_.make("home");
  ASSERT_EQ(scope_.allowDirectory(dir, true), std::nullopt);
  ASSERT_EQ(scope_.forbidDirectory(dir + "/.ssh", true), std::nullopt);
  EXPECT_FALSE(scope_.isAllowed(dir + "/.ssh/id"));
  EXPECT_TRUE(scope_.isAllowed(dir + "/notes.txt"));
  // A relative path is reported as an error and grants nothing, as the next check confirms.
  EXPECT_NE(scope_.allowFile("relative/file"), std::nullopt);
  EXPECT_FALSE(scope_.isAllowed("relative/file"));
}

TEST_F(FilesScope, ALinkInsideAnAllowedFolderCannotLeadOutOfIt) {
  auto allowed = temp_.make("allowed");
  auto secret = temp_.make("secret");
  temp_.write("secret/key", "k");
  ASSERT_EQ(::symlink(secret.c_str(), (allowed + "/door").c_str()), 0);
  ASSERT_EQ(scope_.allowDirectory(allowed, true), std::nullopt);
  EXPECT_FALSE(scope_.isAllowed(allowed + "/door/key"));
  // A missing name below the link is resolved through the link too.
  EXPECT_FALSE(scope_.isAllowed(allowed + "/door/new/file"));
  EXPECT_FALSE(scope_.isAllowed(allowed + "/../secret/key"));
  // Nothing called "new" exists here, so a path may be allowed before it is created.
  EXPECT_TRUE(scope_.isAllowed(allowed + "/new/file"));
}

TEST_F(FilesScope, AllowingALinkedFolderAllowsItsRealPath) {
  auto real = temp_.make("real");
  auto link = temp_.path("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(scope_.allowDirectory(link, true), std::nullopt);
  // The pattern is stored with the link's target, so both spellings below lead to the same grant.
  EXPECT_EQ(scope_.allowedPatterns().back(), real + "/**");
  EXPECT_TRUE(scope_.isAllowed(link + "/x"));
  EXPECT_TRUE(scope_.isAllowed(real + "/x"));
}

TEST_F(FilesScope, FolderVariablesExpandToCanonicalFolders) {
  auto home = temp_.make("home");
  // The fifth folder is the one that $HOME stands for.
  FsScope scope(webview::BaseFolders{"", "", "", "", home}, GlobOptions{false});
  scope.allowPattern("$HOME/**");
  scope.forbidPattern("$HOME/.ssh/**");
  scope.forbidPattern("$HOMEWARD/**");  // not a variable
  EXPECT_TRUE(scope.isAllowed(home + "/a"));
  EXPECT_FALSE(scope.isAllowed(home + "/.ssh/id"));
  // The variable's name has to match as a whole; otherwise the pattern is kept as written.
  EXPECT_EQ(scope.forbiddenPatterns().back(), "$HOMEWARD/**");
}

TEST_F(FilesScope, ListenersRunAfterTheChangeWithoutTheScopesLock) {
  auto dir = temp_.make("songs");
  std::vector<std::string> seen;
  std::vector<size_t> patternCounts;
  // The listener holds references to this test's locals, so the scope must not change again once
  // the test body has ended.
  scope_.listen([&](const webview::ScopeEvent& event) {
    seen.push_back(event.path);
    // Reading the scope here would deadlock if its lock were still held.
    patternCounts.push_back(scope_.allowedPatterns().size());
    EXPECT_TRUE(scope_.isAllowed(event.path));
  });
  ASSERT_EQ(scope_.allowDirectory(dir, true), std::nullopt);
  ASSERT_EQ(scope_.allowFile(dir + "/a.wav"), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{dir, dir + "/a.wav"}));
  // The counts are read inside the listener, so 2 after the folder and 3 after the file show each
  // change was already made. The file adds its own pattern although the folder's covers it.
  EXPECT_EQ(patternCounts, (std::vector<size_t>{2, 3}));
}

TEST_F(FilesScope, AnUnregisteredListenerHearsNothing) {
  std::atomic<int> calls{0};
  auto id = scope_.listen([&](const webview::ScopeEvent&) { ++calls; });
  scope_.unlisten(id);
  ASSERT_EQ(scope_.allowDirectory(temp_.make("x"), true), std::nullopt);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tavrin::files_test
