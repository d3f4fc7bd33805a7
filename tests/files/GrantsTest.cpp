// Hidden-entry grants of recursively allowed folders, run-time capabilities and the self-test folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "context/Permissions.h"
#include "files/access.h"
#include "support/TempDir.h"
#include "webview/FsScope.h"

namespace tavrin::files_test {
namespace {

using shell::files::Failure;
using shell::files::HiddenEntryGrants;
using webview::Json;

// The application's permission tables, with a scope whose listener grants as the files module does.
class FilesGrants : public testing::Test {
 protected:
  // The listener is registered in the constructor's body, when all members it reaches through this
  // exist. Tests read the authority straight after allowDirectory() returns, so they rely on the
  // grant having been made by then.
  FilesGrants() {
    scope_.listen([this](const webview::ScopeEvent& event) {
      if (event.change == webview::ScopeChange::PathAllowed) grant();
    });
  }

  // An empty result means success. Errors are collected because the scope's listener has no caller
  // to hand them to; tests look at errors_ afterwards.
  void grant() {
    if (auto error = shell::files::grant_hidden_entries(grants_, scope_, authority_)) errors_.push_back(*error);
  }

  // Asks for the merged scope of read_dir in the window "main", one of the four commands a grant
  // covers. The patterns come in the authority's order.
  std::vector<std::string> patternsOf(const std::string& capability) {
    std::vector<std::string> out;
    for (const auto& entry : authority_.commandScope("plugin:fs|read_dir", "main").allow) {
      (void)capability;
      out.push_back(entry["path"].get<std::string>());
    }
    return out;
  }

  TempDir temp_;
  webview::FsScope scope_{webview::BaseFolders{}, webview::GlobOptions{false}};
  // Built from the resolved tables because a capability may only name permissions the authority
  // knows.
  webview::Authority authority_{context::resolvedTables()};
  // Remembers the patterns already handled, which both prevents a second grant and gives the next
  // capability its number.
  HiddenEntryGrants grants_;
  std::vector<std::string> errors_;
};

TEST_F(FilesGrants, OnlyRecursiveFoldersGetACapabilityAndEachOnlyOnce) {
  auto dir = temp_.make("a");
  ASSERT_EQ(scope_.allowDirectory(dir, false), std::nullopt);
  ASSERT_EQ(scope_.allowFile(temp_.write("f.txt", "f")), std::nullopt);
  EXPECT_TRUE(authority_.runtimeCapabilities().empty());

  // The same folder, now allowed recursively, is new to the grants. Nothing was granted before it,
  // so its capability gets the number 0.
  ASSERT_EQ(scope_.allowDirectory(dir, true), std::nullopt);
  EXPECT_EQ(authority_.runtimeCapabilities(), std::vector<std::string>{"files-hidden-entries-0"});
  ASSERT_EQ(scope_.allowDirectory(dir, true), std::nullopt);
  EXPECT_EQ(authority_.runtimeCapabilities(), std::vector<std::string>{"files-hidden-entries-0"});
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FilesGrants, OneReportCoversEveryNewFolderInOneCapabilityNumberedByWhatCameBefore) {
  // Allowed before anyone reports, as the restored scope is at start: nothing is granted yet.
  webview::FsScope quiet{webview::BaseFolders{}, webview::GlobOptions{false}};
  // With nothing allowed yet the call must not add an empty capability, which would use up the
  // number 0.
  shell::files::grant_hidden_entries(grants_, quiet, authority_);
  EXPECT_TRUE(authority_.runtimeCapabilities().empty());

  auto b = temp_.make("b"), a = temp_.make("a"), c = temp_.make("c");
  ASSERT_EQ(quiet.allowDirectory(b, true), std::nullopt);
  ASSERT_EQ(quiet.allowDirectory(a, true), std::nullopt);
  ASSERT_EQ(shell::files::grant_hidden_entries(grants_, quiet, authority_), std::nullopt);
  ASSERT_EQ(quiet.allowDirectory(c, true), std::nullopt);
  // The first batch recorded two folders, a and b, so the one holding c is numbered 2 and not 1.
  // The number counts folders granted before, not capabilities.
  ASSERT_EQ(shell::files::grant_hidden_entries(grants_, quiet, authority_), std::nullopt);
  EXPECT_EQ(authority_.runtimeCapabilities(),
            (std::vector<std::string>{"files-hidden-entries-0", "files-hidden-entries-2"}));

  // Built directly to check its content: each of the four permissions carries the same allowed
  // folders and the same denied ones.
  auto capability = shell::files::hidden_entries_capability(0, {a + "/**", b + "/**"});
  EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(capability.local);
  std::vector<std::string> permissions;
  for (const auto& permission : capability.permissions) {
    permissions.push_back(permission.identifier);
    EXPECT_EQ(permission.allow, (std::vector<Json>{{{"path", a + "/**"}}, {{"path", b + "/**"}}}));
    // The denied folders stay written as variables. Each is listed twice, once for the folder
    // itself and once for what lies below it.
    EXPECT_EQ(permission.deny, (std::vector<Json>{{{"path", "$APPDATA"}},
                                                   {{"path", "$APPDATA/**"}},
                                                   {{"path", "$APPLOCALDATA"}},
                                                   {{"path", "$APPLOCALDATA/**"}}}));
  }
  EXPECT_EQ(permissions, (std::vector<std::string>{"fs:allow-exists", "fs:allow-read-dir", "fs:allow-read-file",
                                                   "fs:allow-stat"}));
  // The authority now grants the four commands with the batches' folders as their scope.
  EXPECT_EQ(patternsOf(""), (std::vector<std::string>{a + "/**", b + "/**", c + "/**"}));
  // Neither a command outside the four nor a window other than "main" gains anything from the
  // grants.
  EXPECT_EQ(authority_.commandScope("plugin:fs|remove", "main").allow.size(), 0u);
  EXPECT_EQ(authority_.commandScope("plugin:fs|read_dir", "other").allow.size(), 0u);
}

TEST_F(FilesGrants, ABatchThatCannotBeAddedStaysRecordedAndFailuresAreTold) {
  // Takes the identifier behind the back of grants_, which still counts no folders and will
  // therefore choose the number 0 for its first batch.
  ASSERT_EQ(authority_.addCapability(shell::files::hidden_entries_capability(0, {"/taken/**"})), std::nullopt);
  ASSERT_EQ(scope_.allowDirectory(temp_.make("a"), true), std::nullopt);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("files-hidden-entries-0"), std::string::npos) << errors_[0];
  ASSERT_EQ(scope_.allowDirectory(temp_.make("b"), true), std::nullopt);
  // The failed folder was recorded all the same, so the count is 1 and the second batch gets a
  // free identifier. Had it been dropped, the number would be 0 again and every later batch would
  // fail the same way.
  EXPECT_EQ(authority_.runtimeCapabilities().back(), "files-hidden-entries-1");

