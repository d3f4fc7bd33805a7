// `frames_player_paths` in a process of its own, so that the counts start at 0.
#include <gtest/gtest.h>

#include "LiveSupport.h"
#include "player/media.h"

namespace tavrin::host_test {
namespace {

namespace player = shell::player;
namespace media = shell::player::media;

// The expected texts hold exact counts, so this runs as one sequence: any earlier delivery in the
// same process would shift them.
TEST(LivePaths, BeforeAnyStartAndAfterAStop) {
  script().reset();
  script().recordStreaming = true;
  auto state = scriptedState();
  EXPECT_EQ(media::player_paths(state.get()).dump(),
            R"({"camera":{"cpu":0,"gpu":0},"screen":{"cpu":0,"gpu":0},"ndi":{"cpu":0,"gpu":0},)"
            R"("spout":{"cpu":0,"gpu":0},"syphon":{"cpu":0,"gpu":0},"publish":""})");
  // A null state prints the same as a state with no player, because the counts do not belong to
  // the state and `publish` is then empty.
  EXPECT_EQ(media::player_paths(nullptr).dump(), media::player_paths(state.get()).dump());

  player::compositor::record_context(player::compositor::Caps{});
  auto link = std::make_shared<webview::WebviewLink>();
  ASSERT_EQ(player::start(nullptr, *state, webview::Channel(link, 1)), std::nullopt);
  script().report = "ndi: 1 sink";
  const shell::frames::Frame frame{std::vector<uint8_t>(4, 1), 1, 1, 1, 1};
  // One pixel of four bytes fills a 1 by 1 frame, so it is taken and adds one to the `cpu` count
  // of `ndi` alone.
  EXPECT_TRUE(media::route(state, 0, media::SourceKind::Ndi).deliver(frame));
  // A texture counts under `gpu` of its own kind, here `syphon`, and leaves the `cpu` count at 0.
  EXPECT_TRUE(media::route(state, 1, media::SourceKind::Syphon).shared->texture({1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(media::player_paths(state.get()).dump(),
            R"({"camera":{"cpu":0,"gpu":0},"screen":{"cpu":0,"gpu":0},"ndi":{"cpu":1,"gpu":0},)"
            R"("spout":{"cpu":0,"gpu":0},"syphon":{"cpu":0,"gpu":1},"publish":"ndi: 1 sink"})");
  // A report the player cannot give reads as empty.
  script().statusesOf["publish_report"] = {7};
  EXPECT_EQ(media::player_paths(state.get())["publish"], "");

  player::stop(*state, std::nullopt).reset();
  // Stopping empties `publish` but keeps both counts at 1: they add up over the process, not over
  // one player.
  EXPECT_EQ(media::player_paths(state.get()).dump(),
            R"({"camera":{"cpu":0,"gpu":0},"screen":{"cpu":0,"gpu":0},"ndi":{"cpu":1,"gpu":0},)"
            R"("spout":{"cpu":0,"gpu":0},"syphon":{"cpu":0,"gpu":1},"publish":""})");
  player::compositor::record_context(std::nullopt);
}

}  // namespace
}  // namespace tavrin::host_test
