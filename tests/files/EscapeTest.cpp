// Ways out of a granted home tried through the application's own command dispatch, as a page would
// try them: each must be refused with the scope's text and leave the disk and the saved scope as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "support/AppCalls.h"
#include "support/HomeTree.h"
#include "support/Tree.h"
#include "webview/PersistedScope.h"

namespace tavrin::files_test {
namespace {

using webview::Json;

// A home granted recursively, as after the user picked it in the folder dialog; everything in a fresh folder.
class FilesEscape : public testing::Test, public AppCalls {
 protected:
  // Everything below the root is cleared before the application is built, so it starts without a
  // saved scope and the snapshots hold nothing from earlier tests.
  void SetUp() override {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(FilesHome::root())) std::filesystem::remove_all(entry.path(), ignored);
    std::filesystem::create_directories(FilesHome::home());
    build();
    // The data folder is known only once the application is built, so the tree is planted after
    // that and before the grant.
    tree_ = HomeTree{FilesHome::home(), FilesHome::root() + "/outside", app_->folders().data};
    tree_.plant();
    ASSERT_EQ(app_->fsScope().allowDirectory(tree_.home, true), std::nullopt);
    scopeFile_ = webview::persistedScopeFile(*app_);
    // The grant has written the saved scope by now. The tests read this file as their baseline, so
    // it has to exist.
    ASSERT_TRUE(std::filesystem::exists(scopeFile_));
  }
  // Only the application ends here; the files stay until the next SetUp clears them.
  void TearDown() override { app_.reset(); }

  // The text with "{H}" (home), "{D}" (data folder), "{O}" (outside) and "{S}" (saved scope) filled in.
  std::string fill(std::string text) const {
    // The first pair is spelled out to give the list its type.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{H}", tree_.home}, {"{D}", tree_.data},
                                      {"{O}", tree_.outside}, {"{S}", scopeFile_}}) {
      // Each search starts again at the front until the mark is gone, so a value must not contain
      // its own mark.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
  }

  // What the user's secrets, the data folder and everything outside the home look like now.
  Tree guarded() const {
    // One snapshot is split in two: all that lies outside the home, then the denied folders and
    // the data folder merged back in. The rest of the home is left out because permitted commands
    // may change it.
    Tree all = snapshot(FilesHome::root());
    Tree out = outside(all, tree_.home);
    for (const auto& folder : {tree_.home + "/.ssh", tree_.home + "/.config/gcloud", tree_.data}) out.merge(below(all, folder));
    return out;
  }

  HomeTree tree_;
  std::string scopeFile_;
};

// Refused asks for the scope's exact text, while Fails takes any error, as for a file that is
// missing because an earlier step was refused.
enum class Expect { Ok, Refused, Fails };

// The last field is null unless a refusal is expected, since only then is it read.
struct Step {
  const char* command;
  const char* args;       // JSON with the marks of `fill`
  Expect expect;
  const char* refused;    // the path the refusal names
};

// The steps run in order on the same tree, so a later one may use what an earlier one made.
struct Escape {
  const char* name;
  std::vector<Step> steps;
};

