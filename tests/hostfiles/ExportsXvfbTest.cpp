// The shell assembled in this process: the exports folder made afresh at launch, and the stand-in page
// naming, reading, removing and cancelling exports and receiving offscreen frames of the real player.
#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ShellFixture.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "player/compositor/compositor.h"
#include "player/player.h"
#include "window.h"

namespace tavrin::shell_test {
namespace {

namespace fs = std::filesystem;
namespace compositor = shell::player::compositor;

// Drives a whole shell from scripts run in its own page and compares what they return with the
// files on disk. The first test plants leftovers in the folder the coming shell will use, so the
// path has to be worked out before the shell is opened. The second needs a running player: it
// waits for the compositor context, starts the player from the page and polls its event channel
// until the project is loaded. That context outlives a single shell, so it is cleared after each
// test.
class ExportsShell : public ShellFixture {
 protected:
  void TearDown() override {
    // The base tears its side down first. The recorded context is then emptied, because a value
    // left over would satisfy the wait for a context in a later test before its own shell had
    // recorded one.
    WebviewFixture::TearDown();
    compositor::record_context(std::nullopt);
  }

  // The folder that a shell built now will prepare: GLib reads the cache base folder once per process.
  static fs::path exportsFolderOfNextShell() {
    // The identifier is read from a context built the same way instead of being written out, so
    // the path follows the configuration. The first test still checks the result against the
    // folder the open shell reports.
    auto context = context::build(context::webAssets());
    return fs::path(g_get_user_cache_dir()) / context.config.identifier / "player-exports";
  }

};

TEST_F(ExportsShell, TheLaunchEmptiesTheFolderAndThePageNamesReadsAndRemovesExports) {
  const fs::path folder = exportsFolderOfNextShell();
  // Leftovers lie both directly in the folder and two levels down, so removing only the top-level
  // files would not pass.
  fs::create_directories(folder / "earlier" / "deeper");
  std::ofstream(folder / "old.png") << "old";
  std::ofstream(folder / "earlier" / "deeper" / "old.wav") << "old";
  // Opens the folder to everyone (0777), so the 0700 found later must have been set by the launch
  // and not simply left as it was.
  fs::permissions(folder, fs::perms::all);

  auto& main = openShell();
  // Asserted, not just expected: if the shell used another folder, the checks below would look at
  // the wrong place.
  ASSERT_EQ(fs::path(app_->folders().cache) / "player-exports", folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  struct stat info{};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // The mask 07777 drops the file-type bits of st_mode but keeps setuid, setgid and sticky, so
  // none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // The two ids differ only in the dot, which is outside the allowed letters. The refusal arrives
  // as the rejected value itself, a plain string with no Error around it.
  auto named = page(main, R"(
    const ipc = await import('./ipc.js');
    const path = await ipc.invoke('player_export_path', { id: 'take-1', extension: 'png' });
    let refused = null;
    try { await ipc.invoke('player_export_path', { id: 'take.1', extension: 'png' }); } catch (error) { refused = error; }
    return { path, refused };
  )");
  ASSERT_EQ(named["path"], (folder / "take-1.png").string());
  EXPECT_EQ(named["refused"], "an export id is 1 to 128 letters, digits, - and _");
  // The player would write here; the page reads the file through the asset protocol, then removes it.
  std::ofstream(folder / "take-1.png") << "exported";
  // Naming the same id again gives the same path, so this script finds the file written between
  // the two. Removing it twice answers null both times: a file already gone is no error. A bare
  // file name is refused, although a file of that name was in the folder.
  auto removed = page(main, R"(
    const ipc = await import('./ipc.js');
    const path = await ipc.invoke('player_export_path', { id: 'take-1', extension: 'png' });
    const read = await (await fetch('asset://localhost' + path)).text();
    const first = await ipc.invoke('player_export_remove', { path });
    const second = await ipc.invoke('player_export_remove', { path });
    let outside = null;
    try { await ipc.invoke('player_export_remove', { path: 'take-1.png' }); } catch (error) { outside = error; }
    return { read, first, second, outside };
  )");
  EXPECT_EQ(removed, Json::parse(R"({"read":"exported","first":null,"second":null,
                                     "outside":"the path is not inside the export folder"})"));
  EXPECT_FALSE(fs::exists(folder / "take-1.png"));
}

TEST_F(ExportsShell, ThePageReceivesOffscreenFramesAsBytesAndCancelsExports) {
  // Set before the shell opens, so the variable is already in the environment when the page starts
  // the player.
  setenv("TAVRIN_DESKTOP_PLAYER_NULL_AUDIO", "1", 1);
  auto& main = openShell();
  runUntil([] { return compositor::context().has_value(); });
  // The calls in `before` show that a stopped player is reported ahead of a bad size: a width of
  // 16385 is also refused as not running. The project message is followed by a poll of up to 1600
  // turns of 25 ms, about 40 s, because loading is announced by an event and not by the reply to
  // the post. Only then is the frame asked for, since its pixels depend on the project's
  // background.
  auto result = page(main, R"(
    const ipc = await import('./ipc.js');
    const refusal = async (command, args) => {
      try { await ipc.invoke(command, args); return null; } catch (error) { return error; }
    };
    const before = {
      render: await refusal('player_render_offscreen', { width: 16385, height: 3, timeMs: 0 }),
      cancel: await refusal('player_export_cancel', { id: 'take-1' }),
    };
    const texts = [];
    const events = new ipc.Channel((text) => texts.push(text));
    await ipc.invoke('player_start', { onEvent: events });
    await ipc.invoke('player_post', { message: JSON.stringify({ kind: 'project', project: { background: [10, 20, 30, 255] } }) });
    for (let i = 0; i < 1600 && !texts.some((t) => t.includes('"projectLoaded"')); i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    const frame = await ipc.invoke('player_render_offscreen', { width: 2, height: 3, timeMs: 0 });
    const cancelled = await ipc.invoke('player_export_cancel', { id: 'take-1' });
    const tooWide = await refusal('player_render_offscreen', { width: 16385, height: 3, timeMs: 0 });
    const notWhole = await refusal('player_render_offscreen', { width: 1.5, height: 3, timeMs: 0 });
    await ipc.invoke('player_stop');
    return {
      before, cancelled, tooWide, notWhole,
      isBuffer: frame instanceof ArrayBuffer,
      bytes: Array.from(new Uint8Array(frame)),
    };
  )");
  EXPECT_EQ(result["before"], Json::parse(R"({"render":"the player is not running","cancel":"the player is not running"})"));
  EXPECT_EQ(result["cancelled"], nullptr);
  EXPECT_EQ(result["tooWide"], "an offscreen frame is at most 16384 pixels on a side");
  // A fraction is refused while the arguments are read, with the argument and command named. The
  // width of 16385 is a valid whole number and fails one step later, one pixel past the limit.
  EXPECT_EQ(result["notWhole"], "invalid args `width` for command `player_render_offscreen`: expected a whole number "
                                "from 0 to 4294967295, got the number 1.5");
  EXPECT_EQ(result["isBuffer"], true);
  Json expected = Json::array();
  // 2 by 3 pixels of 4 bytes make 24 bytes, each pixel being the background 10, 20, 30, 255.
  // Comparing the whole array also proves that rows carry no padding.
  for (int pixel = 0; pixel < 6; ++pixel) {
    for (int component : {10, 20, 30, 255}) expected.push_back(component);
  }
  EXPECT_EQ(result["bytes"], expected);
}

}  // namespace
}  // namespace tavrin::shell_test