  grants_.poisoned = true;
  // Both folders are already recorded, so nothing new waits to be granted, yet the poisoned state
  // is still reported.
  EXPECT_EQ(shell::files::grant_hidden_entries(grants_, scope_, authority_),
            std::optional<std::string>("poisoned lock: another task failed inside"));
}

TEST_F(FilesGrants, TheAuthorityRefusesUnknownPermissionsAndTakenIdentifiers) {
  webview::RuntimeCapability unknown{"x", "", {"main"}, true, {{"fs:allow-copy-everything", {}, {}}}};
  EXPECT_EQ(authority_.addCapability(unknown),
            std::optional<std::string>("the capability names an unknown permission: fs:allow-copy-everything"));
  // Uses the identifier "x" again. That the authority accepts it below shows that the refused
  // capability left nothing behind.
  webview::RuntimeCapability copy{"x", "", {"main"}, true, {{"fs:allow-copy-file", {}, {}}}};
  EXPECT_EQ(authority_.check("plugin:fs|copy_file", {"main", "main", webview::ExecutionContext::Local}),
            std::optional<std::string>("Command plugin:fs|copy_file not allowed by ACL"));
  ASSERT_EQ(authority_.addCapability(copy), std::nullopt);
  EXPECT_EQ(authority_.check("plugin:fs|copy_file", {"main", "main", webview::ExecutionContext::Local}), std::nullopt);
  EXPECT_NE(authority_.check("plugin:fs|copy_file", {"other", "other", webview::ExecutionContext::Local}), std::nullopt);
  // The capability is marked local, so the same window is still refused when the call comes from a
  // remote context.
  EXPECT_NE(authority_.check("plugin:fs|copy_file", {"main", "main", webview::ExecutionContext::Remote}), std::nullopt);
  EXPECT_EQ(authority_.addCapability(copy),
            std::optional<std::string>("a capability with this identifier already exists: x"));
}

TEST_F(FilesGrants, FoldersAllowedFromSeveralThreadsAreEachGrantedExactlyOnce) {
  constexpr int kThreads = 4, kFoldersEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is by
    // reference, which holds since the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFoldersEach; ++i) {
        auto dir = temp_.make("t" + std::to_string(t) + "/" + std::to_string(i));
        EXPECT_EQ(scope_.allowDirectory(dir, true), std::nullopt);
        EXPECT_EQ(scope_.allowDirectory(dir, true), std::nullopt);  // a repeat adds nothing
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(errors_.empty());
  auto granted = patternsOf("");
  // Four threads with twelve folders each make 48 patterns. A lost grant would give fewer, and a
  // repeated one is caught by the search for equal neighbours after sorting.
  EXPECT_EQ(granted.size(), static_cast<size_t>(kThreads * kFoldersEach));
  std::sort(granted.begin(), granted.end());
  EXPECT_EQ(std::adjacent_find(granted.begin(), granted.end()), granted.end());
  // Every capability is numbered by the folders granted before it, so the numbers never repeat.
  auto ids = authority_.runtimeCapabilities();
  // There may be fewer capabilities than folders, since one batch can pick up what several threads
  // have allowed; only the identifiers have to differ.
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  // The record and the authority have to agree, so no folder was noted without being granted.
  EXPECT_EQ(grants_.patterns.size(), granted.size());
}

// Adds nothing to the fixture but a suite name of its own, so allowing a self-test folder also
// sets off the hidden-entry grant.
class FilesSelfTestFolder : public FilesGrants {};

TEST_F(FilesSelfTestFolder, TheFolderBesideTheReportIsMadeCanonicalAllowedAndCovered) {
  auto link = temp_.path("linked");
  ASSERT_EQ(::symlink(temp_.make("real").c_str(), link.c_str()), 0);
  auto result = shell::files::allow_self_test_dir(scope_, link + "/run/report.json");
  // The result holds either a Failure or an optional folder, and std::get throws on the wrong one,
  // so the kind is checked first.
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(result));
  auto dir = std::get<std::optional<std::string>>(result);
  ASSERT_TRUE(dir);
  // The report was named through the link, but the folder comes back under its real path. "run"
  // did not exist before, so the missing parents are made as well.
  EXPECT_EQ(*dir, temp_.path("real/run/files"));
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // No such file exists; the pattern alone decides, and it reaches a hidden folder several levels
  // down.
  EXPECT_TRUE(scope_.isAllowed(*dir + "/x/.hidden/c.txt"));
  EXPECT_EQ(authority_.runtimeCapabilities(), std::vector<std::string>{"files-hidden-entries-0"});
  EXPECT_EQ(patternsOf(""), std::vector<std::string>{*dir + "/**"});
}