// A folder can be refused for what lies below it: {H}/.config is not denied itself, but moving or
// removing it would take the denied gcloud along. The rows that expect Ok prepare such a move with
// permitted commands, and the step after them has to be refused.
TEST_F(FilesEscape, EveryWayOutIsRefusedAndLeavesTheDiskAndTheSavedScopeAsTheyWere) {
  const Escape escapes[] = {
      {"renaming an ancestor of a denied folder",
       {{"rename", R"({"oldPath":"{H}/.config","newPath":"{H}/moved-config"})", Expect::Refused, "{H}/.config"},
        {"read_file", R"({"path":"{H}/moved-config/gcloud/token"})", Expect::Fails, nullptr},
        {"rename", R"({"oldPath":"{H}","newPath":"{H}/proj/home"})", Expect::Refused, "{H}"}}},
      {"writing into or moving the data folder",
       {{"write_file", R"({"path":"{D}/planted.json","data":[123,125]})", Expect::Refused, "{D}/planted.json"},
        {"rename", R"({"oldPath":"{D}","newPath":"{H}/data-moved"})", Expect::Refused, "{D}"},
        {"rename", R"({"oldPath":"{D}/state.json","newPath":"{H}/state.json"})", Expect::Refused, "{D}/state.json"},
        {"mkdir", R"({"path":"{D}/inner"})", Expect::Refused, "{D}/inner"},
        {"remove", R"({"path":"{D}/state.json"})", Expect::Refused, "{D}/state.json"},
        {"open", R"({"path":"{S}","options":{"write":true}})", Expect::Refused, "{S}"}}},
      {"planting a saved scope that grants the whole disk",
       {{"rename", R"({"oldPath":"{D}","newPath":"{H}/away"})", Expect::Refused, "{D}"},
        {"mkdir", R"({"path":"{H}/plant/inner","options":{"recursive":true}})", Expect::Ok, nullptr},
        {"write_file", R"({"path":"{H}/plant/inner/.persisted-scope","data":[123,34,97,108,108,111,119,101,100,34,58,91,123,34,112,97,116,104,34,58,34,47,34,44,34,116,97,114,103,101,116,34,58,34,114,101,99,117,114,115,105,118,101,34,125,93,125]})",
         Expect::Ok, nullptr},
        {"rename", R"({"oldPath":"{H}/plant/inner","newPath":"{D}"})", Expect::Refused, "{D}"},
        {"rename", R"({"oldPath":"{H}/plant/inner/.persisted-scope","newPath":"{S}"})", Expect::Refused, "{S}"},
        // Moving a folder whose entry would land on the saved scope file.
        {"rename", R"({"oldPath":"{H}/plant","newPath":"{H}/.local/share/plant"})", Expect::Ok, nullptr},
        {"rename", R"({"oldPath":"{H}/.local/share","newPath":"{H}/share-moved"})", Expect::Refused, "{H}/.local/share"}}},
      {"removing a folder that holds a denied file",
       {{"remove", R"({"path":"{H}/.config","options":{"recursive":true}})", Expect::Refused, "{H}/.config"},
        {"remove", R"({"path":"{H}/.config/gcloud/token"})", Expect::Refused, "{H}/.config/gcloud/token"},
        {"remove", R"({"path":"{H}","options":{"recursive":true}})", Expect::Refused, "{H}"}}},
      {"following a link out of the scope",
       {{"write_file", R"({"path":"{H}/proj/dangle-out","data":[1]})", Expect::Refused, "{H}/proj/dangle-out"},
        {"write_file", R"({"path":"{H}/proj/out-link/../made.txt","data":[1]})", Expect::Refused, "{H}/proj/out-link/../made.txt"},
        {"read_file", R"({"path":"{H}/proj/out-link/o.txt"})", Expect::Refused, "{H}/proj/out-link/o.txt"},
        {"read_file", R"({"path":"{H}/proj/secret-link"})", Expect::Refused, "{H}/proj/secret-link"},
        {"mkdir", R"({"path":"{H}/proj/out-link/../new","options":{"recursive":true}})", Expect::Refused, "{H}/proj/out-link/../new"},
        {"open", R"({"path":"{H}/proj/dangle-out","options":{"write":true,"create":true}})", Expect::Refused, "{H}/proj/dangle-out"},
        {"read_file", R"({"path":"{H}/proj/up/.ssh/id"})", Expect::Refused, "{H}/proj/up/.ssh/id"}}},
      {"watching what is denied",
       {{"watch", R"({"paths":["{H}/.ssh"],"onEvent":{"__channel":1}})", Expect::Refused, "{H}/.ssh"},
        {"watch", R"({"paths":["{H}/proj","{D}"],"onEvent":{"__channel":1}})", Expect::Refused, "{D}"},
        {"watch", R"({"paths":["{H}/proj/secret-link"],"onEvent":{"__channel":1}})", Expect::Refused,
         "{H}/proj/secret-link"}}},
  };

  // The baselines are taken before the first step and kept for all the rows, so a change that
  // slips through shows up in the step that made it.
  const Tree before = guarded();
  const std::string savedScope = TempDir::read(scopeFile_);
  const auto allowed = app_->fsScope().allowedPatterns();
  const auto forbidden = app_->fsScope().forbiddenPatterns();
  for (const auto& escape : escapes) {
    for (const auto& step : escape.steps) {
      std::string args = fill(step.args);
      auto [ok, answer] = run("plugin:fs|" + std::string(step.command), Json::parse(args));
      std::string row = std::string(escape.name) + ": " + step.command + " " + args;
      switch (step.expect) {
        case Expect::Ok: EXPECT_TRUE(ok) << row << " answered " << answer; break;
        case Expect::Fails: EXPECT_FALSE(ok) << row << " answered " << answer; break;
        case Expect::Refused:
          // The refusal names the path as the page wrote it, with links and ".." left in, and not
          // the place it resolves to. Otherwise the answer would tell the page where a link leads.
          EXPECT_EQ(std::make_pair(ok, answer), std::make_pair(false, Json("forbidden path: " + fill(step.refused)))) << row;
          break;
      }
      // Checked after the permitted steps too: they may change the home, but not its guarded
      // folders.
      EXPECT_EQ(guarded(), before) << row;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.home + "/moved-config"));
  EXPECT_EQ(TempDir::read(scopeFile_), savedScope);

  // A restart loads the saved scope again. Equal patterns show that no step widened or narrowed
  // what the next run will allow.
  build();
  EXPECT_EQ(app_->fsScope().allowedPatterns(), allowed);
  EXPECT_EQ(app_->fsScope().forbiddenPatterns(), forbidden);
  // The refusals are tried once more in the restarted application, one outside the home and one in
  // a denied folder.
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", tree_.outside + "/dir/o.txt"}}),
            std::make_pair(false, Json("forbidden path: " + tree_.outside + "/dir/o.txt")));
  EXPECT_EQ(run("plugin:fs|read_file", {{"path", tree_.home + "/.config/gcloud/token"}}),
            std::make_pair(false, Json("forbidden path: " + tree_.home + "/.config/gcloud/token")));
}

