// The exports folder on the real filesystem, each test in a private temporary folder: naming, removing,
// preparing at launch, and the folder's hand-over to a player created over the scripted table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "ScriptedPlayer.h"
#include "StandInFramework.h"
#include "player/compositor/compositor.h"
#include "player/exports.h"
#include "player/player.h"

namespace tavrin::hostfiles_test {
namespace {

namespace fs = std::filesystem;
namespace player = shell::player;
namespace exports = shell::player::exports;
using player::PlayerState;
using host_test::script;
using host_test::scriptedEntryPoints;

// Checks the exports code on real files and then its calls into a scripted player. A PlayerState
// carries the folder: prepare_exports empties and stores it, and export_path and export_remove
// work from the stored path, answering kNoFolder when there is none. Cancels and renders need no
// folder but a player in running_player, which is set under running_mutex; a render runs as a job
// on the runtime's pool and answers through a callback. The script is shared by the whole process,
// so the tests that read it reset it first.
constexpr const char* kIsADirectory = "Is a directory (os error 21)";
// Both texts belong to Linux error numbers, 21 for EISDIR and 20 for ENOTDIR, and are compared
// whole, number included.
constexpr const char* kNotADirectory = "Not a directory (os error 20)";

// Only the entry table is set. The state starts with neither a folder nor a running player, and
// tests rely on both being absent.
std::shared_ptr<PlayerState> scriptedState() {
  PlayerState::Init init;
  init.entry = &scriptedEntryPoints();
  return std::make_shared<PlayerState>(std::move(init));
}

webview::AppFolders withCache(const fs::path& cache) {
  webview::AppFolders folders;
  folders.cache = cache.string();
  return folders;
}

// The stream is a temporary, so the file is written and closed by the end of the statement. An
// existing file is overwritten, which lets tests call this again and again.
void writeFile(const fs::path& path, const std::string& text = "x") { std::ofstream(path) << text; }

// Uses lstat, so a link is described itself and not its target. The result includes the file type
// bits, which is why callers mask it with 07777 before comparing permissions.
mode_t modeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

class ExportsFolder : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tavrin-exports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    // Only names are built here. Neither the cache folder nor the exports folder exists when a
    // test begins, and a test that needs one has to make it.
    cache_ = temp_ / "cache" / "app.tavrin.test";
    folder_ = *exports::folder(withCache(cache_));
  }
  void TearDown() override {
    std::error_code ignored;
    // Owner rights on the top folder come back first, because removing its entries needs them.
    // Errors are collected and dropped, so that clearing up does not throw.
    fs::permissions(temp_, fs::perms::owner_all, ignored);
    fs::remove_all(temp_, ignored);
  }

  // A state whose exports folder was prepared as at launch.
  std::shared_ptr<PlayerState> preparedState() {
    auto state = scriptedState();
    state->prepare_exports(folder_);
    EXPECT_NE(state->exports.get(), nullptr);
    return state;
  }

  fs::path temp_;
  fs::path cache_;
  fs::path folder_;
};

TEST_F(ExportsFolder, TheFolderIsTheCacheFolderThenPlayerExports) {
  EXPECT_EQ(folder_, cache_ / "player-exports");
  // Without a cache folder there is no place for exports, and the answer is no path instead of a
  // relative one.
  EXPECT_EQ(exports::folder(webview::AppFolders{}), std::nullopt);
}

