// Paths resolved the way the kernel reaches them: links followed by hand and judged where they land, ".."
// taken on the real folder, the object judged being the object the command acts on.
#include <gtest/gtest.h>

#include "support/HomeTree.h"
#include "support/Tree.h"
#include "webview/FsAccess.h"
#include "webview/Invoke.h"

namespace tavrin::files_test {
namespace {

// Plants a temporary tree of a home, an outside folder and a data folder inside the home, then
// checks which paths the scope lets through and which it refuses. The fixture owns the tree and
// its scope, and each test wraps that scope in a judge that it hands to the resolve, listing,
// rename and remove functions. A refusal arrives as an InvokeError, whose text is compared in
// full, so the wording and the path it names are part of what is tested. The marks {H}, {O} and
// {D} stand for the three folders and must go through fill before use.
class FilesResolve : public testing::Test {
 protected:
  FilesResolve() : tree_{temp_.path("home"), temp_.path("outside"), temp_.path("home/.local/share/app")} {
    tree_.plant();
    scope_ = tree_.grantedScope();
  }

  std::string fill(std::string text) const {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{H}", tree_.home}, {"{O}", tree_.outside}, {"{D}", tree_.data}}) {
      // The search starts from the front after each replacement, so the loop ends only because no
      // folder's path contains a mark itself.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }

  // Declared first because tree_ is built from its paths. Members are destroyed in reverse order,
  // so the folder outlives the tree and the scope.
  TempDir temp_;
  HomeTree tree_;
  std::unique_ptr<webview::FsScope> scope_;
};

TEST_F(FilesResolve, TheObjectJudgedIsTheOneTheKernelReaches) {
  struct Case {
    const char* path;
    // False keeps a link in the last place as the object itself; links earlier in the path are
    // still followed.
    bool followLast;
    const char* outcome;  // the real path and whether it exists, or the refusal or error text
  };
  // The refused rows quote the path as it was asked for, not where it landed. A missing folder
  // outside the home is answered "forbidden", while one inside gets the system's error, so a
  // refusal does not tell whether the outside folder exists.
  const Case cases[] = {
      {"{H}/proj/a.txt", true, "{H}/proj/a.txt exists"},
      {"{H}/proj/in-link/b.txt", true, "{H}/proj/sub/b.txt exists"},
      {"{H}/proj/in-link/../a.txt", true, "{H}/proj/a.txt exists"},     // ".." of the link's target, not of the text
      {"{H}/proj/up/proj/sub/..", true, "{H}/proj exists"},
      {"{H}/proj/dangle-in", true, "{H}/proj/new.txt missing"},
      {"{H}/proj/dangle-in", false, "{H}/proj/dangle-in exists"},      // the link itself
      {"{H}/proj/out-link", false, "{H}/proj/out-link exists"},
      {"{H}/proj/missing", true, "{H}/proj/missing missing"},
      {"{H}/proj/out-link", true, "forbidden path: {H}/proj/out-link"},
      {"{H}/proj/out-link/../dir/o.txt", true, "forbidden path: {H}/proj/out-link/../dir/o.txt"},
      {"{H}/proj/out-link/../../home/proj/a.txt", true, "forbidden path: {H}/proj/out-link/../../home/proj/a.txt"},
      {"{H}/proj/dangle-out", true, "forbidden path: {H}/proj/dangle-out"},
      {"{H}/proj/secret-link", true, "forbidden path: {H}/proj/secret-link"},
      {"{H}/proj/secret-link", false, "{H}/proj/secret-link exists"},
      {"{H}/../outside/dir/o.txt", true, "forbidden path: {H}/../outside/dir/o.txt"},
      {"{H}/.ssh/id", true, "forbidden path: {H}/.ssh/id"},
      {"{H}/.ssh", false, "forbidden path: {H}/.ssh"},
      {"{D}", false, "forbidden path: {D}"},
      {"{D}/.persisted-scope", true, "forbidden path: {D}/.persisted-scope"},
      {"{H}/.local/share/app/../app/state.json", true, "forbidden path: {H}/.local/share/app/../app/state.json"},
      {"{O}/nowhere/x", true, "forbidden path: {O}/nowhere/x"},
      {"{H}/proj/nowhere/x", true, "No such file or directory (os error 2): {H}/proj/nowhere/x"},
      {"{H}/proj/a.txt/x", true, "Not a directory (os error 20): {H}/proj/a.txt/x"},
      {"proj/a.txt", true, "the path must be absolute: proj/a.txt"},
  };
  webview::FsJudge judge{*scope_, {}};
  for (const auto& c : cases) {
    std::string path = fill(c.path), outcome;
    try {
      // For "dangle-in" the flag changes both halves of the outcome: followed, it is the target
      // new.txt, which is missing; kept, it is the link, which exists.
      webview::FsTarget target = webview::fsResolve(judge, path, c.followLast);
      outcome = target.real + (target.exists ? " exists" : " missing");
    } catch (const webview::InvokeError& refusal) {
      outcome = refusal.what();
    }
    EXPECT_EQ(outcome, fill(c.outcome)) << path << (c.followLast ? "" : " (link kept)");
  }
}

TEST_F(FilesResolve, AListingTellsWhatALinkPointsAtOnlyWhenItLeadsInsideTheScope) {
  webview::FsJudge judge{*scope_, {}};
  std::map<std::string, std::string> kinds;
  for (const auto& entry : webview::fsReadDir(judge, tree_.home + "/proj")) {
    // The folder flag is asked first, then the file flag, and "?" means neither is set. That
    // covers dangle-in too, whose target lies inside the scope but does not exist.
    kinds[entry["name"].get<std::string>()] = std::string(entry["isSymlink"].get<bool>() ? "link to " : "") +
                                              (entry["isDirectory"].get<bool>() ? "folder" : entry["isFile"].get<bool>() ? "file" : "?");
  }
  // Comparing whole maps makes the test independent of the listing's order and also fails on an
  // entry too many.
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"a.txt", "file"},
                                                       {"dangle-in", "link to ?"},
                                                       {"dangle-out", "link to ?"},
                                                       {"in-link", "link to folder"},
                                                       {"out-link", "link to ?"},
                                                       {"secret-link", "link to ?"},
                                                       {"sub", "folder"},
                                                       {"up", "link to folder"}}));
}