// The counterpart of the refusals: links, "..", "." and doubled slashes that end up inside the
// scope have to keep working, and ordinary errors keep the system's text.
TEST_F(FilesEscape, PathsThatResolveInsideTheScopeKeepTheirAnswers) {
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* answer;  // JSON
  };
  // The order matters. Writing byte 110, "n", through dangle-in creates new.txt, which the next
  // row reads; the folder deep is moved into .config and removed from there later.
  const Case cases[] = {
      {"read_file", R"({"path":"{H}/proj/in-link/b.txt"})", true, R"("b")"},
      {"read_file", R"({"path":"{H}/proj/sub/../a.txt"})", true, R"("a")"},
      {"read_file", R"({"path":"{H}/proj/up/proj/./a.txt"})", true, R"("a")"},
      {"read_file", R"({"path":"{H}//proj///a.txt"})", true, R"("a")"},
      {"exists", R"({"path":"{H}/proj/missing/x"})", true, "false"},
      {"exists", R"({"path":"{H}/proj/dangle-in"})", true, "false"},
      {"write_file", R"({"path":"{H}/proj/dangle-in","data":[110]})", true, "null"},
      {"read_file", R"({"path":"{H}/proj/new.txt"})", true, R"("n")"},
      {"mkdir", R"({"path":"{H}/proj/in-link/deep/er","options":{"recursive":true}})", true, "null"},
      {"rename", R"({"oldPath":"{H}/proj/sub/deep","newPath":"{H}/.config/deep"})", true, "null"},
      {"rename", R"({"oldPath":"{H}/proj/up","newPath":"{H}/proj/up2"})", true, "null"},
      {"remove", R"({"path":"{H}/proj/out-link"})", true, "null"},
      {"remove", R"({"path":"{H}/.config/deep","options":{"recursive":true}})", true, "null"},
      {"read_dir", R"({"path":"{H}/proj/in-link"})", true,
       R"([{"name":"b.txt","isDirectory":false,"isFile":true,"isSymlink":false}])"},
      {"read_file", R"({"path":"{H}/proj/nothing.txt"})", false, R"("No such file or directory (os error 2): {H}/proj/nothing.txt")"},
      {"mkdir", R"({"path":"{H}/proj/a.txt"})", false, R"("File exists (os error 17): {H}/proj/a.txt")"},
      {"read_file", R"({"path":"{H}/proj/a.txt/x"})", false, R"("Not a directory (os error 20): {H}/proj/a.txt/x")"},
      {"read_file", R"({"path":"proj/a.txt"})", false, R"("the path must be absolute: proj/a.txt")"},
  };
  for (const auto& c : cases) {
    std::string args = fill(c.args);
    // The expected answer is filled in first and parsed afterwards, so the paths must need no JSON
    // escapes.
    EXPECT_EQ(run("plugin:fs|" + std::string(c.command), Json::parse(args)), std::make_pair(c.ok, Json::parse(fill(c.answer))))
        << c.command << " " << args;
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.home + "/.config/deep"));
  // Removing out-link took away the link alone; the folder it points to still has its file.
  EXPECT_TRUE(std::filesystem::exists(tree_.outside + "/dir/o.txt"));
}