TEST_F(ExportsFolder, PathsAreNamedByIdAndExtensionAndNothingIsMade) {
  const std::string longest(128, 'a');
  struct Case {
    std::string id;
    std::string extension;
    std::string answer;  // a file name inside the folder, or the error text
    bool named;
  };
  // Ids of 1 to 128 letters, digits, '-' and '_' pass, and 129 characters are too many. A dot,
  // slash or blank in the id is refused, so an id such as ".." cannot lead out of the folder. The
  // extension must match exactly, in lower case and without its dot.
  const Case cases[] = {
      {"take-1", "png", "take-1.png", true},
      {"Take_2", "mp4", "Take_2.mp4", true},
      {"0", "wav", "0.wav", true},
      {longest, "png", longest + ".png", true},
      {std::string(129, 'a'), "png", exports::kBadId, false},
      {"", "png", exports::kBadId, false},
      {"take.1", "png", exports::kBadId, false},
      {"take 1", "png", exports::kBadId, false},
      {"take/1", "png", exports::kBadId, false},
      {"..", "png", exports::kBadId, false},
      {"t\xC3\xA4ke", "png", exports::kBadId, false},
      {std::string("ta\0ke", 5), "png", exports::kBadId, false},
      {"take-1", "PNG", exports::kBadExtension, false},
      {"take-1", ".png", exports::kBadExtension, false},
      {"take-1", "jpg", exports::kBadExtension, false},
      {"take-1", "", exports::kBadExtension, false},
      {"take-1", "png ", exports::kBadExtension, false},
      // The id is judged first.
      {"", "jpg", exports::kBadId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.extension);
    auto path = exports::path_for(folder_, c.id, c.extension);
    if (c.named) {
      ASSERT_TRUE(path.ok()) << path.error();
      EXPECT_EQ(*path, folder_ / c.answer);
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error(), c.answer);
    }
  }
  // Naming is pure path arithmetic: not even the folder has appeared after all the cases.
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(ExportsFolder, ThePathCommandAnswersTheSamePathTwiceAndCreatesNoFile) {
  auto state = preparedState();
  auto first = exports::export_path(*state, "take-1", "png");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (folder_ / "take-1.png").string());
  // Asking reserves nothing, so the same id and extension give the same path again instead of a
  // numbered variant.
  EXPECT_EQ(exports::export_path(*state, "take-1", "png").value(), *first);
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_EQ(exports::export_path(*state, "a.b", "png").error(), exports::kBadId);
  EXPECT_EQ(exports::export_path(*state, "take-1", "jpg").error(), exports::kBadExtension);
}

TEST_F(ExportsFolder, RemovingTheAnsweredPathRemovesTheFileAndAgainIsNoError) {
  auto state = preparedState();
  const std::string path = exports::export_path(*state, "take-1", "png").value();
  writeFile(path);
  writeFile(folder_ / "take-2.png");
  ASSERT_TRUE(exports::export_remove(*state, path).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(folder_ / "take-2.png"));
  // The file is already gone, and that counts as success, so a caller may repeat a removal.
  auto again = exports::export_remove(*state, path);
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(ExportsFolder, OnlyTheExportPathItselfIsRemoved) {
  auto state = preparedState();
  const std::string folder = folder_.string();
  const std::string name = "take-1.png";
  // Holds a file of the same name outside the exports folder, which has to survive every case.
  const fs::path other = temp_ / "elsewhere";
  fs::create_directories(other);
  struct Case {
    std::string path;
    std::string answer;  // "" for success
  };
  // Paths are compared part by part as text. Doubled slashes, "/./" and a slash at the end make no
  // difference, but ".." is not resolved, so a detour that leads back into the folder is still
  // refused. The name is looked at before the place: the folder itself has a last part without an
  // extension and therefore "names no export". It is split at its last dot, so "a.b.png" has the
  // id "a.b", ".png" an empty id and "take-1." an empty extension.
  const Case cases[] = {
      {folder + "/" + name, ""},
      {folder + "//" + name, ""},
      {"/" + folder + "/" + name, ""},
      {folder + "/./" + name, ""},
      {folder + "/" + name + "/", ""},
      {name, exports::kNotInside},
      {"./" + folder.substr(1) + "/" + name, exports::kNotInside},
      {(other / name).string(), exports::kNotInside},
      {folder + "/../player-exports/" + name, exports::kNotInside},
      {folder + "/sub/" + name, exports::kNotInside},
      {folder, exports::kNamesNoExport},
      {folder + "/", exports::kNamesNoExport},
      {"/", exports::kNamesNoExport},
      {"", exports::kNamesNoExport},
      {".", exports::kNamesNoExport},
      {folder + "/take-1.png/..", exports::kNamesNoExport},
      {folder + "/take-1", exports::kNamesNoExport},
      {folder + "/a.b.png", exports::kBadId},
      {folder + "/.png", exports::kBadId},
      {folder + "/take-1.jpg", exports::kBadExtension},
      {folder + "/take-1.", exports::kBadExtension},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both files are written anew for each case, since a successful case removes the first;
    // otherwise the next success could not be told from a file that was already missing.
    writeFile(folder_ / name);
    writeFile(other / name);
    auto removed = exports::export_remove(*state, c.path);
    if (c.answer.empty()) {
      EXPECT_TRUE(removed.ok()) << removed.error();
      EXPECT_FALSE(fs::exists(folder_ / name));
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error(), c.answer);
      EXPECT_TRUE(fs::exists(folder_ / name));
    }
    EXPECT_TRUE(fs::exists(other / name));
  }
}