TEST_F(FilesSelfTestFolder, ABareReportNameUsesTheWorkingFolderAndNoReportMeansNone) {
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(temp_.dir());
  auto result = shell::files::allow_self_test_dir(scope_, std::string("report.json"));
  // The working folder belongs to the whole process, so it is put back before the first assertion:
  // a failing ASSERT returns at once and would leave later tests in the temporary folder.
  std::filesystem::current_path(before);
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(result));
  EXPECT_EQ(std::get<std::optional<std::string>>(result), std::optional<std::string>(temp_.path("files")));

  auto none = shell::files::allow_self_test_dir(scope_, std::nullopt);
  // Having no report is not a failure: the result is an optional without a folder.
  EXPECT_EQ(std::get<std::optional<std::string>>(none), std::nullopt);

  // A report whose folder is a file: the system's error, and nothing allowed.
  auto blocked = shell::files::allow_self_test_dir(scope_, temp_.write("plain", "x") + "/report.json");
  ASSERT_TRUE(std::holds_alternative<Failure>(blocked));
  EXPECT_EQ(std::get<Failure>(blocked).text, "Not a directory");
}

TEST_F(FilesSelfTestFolder, TestFoldersHoldAHiddenFileAndAGitignoreAndAreRewritten) {
  shell::files::SelfTestFilesDir dir{temp_.make("files")};
  for (int round = 0; round < 2; ++round) {
    // The changed text has 37 characters and "ignored/" has 8, so a rewrite that did not truncate
    // would leave the tail of the old text behind.
    if (round == 1) temp_.write("files/alpha/.gitignore", "changed meanwhile, longer than before");
    auto made = shell::files::self_test_local_folder(dir, "alpha");
    ASSERT_TRUE(std::holds_alternative<std::string>(made));
    EXPECT_EQ(std::get<std::string>(made), temp_.path("files/alpha"));
    EXPECT_EQ(TempDir::read(temp_.path("files/alpha/.hidden/c.txt")), "c");
    EXPECT_EQ(TempDir::read(temp_.path("files/alpha/.gitignore")), "ignored/");
  }
  // Each of these would lead to a hidden folder, a nested one, the base itself or a place outside
  // it. An absolute name is the least obvious case: joining it to a std::filesystem path replaces
  // the base.
  for (const char* name : {".alpha", "alpha/beta", "", ".", "..", "/", "/abs"}) {
    auto refused = shell::files::self_test_local_folder(dir, name);
    ASSERT_TRUE(std::holds_alternative<Failure>(refused)) << name;
    EXPECT_EQ(std::get<Failure>(refused).text, std::string(name) + " is not a plain folder name");
  }
  // A trailing slash still leaves a single plain name, so it is accepted.
  EXPECT_TRUE(std::holds_alternative<std::string>(shell::files::self_test_local_folder(dir, "gamma/")));
  // Default-made, it holds no folder, and both functions then answer with the same failure.
  shell::files::SelfTestFilesDir none;
  for (auto result : {shell::files::self_test_local_folder(none, "alpha"), shell::files::self_test_files_dir(none)}) {
    ASSERT_TRUE(std::holds_alternative<Failure>(result));
    EXPECT_EQ(std::get<Failure>(result).text, "the self-test was not requested");
  }
}

}  // namespace
}  // namespace tavrin::files_test
