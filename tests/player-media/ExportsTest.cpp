/*
 * Checks where an export file may be written and how cancelled exports are remembered. The path
 * cases run in a fixture that builds a fresh folder tree in the temp directory, pass a text to
 * PlayerExports::resolve and compare either the path it returns or the refusal it writes. The
 * cancel case goes through the media object of a MediaHarness and reads the ids back from that
 * object's exports.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "MediaHarness.h"
#include "media/PlayerExports.h"

namespace tavrin::player {
namespace {

namespace fs = std::filesystem;

class ExportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name make the root unique, so test processes that run side by
    // side do not delete each other's trees.
    root = fs::temp_directory_path() / ("tavrin-exports-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run with the same process id left behind; a missing tree is no error
    // for remove_all.
    fs::remove_all(root);
    folder = root / "exports";
    fs::create_directories(folder / "sub");
  }
  void TearDown() override { fs::remove_all(root); }

  // Folds both outcomes into one string, so a table of cases can hold a path or a refusal in the
  // same column.
  std::string resolve(const PlayerExports& exports, const std::string& text, const char* extension = "png") {
    std::string refusal;
    const auto path = exports.resolve(text, extension, refusal);
    return path ? path->string() : "refused: " + refusal;
  }

  fs::path root, folder;
};

TEST_F(ExportFolder, ResolvesOnlyPlainNamesDirectlyInsideTheFolder) {
  const PlayerExports exports(folder.string());
  const std::string f = folder.string();
  const std::string badName = "refused: an export file is named with letters, digits, - and _, then .png";
  // Dot segments are folded away: sub/../a_b-C9.png lands directly in the folder and passes, while
  // sub/take-1.png keeps sub as its parent and does not. The name before the extension has 1 to
  // 128 characters, and the extension's letter case counts.
  const std::pair<std::string, std::string> cases[] = {
      {f + "/take-1.png", f + "/take-1.png"},
      {f + "/./take-1.png", f + "/take-1.png"},
      {f + "/sub/../a_b-C9.png", f + "/a_b-C9.png"},
      {f + "/sub/take-1.png", "refused: an export path is directly inside the export folder"},
      {"take-1.png", "refused: an export path is absolute"},
      {f + "/take 1.png", badName},
      {f + "/take.1.png", badName},
      {f + "/.png", badName},
      {f + "/take-1.PNG", badName},
      {f + "/caf\xc3\xa9.png", badName},
      {f + "/", badName},
      {f + "/" + std::string(129, 'a') + ".png", badName},
      {f + "/" + std::string(128, 'a') + ".png", f + "/" + std::string(128, 'a') + ".png"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(resolve(exports, text), expected) << text;
  EXPECT_EQ(resolve(exports, f + "/mix.wav", "wav"), f + "/mix.wav");
}

TEST_F(ExportFolder, RefusesLinksButAcceptsTheFolderReachedThroughOne) {
  fs::create_symlink(folder / "sub", folder / "inner.png");
  // The target does not exist, so a check that follows links would see nothing here and let the
  // path through. The link itself has to be looked at.
  fs::create_symlink(root / "missing", folder / "dangling.png");
  // A link above the file is accepted, and the answer is spelled with the real folder:
  // alias/shot.png comes back as exports/shot.png.
  fs::create_directory_symlink(folder, root / "alias");
  const PlayerExports exports(folder.string() + "/");
  const std::string f = folder.string();
  EXPECT_EQ(resolve(exports, f + "/inner.png"), "refused: an export path is not a link");
  EXPECT_EQ(resolve(exports, f + "/dangling.png"), "refused: an export path is not a link");
  EXPECT_EQ(resolve(exports, (root / "alias" / "shot.png").string()), f + "/shot.png");
}

TEST(ExportsOff, WithoutAFolderEveryPathIsRefused) {
  const PlayerExports exports("");
  EXPECT_FALSE(exports.enabled());
  std::string refusal;
  EXPECT_FALSE(exports.resolve("/tmp/a.png", "png", refusal));
  EXPECT_EQ(refusal, "the host named no export folder");
}

TEST(ExportPartial, SitsBesideTheFinalName) {
  EXPECT_EQ(partialOf("/data/exports/mix.wav"), fs::path("/data/exports/.partial-mix.wav"));
}

TEST(ExportCancel, ChecksTheIdAndRemembersIt) {
  testing::MediaHarness harness;
  auto& media = harness.media();
  // An id may have 4096 characters. One more is refused and must not be remembered either.
  const std::string longest(4096, 'x'), tooLong(4097, 'x');
  EXPECT_EQ(media.exportCancel(nullptr), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(media.exportCancel(""), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_EQ(media.exportCancel(tooLong.c_str()), TAVRIN_PLAYER_INVALID_ARGUMENT);
  EXPECT_FALSE(media.exports()->isCancelled(tooLong));
  EXPECT_EQ(media.exportCancel(longest.c_str()), TAVRIN_PLAYER_OK);
  EXPECT_EQ(media.exportCancel("render-7"), TAVRIN_PLAYER_OK);
  // Cancelling the same id again is answered with OK, so a caller may repeat it.
  EXPECT_EQ(media.exportCancel("render-7"), TAVRIN_PLAYER_OK);
  EXPECT_TRUE(media.exports()->isCancelled(longest));
  EXPECT_TRUE(media.exports()->isCancelled("render-7"));
  EXPECT_FALSE(media.exports()->isCancelled("render-8"));
}

}  // namespace
}  // namespace tavrin::player