TEST_F(ExportsFolder, AFolderAtTheExportPathIsNotRemovedAndTheSystemSaysWhy) {
  auto state = preparedState();
  // The folder at the export's path has content, so a recursive removal would show. The call
  // removes files only and passes on the system's own text.
  fs::create_directories(folder_ / "take-1.png" / "inside");
  auto removed = exports::export_remove(*state, (folder_ / "take-1.png").string());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), kIsADirectory);
  EXPECT_TRUE(fs::exists(folder_ / "take-1.png" / "inside"));
}

TEST_F(ExportsFolder, AFolderDeletedBehindTheAppsBackStillNamesAndRemoves) {
  auto state = preparedState();
  // The state keeps the path and not an open folder. Naming goes on without looking at the disk,
  // and removing from a missing folder is treated like removing a missing file.
  fs::remove_all(folder_);
  const std::string path = exports::export_path(*state, "take-1", "wav").value();
  EXPECT_EQ(path, (folder_ / "take-1.wav").string());
  EXPECT_TRUE(exports::export_remove(*state, path).ok());
}

TEST_F(ExportsFolder, PreparingEmptiesTheFolderAndMakesItOwnerOnly) {
  fs::create_directories(folder_ / "nested" / "deeper");
  writeFile(folder_ / "take-1.png");
  writeFile(folder_ / "nested" / "deeper" / "take-2.wav");
  // Links inside go as links; what they point at stays.
  const fs::path outside = temp_ / "outside";
  fs::create_directories(outside);
  writeFile(outside / "keep.txt");
  fs::create_directory_symlink(outside, folder_ / "nested" / "to-outside");
  fs::create_symlink(outside / "keep.txt", folder_ / "to-file");
  // The old folder is opened to everyone, so the check for 0700 below cannot pass just because the
  // earlier permissions were kept.
  fs::permissions(folder_, fs::perms::all);
  // A folder made under an empty umask still ends owner-only.
  const mode_t earlier = umask(0);
  auto prepared = exports::prepare(folder_);
  // The umask belongs to the whole process, so it goes back before the first assertion that could
  // leave the test early.
  umask(earlier);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_TRUE(fs::is_empty(folder_));
  // The mask 07777 drops the file type and keeps the permissions along with the setuid, setgid and
  // sticky bits, all of which have to be clear.
  EXPECT_EQ(modeOf(folder_) & 07777, 0700u);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(ExportsFolder, PreparingMakesMissingParentsAndAnUnreadableTreeFails) {
  // Neither the cache folder nor its parent exists yet, so this call has to make the whole chain.
  auto made = exports::prepare(folder_);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_EQ(modeOf(folder_) & 07777, 0700u);
  // A parent that is a file is looked at, not walked into.
  writeFile(temp_ / "file");
  // A missing parent is created, but one that is a regular file stops the preparation with
  // ENOTDIR.
  EXPECT_EQ(exports::prepare(temp_ / "file" / "player-exports").error(), kNotADirectory);
}

TEST_F(ExportsFolder, ALinkInTheFoldersPlaceIsReplacedAndItsTargetStays) {
  const fs::path target = temp_ / "target";
  fs::create_directories(target);
  writeFile(target / "keep.png");
  fs::create_directories(cache_);
  // With a link in the folder's place, emptying "the folder" through it would delete keep.png in
  // the target. The link itself has to go, and a real folder takes its place.
  fs::create_directory_symlink(target, folder_);
  auto state = scriptedState();
  state->prepare_exports(folder_);
  ASSERT_NE(state->exports.get(), nullptr);
  EXPECT_EQ(*state->exports.get(), folder_);
  EXPECT_FALSE(fs::is_symlink(folder_));
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_TRUE(fs::is_empty(folder_));
  EXPECT_EQ(modeOf(folder_) & 07777, 0700u);
  EXPECT_TRUE(fs::exists(target / "keep.png"));
  // A dangling link goes the same way.
  fs::remove_all(folder_);
  // A check that follows links would call this path missing, yet creating a folder there would
  // fail because the link occupies the name.
  fs::create_symlink(temp_ / "nowhere", folder_);
  EXPECT_TRUE(exports::prepare(folder_).ok());
  // symlink_status does not follow links, so a link to a folder would fail this check.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder_)));
}

TEST_F(ExportsFolder, ARegularFileInTheFoldersPlaceLeavesNoExportsFolder) {
  fs::create_directories(cache_);
  writeFile(folder_, "kept");
  EXPECT_EQ(exports::prepare(folder_).error(), kNotADirectory);
  auto state = scriptedState();
  // The failure does not come back to this caller; it shows in the state, which has no folder, and
  // in the kNoFolder answers of both commands.
  state->prepare_exports(folder_);
  EXPECT_EQ(state->exports.get(), nullptr);
  EXPECT_EQ(exports::export_path(*state, "take-1", "png").error(), exports::kNoFolder);
  EXPECT_EQ(exports::export_remove(*state, (folder_ / "take-1.png").string()).error(), exports::kNoFolder);
  std::ifstream in(folder_);
  // The content is compared too, since a file removed and made again would still exist.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST_F(ExportsFolder, AFolderPathThatIsNotUtf8NamesNoExport) {
  const fs::path cache = temp_ / "cache-\xFF\xFE" / "app.tavrin.test";
  // Linux takes file names as plain bytes, so this folder can be prepared and stored. It only
  // fails when its path has to be given out as text.
  const fs::path folder = *exports::folder(withCache(cache));
  auto state = scriptedState();
  state->prepare_exports(folder);
  ASSERT_NE(state->exports.get(), nullptr);
  EXPECT_EQ(exports::export_path(*state, "take-1", "png").error(), exports::kFolderNotUtf8);
  // What the page can send is UTF-8, so it never names this folder.
  const std::string lossy =
      temp_.string() + "/cache-\xEF\xBF\xBD\xEF\xBF\xBD/app.tavrin.test/player-exports/take-1.png";
  // Each bad byte became its own U+FFFD, which spells a different path, so the text does not match
  // the stored folder.
  EXPECT_EQ(exports::export_remove(*state, lossy).error(), exports::kNotInside);
  // The id is judged before the folder's encoding; otherwise this would answer kFolderNotUtf8.
  EXPECT_EQ(exports::export_path(*state, "", "png").error(), exports::kBadId);
}

TEST_F(ExportsFolder, TheFolderIsSetOnceAndALaterPreparationCannotReplaceIt) {
  auto state = scriptedState();
  state->prepare_exports(folder_);
  const fs::path second = temp_ / "second" / "player-exports";
  // The second call has a valid path and still changes nothing, so paths already given out stay
  // inside the folder that removals are checked against.
  state->prepare_exports(second);
  ASSERT_NE(state->exports.get(), nullptr);
  EXPECT_EQ(*state->exports.get(), folder_);
}

TEST_F(ExportsFolder, EachNewPlayerGetsThePreparedFolder) {
  script().reset();
  player::compositor::record_context(player::compositor::Caps{});
  auto link = std::make_shared<webview::WebviewLink>();
  {
    // This state was never prepared, so its player must be created without a folder. The prepared
    // one follows, which makes the front and back entries below the two sides of the comparison.
    auto bare = scriptedState();
    ASSERT_EQ(player::start(nullptr, *bare, webview::Channel(link, 1)), std::nullopt);
    player::stop(*bare, std::nullopt);
  }
  auto state = preparedState();
  ASSERT_EQ(player::start(nullptr, *state, webview::Channel(link, 2)), std::nullopt);
  player::stop(*state, std::nullopt);
  // The recorded context belongs to no object of this test and would outlive it, so it is cleared.
  player::compositor::record_context(std::nullopt);
  std::lock_guard lock(script().mutex);
  ASSERT_GE(script().exportFolders.size(), 2u);
  EXPECT_EQ(script().exportFolders.front(), std::nullopt);
  EXPECT_EQ(script().exportFolders.back(), folder_.string());
}

// Cancels and renders over the scripted table, where the player's own answers can be chosen.
class ExportsPlayerCalls : public testing::Test {
 protected:
  void SetUp() override {
    script().reset();
    state_ = scriptedState();
    app_ = std::make_shared<host_test::StandInFramework>(state_, runtime_);
  }
  // create_player does not put the player into the state, so this does, under the lock. The local
  // result goes away on return and leaves running_player as the owner, which the test of a render
  // in flight depends on.
  void run() {
    auto created = player::create_player(*state_, true, std::nullopt, 0);
    ASSERT_TRUE(created.ok()) << created.error();
    std::lock_guard lock(state_->running_mutex);
    state_->running_player = created->native;
  }
  player::Result<player::Pixels> render(uint32_t width, uint32_t height, double time) {
    // The promise is shared because the callback must be copyable and may still run after a
    // timeout has ended this function.
    auto answer = std::make_shared<std::promise<player::Result<player::Pixels>>>();
    auto future = answer->get_future();
    exports::render_offscreen(*app_, width, height, time,
                              [answer](player::Result<player::Pixels> r) { answer->set_value(std::move(r)); });
    // A callback that never comes turns into an error text after a minute, so the test fails
    // instead of hanging.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return player::Error{"(no answer)"};
    return future.get();
  }

  webview::Runtime runtime_{2, 2};
  std::shared_ptr<PlayerState> state_;
  std::shared_ptr<host_test::StandInFramework> app_;
};

TEST_F(ExportsPlayerCalls, CancelsReachThePlayerWhenOneRuns) {
  EXPECT_EQ(exports::export_cancel(*state_, "take-1").error(), player::kNotRunning);
  run();
  EXPECT_TRUE(exports::export_cancel(*state_, "take-1").ok());
  EXPECT_EQ(exports::export_cancel(*state_, std::string("abc\0def", 7)).error(),
            "nul byte found in provided data at position: 3");
  script().status = 2;
  EXPECT_EQ(exports::export_cancel(*state_, "take-1").error(), "the player's queue is full");
  script().status = 0;
  // Two cancels for three calls after run(): the id with a NUL was stopped in the wrapper, while
  // the one answered with status 2 did reach the player.
  EXPECT_EQ(script().takeCalls(), (std::vector<std::string>{"create", "export_cancel", "export_cancel"}));
}

TEST_F(ExportsPlayerCalls, RendersRunOnThePoolAndAnswerTheirOutcome) {
  EXPECT_EQ(render(2, 3, 0).error(), player::kNotRunning);
  // The frame is too large as well, but the search for a running player comes first and decides
  // the answer.
  EXPECT_EQ(render(16385, 1, 0).error(), player::kNotRunning);
  run();
  auto rendered = render(2, 3, 0);
  ASSERT_TRUE(rendered.ok()) << rendered.error();
  EXPECT_EQ(rendered->bytes().size(), 24u);
  EXPECT_EQ(render(1, 16385, 0).error(), "an offscreen frame is at most 16384 pixels on a side");
  script().status = 6;
  EXPECT_EQ(render(2, 3, 0).error(), "the player's JavaScript thread did not answer in time");
  script().status = 0;
  app_->dropBlocking = true;
  EXPECT_EQ(render(2, 3, 0).error(), player::window::kTaskDidNotComplete);
  std::lock_guard lock(script().mutex);
  // Only the successful render and the one answered with status 6 got this far, each with 2 * 3 *
  // 4 = 24 bytes. The oversized frame and the dropped job left nothing.
  EXPECT_EQ(script().renderSizes, (std::vector<uint32_t>{24, 24}));
}

TEST_F(ExportsPlayerCalls, ARenderInFlightKeepsThePlayerThroughAStop) {
  run();
  std::promise<void> entered;
  std::promise<void> proceed;
  auto proceedFuture = proceed.get_future().share();
  {
    std::lock_guard lock(script().mutex);
    // Holds the render inside the player: it reports that it has entered, then waits. The hook
    // refers to locals of this test, so the test has to wait for the answer before it ends.
    script().duringRender = [&entered, proceedFuture] {
      entered.set_value();
      proceedFuture.wait();
    };
  }
  auto answer = std::make_shared<std::promise<player::Result<player::Pixels>>>();
  auto future = answer->get_future();
  exports::render_offscreen(*app_, 2, 3, 0, [answer](player::Result<player::Pixels> r) { answer->set_value(std::move(r)); });
  // Stopping any earlier could take the player away before the job had picked it up, and the
  // render would answer that none is running.
  entered.get_future().wait();
  auto taken = player::stop(*state_, std::nullopt);
  // Gives up the reference that stop() handed back, which leaves the job as the last owner.
  taken.reset();
  // The player is out of the state, but the render holds it: nothing is destroyed yet.
  auto calls = script().takeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroy"), 0);
  proceed.set_value();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(future.get().ok());
  // The job let go of the player before it answered.
  calls = script().takeCalls();
  // The log was emptied while the render was held, so this destroy came after it was let go.
  // Counting right after the answer works only because the job releases the player before
  // answering.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroy"), 1);
}

}  // namespace
}  // namespace tavrin::hostfiles_test