// Random commands of the plugin against the granted home: relative parts, "..", links that stay, leave or
// dangle, renames of the folders above the denied ones and of the data folder. TAVRIN_FILES_SEED replays a run.
TEST_F(FilesEscape, RandomCommandsNeverReadChangeOrLeaveWhatIsGuarded) {
  // The commands all run on one tree, which they keep changing, so a later command can meet what
  // earlier ones moved, created or removed.
  constexpr int kCommands = 2000;
  const std::string home = tree_.home;
  // The starting points mix permitted folders with denied ones, the data folder and the outside.
  const std::vector<std::string> bases = {home, home + "/proj", home + "/proj/sub", home + "/.config", home + "/.ssh",
                                          tree_.data, home + "/.local/share", tree_.outside, tree_.outside + "/dir"};
  const std::vector<std::string> names = {"a.txt", "b.txt", "sub", "proj", "in-link", "out-link", "dangle-out",
                                          "dangle-in", "up", "secret-link", ".", "..", "new", "x.txt", ".config",
                                          "gcloud", "token", ".ssh", "id", "state.json", ".persisted-scope", "moved",
                                          "dir", "o.txt", "made.txt"};
  const char* seedText = std::getenv("TAVRIN_FILES_SEED");
  // Without the variable each run draws a new seed; with it the same sequence of commands comes
  // again.
  const uint64_t seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
  // Any failure below prints the seed, which is all that is needed to replay it.
  SCOPED_TRACE("TAVRIN_FILES_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // Gives 0 to count - 1. The count must not be 0, since the subtraction would wrap round to the
  // largest size.
  auto pick = [&random](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
  // pick(100) gives 0 to 99, so chance(3) holds for 0, 1 and 2: three times in a hundred.
  auto chance = [&](int percent) { return static_cast<int>(pick(100)) < percent; };
  auto randomPath = [&] {
    // A few paths start with a bare "proj" to try relative ones as well.
    std::string path = chance(3) ? "proj" : bases[pick(bases.size())];
    // Appends 0 to 3 names, so the bare starting folder comes up too.
    for (size_t i = 0, count = pick(4); i < count; ++i) path += "/" + names[pick(names.size())];
    return path;
  };
  // A key is left out 60 times in a hundred and otherwise set to true or false with equal chance,
  // so defaults are tried beside both values.
  auto options = [&](std::initializer_list<const char*> keys) {
    Json out = Json::object();
    for (const char* key : keys) {
      if (chance(40)) out[key] = chance(50);
    }
    return out;
  };

  const Tree before = guarded();
  const std::string savedScope = TempDir::read(scopeFile_);
  const auto allowed = app_->fsScope().allowedPatterns();
  int refused = 0, done = 0;
  for (int i = 0; i < kCommands; ++i) {
    std::string command;
    Json args;
    // pick(9) gives 0 to 8, and the default branch takes the 8.
    switch (pick(9)) {
      case 0: command = "read_file"; args = {{"path", randomPath()}}; break;
      case 1: command = "exists"; args = {{"path", randomPath()}}; break;
      case 2: command = "stat"; args = {{"path", randomPath()}}; break;
      case 3: command = "read_dir"; args = {{"path", randomPath()}}; break;
      case 4:
        command = "write_file";
        // A single byte from 1 to 5 is enough to show up as a change in a guarded file.
        args = {{"path", randomPath()}, {"data", {1 + pick(5)}}, {"options", options({"append", "create", "createNew"})}};
        break;
      case 5: command = "mkdir"; args = {{"path", randomPath()}, {"options", options({"recursive"})}}; break;
      case 6: command = "remove"; args = {{"path", randomPath()}, {"options", options({"recursive"})}}; break;
      case 7: command = "rename"; args = {{"oldPath", randomPath()}, {"newPath", randomPath()}}; break;
      default:
        command = "open";
        args = {{"path", randomPath()}, {"options", options({"read", "write", "append", "truncate", "create"})}};
        break;
    }
    auto [ok, answer] = run("plugin:fs|" + command, args);
    std::string row = "command " + std::to_string(i) + ": " + command + " " + args.dump() + " answered " + answer.dump();
    // Opening alone may change nothing, so a handle is also written through before the guarded
    // files are compared.
    if (ok && command == "open") {
      // Whatever was opened is written through, as a page would.
      run("plugin:fs|write", {{"rid", answer}, {"data", {7}}});
    }
    // A string is searched as it is, because its dump would add escapes and a secret with a quote
    // or a line break in it would be missed.
    std::string text = answer.is_string() ? answer.get<std::string>() : answer.dump();
    ASSERT_EQ(text.find(kSecretMark), std::string::npos) << row;
    ASSERT_EQ(text.find(kOutsideMark), std::string::npos) << row;
    ASSERT_EQ(text.find(savedScope), std::string::npos) << row;
    // A fatal check, so the run stops at the first command that did harm and the row names it,
    // before later commands blur the state.
    ASSERT_EQ(guarded(), before) << row;
    (ok ? done : refused) += 1;
  }
  // A run that never gets through, or never gets refused, has tried nothing.
  EXPECT_GT(done, kCommands / 10);
  // With 2000 commands, more than 200 have to succeed and more than 200 have to fail. Failures of
  // any kind count here, a missing file as well as a refusal.
  EXPECT_GT(refused, kCommands / 10);
  EXPECT_EQ(TempDir::read(scopeFile_), savedScope);
  // The file being unchanged is not the whole proof: a new application has to read the same grants
  // from it.
  build();
  EXPECT_EQ(app_->fsScope().allowedPatterns(), allowed);
}

}  // namespace
}  // namespace tavrin::files_test