TEST_F(FilesResolve, AFolderMovesOrGoesOnlyWhenNothingInItIsDenied) {
  std::filesystem::create_directories(tree_.home + "/plant");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // snapshot below is taken.
  std::ofstream(tree_.home + "/plant/.persisted-scope") << "{}";
  webview::FsJudge judge{*scope_, {}};
  // Taken of the whole temporary folder, so a change outside the home shows as well. All cases
  // share it, so it must come after the last planting.
  const Tree before = snapshot(temp_.dir());
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* refused;  // the path the refusal names
  };
  const Case cases[] = {
      {"rename of a folder holding a denied file", [&] { webview::fsRename(judge, fill("{H}/.config"), fill("{H}/c")); },
       "{H}/.config"},
      {"rename whose entries would land on denied paths",
       [&] { webview::fsRename(judge, fill("{H}/plant"), fill("{H}/.local/share/app")); }, "{H}/.local/share/app"},
      {"rename of a folder holding the data folder", [&] { webview::fsRename(judge, fill("{H}/.local"), fill("{H}/l")); },
       "{H}/.local"},
      {"rename onto a folder holding a denied file",
       [&] { webview::fsRename(judge, fill("{H}/proj/sub"), fill("{H}/.config")); }, "{H}/.config"},
      {"recursive remove of a folder holding a denied file",
       [&] { webview::fsRemove(judge, fill("{H}/.config"), {{"recursive", true}}); }, "{H}/.config"},
      {"recursive remove of the home", [&] { webview::fsRemove(judge, fill("{H}"), {{"recursive", true}}); }, "{H}"},
  };
  for (const auto& c : cases) {
    // Stays "done" when the command returns without throwing, which can never equal a refusal
    // text.
    std::string outcome = "done";
    try {
      c.run();
    } catch (const webview::InvokeError& refusal) {
      outcome = refusal.what();
    }
    EXPECT_EQ(outcome, "forbidden path: " + fill(c.refused)) << c.what;
    // The check has to precede the first change: a recursive remove that met the denied file
    // halfway would already have deleted entries and would differ here.
    EXPECT_EQ(snapshot(temp_.dir()), before) << c.what;
  }
  // The same commands on folders that hold nothing denied go through, links and all.
  webview::fsRename(judge, fill("{H}/proj"), fill("{H}/.config/proj"));
  // The moved folder still holds out-link and secret-link, so the remove must delete the links
  // themselves and not descend into them.
  webview::fsRemove(judge, fill("{H}/.config/proj"), {{"recursive", true}});
  EXPECT_FALSE(std::filesystem::exists(tree_.home + "/.config/proj"));
  // Shows that the remove did not reach the outside folder through a link.
  EXPECT_EQ(TempDir::read(tree_.outside + "/dir/o.txt"), std::string(kOutsideMark) + " o");
  // With no ".config" yet, a folder moved there would bring a denied "gcloud" with it.
  std::filesystem::remove_all(tree_.home + "/.config");
  // Nothing under "cfg" is denied where it stands; only the new name would turn gcloud/token into
  // .config/gcloud/token.
  temp_.write("home/cfg/gcloud/token", "planted");
  std::string outcome;
  try {
    webview::fsRename(judge, fill("{H}/cfg"), fill("{H}/.config"));
  } catch (const webview::InvokeError& refusal) {
    outcome = refusal.what();
  }
  // The refusal names the destination, since the source is a folder that may be touched.
  EXPECT_EQ(outcome, fill("forbidden path: {H}/.config"));
  EXPECT_FALSE(std::filesystem::exists(tree_.home + "/.config"));
  EXPECT_EQ(TempDir::read(tree_.home + "/.ssh/id"), std::string(kSecretMark) + " ssh key");
}

}  // namespace
}  // namespace tavrin::files_test
